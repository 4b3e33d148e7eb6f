/*
 * Exercises the settings for an external audio decoder and the trial run that tells whether its
 * output is PCM. The first tests call plain functions that fill in presets, trim and render
 * settings and decide what may be stored, and compare the German texts character for character.
 * The later tests share a fixture whose command string starts a small shell script instead of a
 * real decoder. RunDecoderTest fills in and runs that command, the script notes what it was given
 * and writes its case's output, and the test then compares outcome, messages and the files left on
 * disk. Several cases run in both file mode and pipe mode, since messages and output place differ
 * between them.
 */
#include "afp/decoderkonfig_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "afp_test_helpers.h"

namespace melvane {

// Stands in melvane rather than in the unnamed namespace below, because gtest finds PrintTo by
// argument-dependent lookup. Inside the unnamed namespace it would not be found, and failed
// comparisons would not show kind and text in this form.
void PrintTo(const TDecoderMessage& message, std::ostream* os) {
    *os << "{" << MessageKindName(message.kind) << ", \"" << message.text << "\"}";
}

namespace {

using afptest::TempFolder;
namespace fs = std::filesystem;

// Ends at the open parenthesis: the measured time and " s)" follow it, as in "(0.123 s)". Spelling
// and the carriage return are part of the compared text.
constexpr const char* kPcmPrefix = "Der Deocoder wurde erfolgreich getestet. (Ausgabedaten sind PCM)\r(";
constexpr const char* kUnreadable = "Die Deocoder Ausgabedatei konnte nicht gelesen werden";
// The format tag follows as four upper-case hex digits, for example 0055 or FFFE.
constexpr const char* kNotPcm = "Der Deocoder erzeugt kein PCM, Formattag ist kein WAVE_FORMAT_PCM(0x0001) : 0x";

TEST(DecoderPresets, CommandsByteForByte) {
    // Both placeholders stand inside double quotes, so paths with spaces stay one argument. The
    // two presets differ only in the program's path.
    EXPECT_EQ(DecoderPresetCommand(1),
              "\"/usr/bin/ffmpeg\" -loglevel quiet -i \"%i\" -f wav -fs 50000000 -y \"%o\"");
    EXPECT_EQ(DecoderPresetCommand(2),
              "\"/usr/local/bin/ffmpeg\" -loglevel quiet -i \"%i\" -f wav -fs 50000000 -y \"%o\"");
    EXPECT_EQ(DecoderPresetProgram(1), "/usr/bin/ffmpeg");
    EXPECT_EQ(DecoderPresetProgram(2), "/usr/local/bin/ffmpeg");
    // Numbers beside 1 and 2 give an empty command instead of an error, so a caller has to check
    // for it.
    for (int notAPreset : {0, 3, -1}) EXPECT_EQ(DecoderPresetCommand(notAPreset), "") << notAPreset;
}

TEST(DecoderPresets, FillCommandPipeParameterAndBothChoicesButKeepTheFolder) {
    for (int preset : {1, 2}) {
        // Each field starts with a value the preset must replace, except the folder, which must
        // come through unchanged. With both flags false at first, the comparison also proves that
        // the preset switches on the external decoder and pipe mode.
        TDecoderSettings settings{false, false, "old", "old param", "/work/dir/"};
        TDecoderMessage message;
        ASSERT_TRUE(ApplyDecoderPreset(preset, settings, message));
        EXPECT_EQ(settings, (TDecoderSettings{true, true, DecoderPresetCommand(preset), "pipe:1", "/work/dir/"}));
        EXPECT_EQ(message.kind, MessageKind::Information);
        EXPECT_EQ(message.text,
                  "Aufruf für Decoder/Encoder wurde eingefügt. Nach der Installation des externen Decoders sollten "
                  "Sie die Konfiguration über das \"Testen\" Button überprüfen.");
    }
    // A refused preset touches neither argument: the message keeps its earlier text, so only the
    // return value tells a caller that nothing was inserted.
    TDecoderSettings untouched{false, false, "old", "p", "d"};
    TDecoderMessage message{MessageKind::Warning, "before"};
    EXPECT_FALSE(ApplyDecoderPreset(3, untouched, message));
    EXPECT_EQ(untouched, (TDecoderSettings{false, false, "old", "p", "d"}));
    EXPECT_EQ(message.text, "before");
}

TEST(DecoderSettingsOk, ExternalDecoderWithoutCommandStoresNothing) {
    const TDecoderMessage noDecoder{MessageKind::Information, "Kein externer Decoder konfiguriert"};
    const TDecoderMessage restart{MessageKind::Information,
                                  "Bitte Anwendung neu starten um etwalige Konfigurationsänderungen anzuwenden"};
    struct Case {
        bool external;
        std::string command;
        bool store;
        std::vector<TDecoderMessage> messages;
    };
    // Storing is refused only when the external decoder is chosen and its command is blank. The
    // request to restart comes in every case, after the complaint if there is one, even when
    // nothing is stored.
    const Case cases[] = {
        {true, "", false, {noDecoder, restart}},
        {true, " \t ", false, {noDecoder, restart}},  // blank is as empty as empty
        {true, "dec %i %o", true, {restart}},
        {false, "", true, {restart}},  // the built-in codecs need no command
        {false, "dec %i %o", true, {restart}},
    };
    for (const auto& c : cases) {
        const TDecoderOkOutcome outcome = DecoderSettingsOk({c.external, true, c.command, "", ""});
        EXPECT_EQ(outcome.store, c.store) << c.external << " '" << c.command << "'";
        EXPECT_EQ(outcome.messages, c.messages) << c.external << " '" << c.command << "'";
    }
}

TEST(DecoderSettingsOk, ShownAndStoredTextsAreTrimmedTheFolderGetsNoDelimiter) {
    // Blanks surround all three texts, and the folder lacks a closing slash. Both functions must
    // strip the blanks, leave the flags alone and add no slash; the trial run copes with a folder
    // in either form.
    const TDecoderSettings raw{true, false, "  dec %i %o \t", " pipe:1 ", " /music/tmp "};
    const TDecoderSettings trimmed{true, false, "dec %i %o", "pipe:1", "/music/tmp"};
    EXPECT_EQ(DecoderSettingsForDisplay(raw), trimmed);
    EXPECT_EQ(DecoderSettingsToStore(raw), trimmed);
}

TEST(DecoderSettingsWindow, SettingsAsTextMarkTheChoicesAndTrimTheValues) {
    // The two pairs of choices are marked independently, and an empty folder still gets its line,
    // with nothing after the colon and blank.
    EXPECT_EQ(DecoderSettingsText({true, true, " dec \"%i\" %o ", "pipe:1 ", ""}),
              "( ) Standard Decoder des Betriebssystems verwenden\n"
              "(*) Externen Decoder verwenden\n"
              "    Decoderaufruf: dec \"%i\" %o\n"
              "    (*) Hohe Performance, Decoderdaten im Speicher ablegen\n"
              "        %o = pipe:1\n"
              "    ( ) Niedrige Performance, Decoderdaten auf der Festplatte ablegen\n"
              "        Arbeitsverzeichnis: \n");
    const std::string text = DecoderSettingsText({false, false, "", "", "/var/tmp/"});
    // rfind with position 0 can match only at the very start, so this is a prefix test. Here the
    // standard decoder is chosen, yet the lower pair is still written with its own mark.
    EXPECT_EQ(text.rfind("(*) Standard Decoder des Betriebssystems verwenden\n( ) Externen", 0), 0u) << text;
    EXPECT_NE(text.find("    ( ) Hohe Performance"), std::string::npos) << text;
    EXPECT_NE(text.find("    (*) Niedrige Performance, Decoderdaten auf der Festplatte ablegen\n"
                        "        Arbeitsverzeichnis: /var/tmp/\n"),
              std::string::npos)
        << text;
}

TEST(DecoderSettingsWindow, WorkingFolderTipNamesTheCurrentFolder) {
    EXPECT_EQ(WorkingFolderTipText("/srv/tmp/"),
              "Tuning Tipp: Legen Sie diesen Pfad auf ein möglichst schnelles lokales Laufwerk damit die "
              "Verarbeitung nicht durch langsame Festplattenzugriffe für temporäre Decoderdaten ausgebremst wird. "
              "Derzeit konfiguriert ist /srv/tmp/");
    // The folder closes the text, so cutting off the length of the text for an empty folder leaves
    // just the folder. Percent signs in it must come out as they went in, which would fail if the
    // path were used as a format string.
    EXPECT_EQ(WorkingFolderTipText("/a%s%d").substr(WorkingFolderTipText("").size()), "/a%s%d");
}

TEST(DecoderTest, StartAsksForAFileAndStopsWithoutCommand) {
    const TDecoderMessage choose{MessageKind::Information,
                                 "Bitte wählen Sie eine Mediendatei eines beliebigen Formates um den Decoder zu testen"};
    std::vector<TDecoderMessage> messages;
    // The standard decoder is chosen here, so the start is allowed. The request to choose a file
    // is issued before the command is looked at, which is why it also comes first in the refused
    // case below.
    EXPECT_TRUE(DecoderTestCanStart({false, false, "dec", "", ""}, messages));
    EXPECT_EQ(messages, std::vector<TDecoderMessage>{choose});
    messages.clear();
    EXPECT_FALSE(DecoderTestCanStart({true, true, "   ", "", ""}, messages));
    EXPECT_EQ(messages,
              (std::vector<TDecoderMessage>{choose, {MessageKind::Information, "Kein externer Decoder konfiguriert"}}));
}

TEST(DecoderTest, SecondsHaveThreeDecimalsAndAPoint) {
    EXPECT_EQ(FormatDecoderSeconds(0), "0.000");
    // Rounded, not cut off: 12.3456 becomes 12.346, while 0.0004 is below half a thousandth and
    // becomes 0.000.
    EXPECT_EQ(FormatDecoderSeconds(12.3456), "12.346");
    EXPECT_EQ(FormatDecoderSeconds(0.0004), "0.000");
}

// A stand-in for the decoder: a script that gets the input as $1 and the output as $2 (a file
// in file mode, "pipe:1" in pipe mode) and writes what its case asks for to the one or the
// other. It notes its arguments in args.txt.
class DecoderStandIn : public ::testing::Test {
protected:
    // Has to be declared before input and workDir: members are initialised in order of
    // declaration, and both of those call tmp.file().
    TempFolder tmp;
    std::string input = tmp.file("in put.flac");
    std::string workDir = tmp.file("work");
    // The first value is the time limit in milliseconds, as the text of the time-out case shows.
    // It must stay well above the 0.1 s that the PCM case sleeps and well below the 20 s of the
    // time-out case.
    TDecoderTestLimits limits{400, 262144000};

    // The script never reads the input, so any content will do. The working folder must exist,
    // because a missing one ends the trial before the decoder starts.
    void SetUp() override {
        afptest::WriteText(input, "not decoded by the stand-in");
        fs::create_directory(workDir);
    }

    // `emit` is shell code; `out` writes its standard input to the mode's output.
    std::string Command(const std::string& emit) {
        // Each call writes the same path, so a new command replaces the script behind every
        // earlier one. Build the command just before the run that uses it.
        const std::string path = tmp.file("decoder.sh");
        // The output argument is kept in dest because inside a shell function $1 and $2 are the
        // function's own arguments; out, called with none, would see an empty $2. The arguments
        // are noted before the case's code runs, so they are there even if that code exits or is
        // stopped.
        afptest::WriteText(path, "#!/bin/sh\n"
                                 "printf '%s\\n%s\\n' \"$1\" \"$2\" > '" + tmp.file("args.txt") + "'\n"
                                 "dest=\"$2\"\n"
                                 "out() { if [ \"$dest\" = pipe:1 ]; then cat; else cat > \"$dest\"; fi; }\n" +
                                     emit + "\n");
        ::chmod(path.c_str(), 0755);
        return "\"" + path + "\" \"%I\" \"%o\"";
    }

    // The cases put the returned path between single quotes in shell code, so a name must not
    // contain a single quote.
    std::string Fixture(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = tmp.file(name);
        afptest::WriteFile(path, bytes);
        return path;
    }

    // Gives two lines, the input and then the output, from the latest run only, since the script
    // rewrites the file each time. A file that is not there reads as empty, so tests of a decoder
    // that must not run look for the file itself.
    std::string Args() {
        std::ifstream f(tmp.file("args.txt"));
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
};

// Only the format tag changes from file to file, so a different verdict can come from nothing but
// the tag.
std::vector<uint8_t> Wav(uint16_t formatTag) {
    return afptest::WavBytes({formatTag, 2, 44100, 16}, afptest::Samples16(std::vector<int16_t>(200, 1000)));
}

TEST_F(DecoderStandIn, ResultTextsOfBothModes) {
    const std::string pcm = Fixture("pcm.wav", Wav(1));
    const std::string mp3InWav = Fixture("mp3.wav", Wav(0x0055));
    const std::string extensible = Fixture("ext.wav", Wav(0xFFFE));
    const std::string noRiff = Fixture("noriff.bin", std::vector<uint8_t>(200, 'x'));
    struct Case {
        const char* name;
        std::string emit;
        DecoderTestOutcome outcome;
        MessageKind kind;
        std::string fileText, pipeText;  // an empty pipe text: the same as the file text
    };
    // What separates the last two verdicts is length: 200 bytes without a RIFF header are enough
    // to read and are reported as tag 0000, while the 12 bytes of "RIFF....WAVE" are too few and
    // count as unreadable. The time-out case writes a complete PCM file first, yet must still
    // fail, because the decoder has not ended in time.
    const Case cases[] = {
        {"exit 1", "exit 1", DecoderTestOutcome::DecodeFailed, MessageKind::Information,
         "Decode Fehler\rprocess exit code 1", "Decode Fehler\rprocess exit code 1 "},
        {"not pcm", "out < '" + mp3InWav + "'", DecoderTestOutcome::NotPcm, MessageKind::Error,
         std::string(kNotPcm) + "0055", ""},
        {"extensible", "out < '" + extensible + "'", DecoderTestOutcome::NotPcm, MessageKind::Error,
         std::string(kNotPcm) + "FFFE", ""},
        {"not riff", "out < '" + noRiff + "'", DecoderTestOutcome::NotPcm, MessageKind::Error,
         std::string(kNotPcm) + "0000", ""},
        {"nothing", "exit 0", DecoderTestOutcome::Unreadable, MessageKind::Error, kUnreadable,
         std::string(kUnreadable) + "\r(size=0)"},
        {"too short", "printf 'RIFF....WAVE' | out", DecoderTestOutcome::Unreadable, MessageKind::Error, kUnreadable,
         std::string(kUnreadable) + "\r (readheader)"},
        {"time-out", "out < '" + pcm + "'; sleep 20", DecoderTestOutcome::DecodeFailed, MessageKind::Information,
         "Decode Fehler\rprocesstimeout after 400 ms", "Decode Fehler\rprocesstimeout after 400 ms "},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? " (pipe mode)" : " (file mode)"));
            const TDecoderSettings shown{true, pipe, Command(c.emit), "pipe:1", workDir};
            const TDecoderTestResult result = RunDecoderTest(shown, input, limits);
            EXPECT_EQ(result.outcome, c.outcome);
            const std::string& text = pipe && !c.pipeText.empty() ? c.pipeText : c.fileText;
            // Comparing the whole list also proves that no second message, such as a warning about
            // deleting the output, was added.
            EXPECT_EQ(result.messages, (std::vector<TDecoderMessage>{{c.kind, text}}));
            // The working folder is given without a slash, so the expected path shows that one is
            // inserted. In pipe mode the decoder receives the pipe parameter itself.
            EXPECT_EQ(Args(), input + "\n" + (pipe ? "pipe:1" : workDir + "/TestOut.Wav") + "\n");
            EXPECT_FALSE(fs::exists(workDir + "/TestOut.Wav"));
        }
    }
}

TEST_F(DecoderStandIn, PcmOutputReportsTheTimeAndLeavesNoFile) {
    const std::string pcm = Fixture("pcm.wav", Wav(1));
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe mode" : "file mode");
        // The first flag is false on purpose of the comparison: the trial runs the given command
        // even while the standard decoder is selected. The blanks around the command must not
        // matter either.
        const TDecoderSettings shown{false, pipe, "  " + Command("sleep 0.1; out < '" + pcm + "'") + " ", "pipe:1",
                                     workDir + "/"};
        const TDecoderTestResult result = RunDecoderTest(shown, input, limits);
        ASSERT_EQ(result.outcome, DecoderTestOutcome::Pcm);
        // Stops the test here on a mismatch, since the lines below index the first message and cut
        // the prefix off its text.
        ASSERT_EQ(result.messages.size(), 1u);
        EXPECT_EQ(result.messages[0].kind, MessageKind::Information);
        const std::string& text = result.messages[0].text;
        ASSERT_EQ(text.rfind(kPcmPrefix, 0), 0u) << text;
        EXPECT_TRUE(std::regex_match(text.substr(std::string(kPcmPrefix).size()), std::regex("[0-9]+\\.[0-9]{3} s\\)")))
            << text;
        // The script sleeps 0.1 s before it writes, which gives the measured time a lower bound.
        EXPECT_GE(result.seconds, 0.1);
        EXPECT_EQ(result.messages[0].text, std::string(kPcmPrefix) + FormatDecoderSeconds(result.seconds) + " s)");
        EXPECT_TRUE(fs::is_empty(workDir));
    }
}

TEST_F(DecoderStandIn, WorkingFolderWithoutDelimiterReceivesTheFileInside) {
    const std::string pcm = Fixture("pcm.wav", Wav(1));
    const TDecoderTestResult result =
        RunDecoderTest({true, false, Command("out < '" + pcm + "'"), "", workDir}, input, limits);
    EXPECT_EQ(result.outcome, DecoderTestOutcome::Pcm);
    EXPECT_EQ(Args(), input + "\n" + workDir + "/TestOut.Wav\n");
    // Joining folder and name without a slash would put "workTestOut.Wav" beside the folder, so
    // that place is checked too.
    EXPECT_FALSE(fs::exists(tmp.file("workTestOut.Wav")));
}

TEST_F(DecoderStandIn, EmptyWorkingFolderMeansTheTemporaryFolder) {
    const std::string pcm = Fixture("pcm.wav", Wav(1));
    ::setenv("TMPDIR", workDir.c_str(), 1);
    // TMPDIR points to the work folder for this one call, so the path handed to the decoder can be
    // predicted and the folder checked for leftovers.
    const TDecoderTestResult result = RunDecoderTest({true, false, Command("out < '" + pcm + "'"), "", ""}, input, limits);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(result.outcome, DecoderTestOutcome::Pcm);
    EXPECT_EQ(Args(), input + "\n" + workDir + "/TestOut.Wav\n");
    EXPECT_TRUE(fs::is_empty(workDir));
}

TEST_F(DecoderStandIn, MissingWorkingFolderStopsBeforeTheDecoderRuns) {
    const std::string gone = tmp.file("gone");
    const TDecoderTestResult result = RunDecoderTest({true, false, Command("exit 0"), "", gone}, input, limits);
    EXPECT_EQ(result.outcome, DecoderTestOutcome::FolderMissing);
    EXPECT_EQ(result.messages, (std::vector<TDecoderMessage>{
                                   {MessageKind::Warning, "Das Angegebene Verzeichnis " + gone + " existiert nicht!"}}));
    // The script notes its arguments before anything else, so a missing args.txt proves that it
    // never started.
    EXPECT_FALSE(fs::exists(tmp.file("args.txt")));
}

TEST_F(DecoderStandIn, OutputThatCannotBeRemovedAddsAWarning) {
    // A folder in the output's place: no header to read, and removing it fails while it holds a file.
    const TDecoderTestResult result =
        RunDecoderTest({true, false, Command("mkdir \"$2\"; touch \"$2/x\""), "", workDir}, input, limits);
    EXPECT_EQ(result.outcome, DecoderTestOutcome::Unreadable);
    // The verdict on the output comes first and the failed removal is only added after it; the
    // outcome stays Unreadable.
    EXPECT_EQ(result.messages, (std::vector<TDecoderMessage>{{MessageKind::Error, kUnreadable},
                                                             {MessageKind::Warning,
                                                              "Fehler beim Löschen der temporären Datei"}}));
}

TEST_F(DecoderStandIn, FileNameWithADoubleQuoteIsRefusedUnrun) {
    for (const bool pipe : {false, true}) {
        // Put into "%I", the quote within the name would end the quoted argument early and turn -x
        // into an argument of its own. Such a name is refused in both modes, before the command is
        // run.
        const TDecoderTestResult result =
            RunDecoderTest({true, pipe, Command("exit 0"), "pipe:1", workDir}, tmp.file("a\" -x \"b.flac"), limits);
        EXPECT_EQ(result.outcome, DecoderTestOutcome::Failed);
        EXPECT_EQ(result.messages,
                  (std::vector<TDecoderMessage>{
                      {MessageKind::Warning, "Fehler beim Ausführen des Befehls: the file name contains a double quote"}}));
        EXPECT_FALSE(fs::exists(tmp.file("args.txt")));
    }
}

TEST_F(DecoderStandIn, MissingProgramAndBlankCommand) {
    TDecoderTestResult result = RunDecoderTest({true, false, " \t", "", workDir}, input, limits);
    EXPECT_EQ(result.outcome, DecoderTestOutcome::NoCommand);
    EXPECT_EQ(result.messages,
              (std::vector<TDecoderMessage>{{MessageKind::Information, "Kein externer Decoder konfiguriert"}}));

    // Pipe mode, here with an empty working folder. A program that does not exist counts as a
    // failed decode, not as a missing command.
    result = RunDecoderTest({true, true, "\"" + tmp.file("no-such-decoder") + "\" %i %o", "pipe:1", ""}, input, limits);
    EXPECT_EQ(result.outcome, DecoderTestOutcome::DecodeFailed);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].text.rfind("Decode Fehler\r", 0), 0u) << result.messages[0].text;
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(result.messages[0].text.size(), std::string("Decode Fehler\r").size());
}

}  // namespace
}  // namespace melvane
