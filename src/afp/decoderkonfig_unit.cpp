/*
 * Offers the decoder presets, the rules for showing and storing the settings, and a trial run of
 * the configured command that checks whether it produces PCM WAV. RunDecoderTest picks file or
 * pipe mode; both modes fill the command template through DecoderCommand, time the run, read the
 * header of what came out and let JudgeOutput turn it into a result. Nothing is kept between
 * calls: settings come in as parameters, and messages go back as values for the caller to show. A
 * refused file name travels as an exception, which becomes a result only in RunDecoderTest.
 */
#include "afp/decoderkonfig_unit.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "afp/afpdecoder_ext_unit.h"
#include "mediainfo/mediainfo_WAV_unit.h"
#include "mediainfo/mediainfo_unit.h"
#include "platform/file_helpers.h"
#include "platform/os_api_unit.h"
#include "platform/syspfadutil_unit.h"

namespace melvane {

namespace {

// Starts with a space because it is appended directly to the quoted program. The quotes around %i
// and %o keep a path with spaces one argument, which is also why a double quote inside the file
// name cannot be accepted.
constexpr const char* kPresetArguments = " -loglevel quiet -i \"%i\" -f wav -fs 50000000 -y \"%o\"";

constexpr const char* kPcmText = "Der Deocoder wurde erfolgreich getestet. (Ausgabedaten sind PCM)";
constexpr const char* kNotPcmText =
    "Der Deocoder erzeugt kein PCM, Formattag ist kein WAVE_FORMAT_PCM(0x0001)";
constexpr const char* kUnreadableText = "Die Deocoder Ausgabedatei konnte nicht gelesen werden";
constexpr const char* kEmptyOutputSuffix = "(size=0)";
constexpr const char* kUnreadableHeaderSuffix = " (readheader)";
constexpr const char* kDecodeErrorText = "Decode Fehler";
constexpr const char* kDeleteFailedText = "Fehler beim Löschen der temporären Datei";
constexpr const char* kRunErrorPrefix = "Fehler beim Ausführen des Befehls: ";
constexpr const char* kFolderMissingFormat = "Das Angegebene Verzeichnis %s existiert nicht!";
constexpr const char* kWorkingFolderTipFormat =
    "Tuning Tipp: Legen Sie diesen Pfad auf ein möglichst schnelles lokales Laufwerk damit die Verarbeitung "
    "nicht durch langsame Festplattenzugriffe für temporäre Decoderdaten ausgebremst wird. Derzeit "
    "konfiguriert ist %s";
// Not one of the window's texts: our command runner refuses what the original would have run.
constexpr const char* kQuotedInputText = "the file name contains a double quote";

// Line break inside the test's message texts.
constexpr char kBreak = '\r';
constexpr uint16_t kFormatTagPcm = 1;

using Clock = std::chrono::steady_clock;

// The steady clock keeps the measured time right when the system time is changed during a run.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Four digits always suffice for 16 bits, so the text and its terminator fit the buffer: 85 gives
// "0055", 65534 gives "FFFE".
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Starts a result with its first message; seconds stays 0 unless the caller sets it, and later
// steps may append further messages.
TDecoderTestResult Outcome(DecoderTestOutcome outcome, MessageKind kind, std::string text) {
    TDecoderTestResult result;
    result.outcome = outcome;
    result.messages.push_back({kind, std::move(text)});
    return result;
}

// The judgement of a decoder's output header, the same in both modes; only the text for an
// unreadable header differs.
TDecoderTestResult JudgeOutput(bool read, const RHeaderinf& hi, double seconds, const std::string& unreadableText) {
    // Tested first, so that the fields of hi are judged only after a successful read.
    if (!read) return Outcome(DecoderTestOutcome::Unreadable, MessageKind::Error, unreadableText);
    const uint16_t tag = hi.Wave.WaveFormatEx.wFormatTag;
    // All three conditions must hold. A WAV file with format tag 0x0055, for example, falls
    // through to NotPcm, and its text ends in " : 0x0055".
    if (hi.FormatReadOk && hi.Format == RHeaderInfFormat::HIF_WAV && tag == kFormatTagPcm) {
        // The std::string conversion is needed: a const char* plus the char kBreak would move the
        // pointer by 13 instead of appending a line break. The other texts joined with kBreak rely
        // on the same conversion.
        TDecoderTestResult result = Outcome(DecoderTestOutcome::Pcm, MessageKind::Information,
                                            std::string(kPcmText) + kBreak + "(" + FormatDecoderSeconds(seconds) + " s)");
        result.seconds = seconds;
        return result;
    }
    return Outcome(DecoderTestOutcome::NotPcm, MessageKind::Error, std::string(kNotPcmText) + " : 0x" + Hex4(tag));
}

// File mode's output is removed whatever happened; one that stays gets a warning of its own.
void RemoveTestOutput(const std::string& file, TDecoderTestResult& result) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone is still found and
    // removed. When there is no output, as after a command that never started, the function ends
    // without a warning.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return;
    std::filesystem::remove(file, error);
    if (error) result.messages.push_back({MessageKind::Warning, kDeleteFailedText});
}

// Turns a refusal by BuildDecoderCommand into an exception, so the mode functions need no branch
// for it. Code that calls a mode function directly has to catch it.
std::string DecoderCommand(const std::string& commandTemplate, const std::string& file, const std::string& output) {
    std::string command;
    if (!BuildDecoderCommand(commandTemplate, file, output, command)) throw std::runtime_error(kQuotedInputText);
    return command;
}

}  // namespace

// The empty string for an unknown number is the signal that DecoderPresetCommand and
// ApplyDecoderPreset pass on.
std::string DecoderPresetProgram(int preset) {
    switch (preset) {
        case 1: return GetProgramFilesFolder() + kPathDelimiter + kPresetProgramName;
        case 2: return GetProgramFiles64Folder() + kPathDelimiter + kPresetProgramName;
        default: return {};
    }
}

std::string DecoderPresetCommand(int preset) {
    const std::string program = DecoderPresetProgram(preset);
    if (program.empty()) return {};
    // %i and %o stay in the text as placeholders; they are filled in only when a command is run.
    return "\"" + program + "\"" + kPresetArguments;
}

bool ApplyDecoderPreset(int preset, TDecoderSettings& settings, TDecoderMessage& message) {
    const std::string command = DecoderPresetCommand(preset);
    // Checked before the first assignment, so an unknown preset leaves both settings and message
    // untouched.
    if (command.empty()) return false;
    settings.extDecoderCmd = command;
    // Belongs together with pipe mode below: there %o becomes this parameter, which makes FFmpeg
    // write to standard output.
    settings.extDecoderPipeoutParam = kPresetPipeParam;
    settings.extDecoderVerwenden = true;
    settings.extDecoderPipeModus = true;
    message = {MessageKind::Information, kPresetInsertedText};
    return true;
}

TDecoderSettings DecoderSettingsForDisplay(const TDecoderSettings& stored) {
    TDecoderSettings shown = stored;
    shown.extDecoderCmd = Trim(stored.extDecoderCmd);
    shown.extDecoderPipeoutParam = Trim(stored.extDecoderPipeoutParam);
    shown.extDecoderTempDir = Trim(stored.extDecoderTempDir);
    return shown;
}

TDecoderOkOutcome DecoderSettingsOk(const TDecoderSettings& shown) {
    TDecoderOkOutcome outcome;
    // A blank command blocks storing only while the external decoder is chosen; with the built-in
    // one it is stored as it is. Trimming makes a command of nothing but spaces count as blank.
    outcome.store = !(shown.extDecoderVerwenden && Trim(shown.extDecoderCmd).empty());
    if (!outcome.store) outcome.messages.push_back({MessageKind::Information, kNoExtDecoderText});
    outcome.messages.push_back({MessageKind::Information, kRestartNoticeText});
    return outcome;
}

TDecoderSettings DecoderSettingsToStore(const TDecoderSettings& shown) { return DecoderSettingsForDisplay(shown); }

std::string DecoderSettingsText(const TDecoderSettings& stored) {
    const TDecoderSettings shown = DecoderSettingsForDisplay(stored);
    auto choice = [](bool chosen, const char* caption) { return std::string(chosen ? "(*) " : "( ) ") + caption + "\n"; };
    // Each pair of choices tests one flag and its negation, so exactly one line of a pair carries
    // "(*)".
    return choice(!shown.extDecoderVerwenden, kDefaultDecoderCaption) +
           choice(shown.extDecoderVerwenden, kExtDecoderCaption) +
           "    Decoderaufruf: " + shown.extDecoderCmd + "\n" +
           "    " + choice(shown.extDecoderPipeModus, kPipeModeCaption) +
           "        %o = " + shown.extDecoderPipeoutParam + "\n" +
           "    " + choice(!shown.extDecoderPipeModus, kFileModeCaption) +
           "        " + kWorkingFolderCaption + ": " + shown.extDecoderTempDir + "\n";
}

std::string WorkingFolderTipText(const std::string& currentFolder) {
    return WithText(kWorkingFolderTipFormat, currentFolder);
}

std::string MissingFolderText(const std::string& folder) { return WithText(kFolderMissingFormat, folder); }

std::string DecoderTestOutputFile(const std::string& folder) {
    // A folder typed without its trailing delimiter still receives the file, not its parent.
    return WithTrailingSlash(folder.empty() ? GetTempFolder() : folder) + kTestOutputName;
}

// Appends to messages without clearing them. The request to choose a file comes first even when
// the missing command then ends the test.
bool DecoderTestCanStart(const TDecoderSettings& shown, std::vector<TDecoderMessage>& messages) {
    messages.push_back({MessageKind::Information, kChooseTestFileText});
    if (!Trim(shown.extDecoderCmd).empty()) return true;
    messages.push_back({MessageKind::Information, kNoExtDecoderText});
    return false;
}

TDecoderTestResult DecoderFileModeTest(const std::string& command, const std::string& file,
                                       const std::string& folder, const TDecoderTestLimits& limits) {
    // Checked before anything runs, so there is no output to remove on this path. An empty folder
    // passes, since it stands for the temporary folder.
    if (!folder.empty() && !FolderExists(folder))
        return Outcome(DecoderTestOutcome::FolderMissing, MessageKind::Warning, MissingFolderText(folder));
    const std::string output = DecoderTestOutputFile(folder);
    const std::string commandLine = DecoderCommand(command, file, output);

    const Clock::time_point start = Clock::now();
    std::string errorText;
    TDecoderTestResult result;
    if (ExecuteProcess(commandLine, errorText, limits.timeoutMs)) {
        // Taken before the header is read, so the time covers the decoder run alone.
        const double seconds = SecondsSince(start);
        RHeaderinf hi;
        const bool read = TMediaInfo::ReadFrameHeader(output, false, false, PcbStatus(), hi);
        result = JudgeOutput(read, hi, seconds, kUnreadableText);
    } else {
        result = Outcome(DecoderTestOutcome::DecodeFailed, MessageKind::Information,
                         std::string(kDecodeErrorText) + kBreak + errorText);
    }
    // Has to follow the header read, which needs the file. It also runs after a failed decode,
    // because a decoder that stopped halfway may have left a partial file.
    RemoveTestOutput(output, result);
    return result;
}

TDecoderTestResult DecoderPipeModeTest(const std::string& command, const std::string& file,
                                       const std::string& pipeParam, const TDecoderTestLimits& limits) {
    // The pipe parameter takes the place of the output path, so this mode needs no folder check
    // and no clean-up.
    const std::string commandLine = DecoderCommand(command, file, pipeParam);

    const Clock::time_point start = Clock::now();
    std::string output;
    std::string errorOutput;
    if (!ExecuteProcessCaptured(commandLine, output, errorOutput, limits.timeoutMs, limits.outputLimit)) {
        // Without error output the text ends after the first line instead of in an empty second
        // one. The presets lead here easily, as -loglevel quiet silences FFmpeg's own messages.
        if (errorOutput.empty())
            return Outcome(DecoderTestOutcome::DecodeFailed, MessageKind::Information, kDecodeErrorText);
        return Outcome(DecoderTestOutcome::DecodeFailed, MessageKind::Information,
                       std::string(kDecodeErrorText) + kBreak + DecoderErrorText(errorOutput));
    }
    const double seconds = SecondsSince(start);
    // A run can succeed and still write nothing; the suffix "(size=0)" tells this apart from
    // output whose header cannot be read.
    if (output.empty())
        return Outcome(DecoderTestOutcome::Unreadable, MessageKind::Error,
                       std::string(kUnreadableText) + kBreak + kEmptyOutputSuffix);
    RHeaderinf hi;
    // Only a view of the captured output, so output must stay alive and unchanged until the header
    // has been read.
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(output.data()), output.size());
    const bool read = TMediaInfoWAV::ReadFrameHeaderWAV(bytes, hi);
    return JudgeOutput(read, hi, seconds, std::string(kUnreadableText) + kBreak + kUnreadableHeaderSuffix);
}

TDecoderTestResult RunDecoderTest(const TDecoderSettings& shown, const std::string& file,
                                  const TDecoderTestLimits& limits) {
    // Covers both modes, so a refused file name or any other standard exception ends as a Failed
    // result with a warning rather than reaching the caller.
    try {
        const std::string command = Trim(shown.extDecoderCmd);
        if (command.empty()) return Outcome(DecoderTestOutcome::NoCommand, MessageKind::Information, kNoExtDecoderText);
        if (shown.extDecoderPipeModus)
            return DecoderPipeModeTest(command, file, shown.extDecoderPipeoutParam, limits);
        return DecoderFileModeTest(command, file, shown.extDecoderTempDir, limits);
    } catch (const std::exception& error) {
        return Outcome(DecoderTestOutcome::Failed, MessageKind::Warning, std::string(kRunErrorPrefix) + error.what());
    }
}

std::string FormatDecoderSeconds(double seconds) {
    char text[64];
    // to_chars writes no terminating zero, so the string is built from the range up to the
    // returned end. For example, 1.23449 becomes "1.234" and 2.0 becomes "2.000".
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3).ptr;
    return std::string(text, end);
}

}  // namespace melvane
