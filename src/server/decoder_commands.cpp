/*
 * Lets a user view, change and test the decoder settings from the console. The table at the end
 * binds each command word to a handler, which locates Melvane.ini, reads the settings into a local
 * copy and works on that. Preset and Set write the copy back as a whole; Test changes it for one
 * run and drops it. Bad input leaves a handler as TCommandLineError, a missing data folder or
 * media file as std::runtime_error, and a refused setting or failed test as kExitFailed.
 */
#include "server/decoder_commands.h"

#include <ostream>
#include <stdexcept>

#include "afp/decoderkonfig_unit.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "server/melvane_glob_unit.h"

namespace melvane {

namespace {

constexpr const char* kNoDataFolderText = "Interner Fehler: Es konnte kein Datenpfad gefunden/erzeugt werden!";

// Throws when there is no data folder, so the handlers need no check of their own before they read
// or write.
std::string ConfigFile() {
    const TMelvaneFolders folders = DecideMelvaneFolders();
    if (folders.dataFolder.empty()) throw std::runtime_error(kNoDataFolderText);
    return ConfigFileName(folders.dataFolder);
}

// Either of two words, in any case and with blanks around it.
bool OneOfTwo(const std::string& option, const std::string& value, const char* yes, const char* no) {
    // Only the input is lower-cased, so `yes` and `no` must be passed in lower case: " ON "
    // matches "on". The error quotes the value as typed.
    const std::string word = LowerCase(Trim(value));
    if (word == yes) return true;
    if (word == no) return false;
    throw TCommandLineError{option + " needs " + yes + " or " + no + ", not " + value};
}

const TConsoleOption kModeOption{"--mode", "pipe|file",
                                 "pipe: its standard output, kept in memory; file: a file in the working folder"};
const TConsoleOption kCommandOption{"--command", "TEMPLATE",
                                    "the decoder's command line; %i is the input file, %o the output"};
const TConsoleOption kPipeParamOption{"--pipe-param", "TEXT", "what %o becomes in pipe mode (pipe:1 for FFmpeg)"};
const TConsoleOption kTempDirOption{"--temp-dir", "FOLDER",
                                    "working folder of file mode (empty: the temporary folder)"};
const TConsoleOption kExternalOption{"--external", "on|off",
                                     "on: the external decoder; off: the built-in decoders"};

// The options given, last one winning, over `settings`.
void ApplyOptions(const TConsoleOptionValues& options, TDecoderSettings& settings) {
    // A setting whose option is not given stays as read. "--mode pipe --mode file" ends with
    // extDecoderPipeModus false, as the later pair overwrites the earlier. An empty value is taken
    // over too, which is how the working folder goes back to the temporary one.
    for (const auto& [name, value] : options) {
        if (name == kExternalOption.name) settings.extDecoderVerwenden = OneOfTwo(name, value, "on", "off");
        if (name == kModeOption.name) settings.extDecoderPipeModus = OneOfTwo(name, value, "pipe", "file");
        if (name == kCommandOption.name) settings.extDecoderCmd = value;
        if (name == kPipeParamOption.name) settings.extDecoderPipeoutParam = value;
        if (name == kTempDirOption.name) settings.extDecoderTempDir = value;
    }
}

// Melvane.ini keeps a double quote as "#" and cannot hold a line break: a value with either
// would not come back as it was given.
void CheckStorable(const TDecoderSettings& settings) {
    for (const std::string* value :
         {&settings.extDecoderCmd, &settings.extDecoderPipeoutParam, &settings.extDecoderTempDir}) {
        if (value->find('#') != std::string::npos)
            throw TCommandLineError{"\"#\" cannot be stored: Melvane.ini keeps every double quote as \"#\" and "
                                    "reads \"#\" back as a double quote"};
        if (value->find_first_of("\r\n") != std::string::npos)
            throw TCommandLineError{"a decoder setting cannot hold a line break"};
    }
}

// Turns a failed write into an exception, so the callers print the new settings only once they are
// stored.
void Store(const std::string& file, const TDecoderSettings& settings) {
    if (!WriteDecoderSettings(file, settings)) throw std::runtime_error(file + " could not be written");
}

int Show(const std::string&, TConsoleContext& context) {
    context.out << DecoderSettingsText(ReadDecoderSettings(ConfigFile()));
    return kExitOk;
}

int Preset(const std::string& value, TConsoleContext& context) {
    const std::string word = Trim(value);
    // The whole trimmed word must match: " 2 " gives 2, while "02" and "12" give 0, which stands
    // for no preset and is refused before the file is read.
    const int preset = word == "1" ? 1 : word == "2" ? 2 : 0;
    if (preset == 0) throw TCommandLineError{"--decoder-preset needs 1 or 2, not " + value};
    const std::string file = ConfigFile();
    TDecoderSettings settings = ReadDecoderSettings(file);
    TDecoderMessage message;
    ApplyDecoderPreset(preset, settings, message);
    Store(file, settings);
    context.out << PlainLineBreaks(message.text) << "\n\n" << DecoderSettingsText(settings);
    return kExitOk;
}

// Takes over what the options change, with the settings window's OK rules.
int Set(const std::string&, TConsoleContext& context) {
    if (context.options.empty()) throw TCommandLineError{"--decoder-set needs at least one option"};
    const std::string file = ConfigFile();
    TDecoderSettings settings = ReadDecoderSettings(file);
    ApplyOptions(context.options, settings);
    // Must come before the checks, so that they judge, and the output shows, the values that get
    // written and not the ones typed.
    settings = DecoderSettingsToStore(settings);
    CheckStorable(settings);
    if (!settings.extDecoderTempDir.empty() && !FolderExists(settings.extDecoderTempDir)) {
        context.err << MissingFolderText(settings.extDecoderTempDir) << "\n";
        return kExitFailed;
    }
    if (!DecoderSettingsOk(settings).store) {
        context.err << kNoExtDecoderText << "\n";
        return kExitFailed;
    }
    // Reached only when the checks have passed; the earlier returns and throws leave Melvane.ini
    // unchanged.
    Store(file, settings);
    context.out << DecoderSettingsText(settings);
    return kExitOk;
}

int Test(const std::string& mediaFile, TConsoleContext& context) {
    if (!RegularFileExists(mediaFile)) throw std::runtime_error("no such file: " + mediaFile);
    TDecoderSettings settings = ReadDecoderSettings(ConfigFile());
    // Changes the local copy only. CheckStorable is not needed as nothing is written, so a command
    // with "#" can be tried although --decoder-set refuses it.
    ApplyOptions(context.options, settings);
    const TDecoderTestResult result = RunDecoderTest(settings, mediaFile);
    for (const TDecoderMessage& message : result.messages) context.out << PlainLineBreaks(message.text) << "\n";
    return result.outcome == DecoderTestOutcome::Pcm ? kExitOk : kExitFailed;
}

}  // namespace

// The flag before each handler is true for the commands that write Melvane.ini. The list after it
// names the command's options; --external is offered for setting but not for testing.
std::vector<TConsoleCommand> DecoderConsoleCommands() {
    return {
        {"--decoder-show", "", "show the decoder settings as the settings window does", false, Show},
        {"--decoder-preset", "1|2",
         "FFmpeg in pipe mode: 1 /usr/bin/ffmpeg, 2 /usr/local/bin/ffmpeg", true, Preset},
        {"--decoder-set", "", "change the decoder settings named by its options", true, Set,
         {kExternalOption, kModeOption, kCommandOption, kPipeParamOption, kTempDirOption}},
        {"--decoder-test", "FILE",
         "decode FILE; exit code 0 only for PCM output. Options: for this test only",
         false, Test, {kModeOption, kCommandOption, kPipeParamOption, kTempDirOption}},
    };
}

}  // namespace melvane
