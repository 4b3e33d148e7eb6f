#pragma once
// The decoder settings as the settings window and the command line edit them, without any
// widgets: the five stored values, the two FFmpeg presets, what OK takes over, and the decoder
// test, which runs the configured command on one file and judges its output. Every outcome is a
// value (message kind and text) that the caller shows: the window in message boxes, the
// command line on the terminal. The texts are the ones users see; a carriage return inside a
// text is a line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/msgbox.h"

namespace melvane {

// The [DECODER] values of the configuration.
struct TDecoderSettings {
    bool extDecoderVerwenden = false;     // external command instead of the built-in codecs
    bool extDecoderPipeModus = false;     // its output through standard output, not a file
    std::string extDecoderCmd;            // template with %i (input) and %o (output)
    std::string extDecoderPipeoutParam;   // what %o becomes in pipe mode
    std::string extDecoderTempDir;        // folder of file mode's output; empty: temporary folder

    bool operator==(const TDecoderSettings&) const = default;
};

struct TDecoderMessage {
    MessageKind kind = MessageKind::Information;
    std::string text;

    bool operator==(const TDecoderMessage&) const = default;
};

// Captions of the window's choices and fields, also used where the settings are shown as text.
inline constexpr const char* kDefaultDecoderCaption = "Standard Decoder des Betriebssystems verwenden";
inline constexpr const char* kExtDecoderCaption = "Externen Decoder verwenden";
inline constexpr const char* kCommandCaption =
    "Decoderaufruf, verwenden Sie folgende Platzhalter: %i=Eingabedatei %o=Ausgabedatei";
inline constexpr const char* kPipeModeCaption = "Hohe Performance, Decoderdaten im Speicher ablegen";
inline constexpr const char* kFileModeCaption = "Niedrige Performance, Decoderdaten auf der Festplatte ablegen";
inline constexpr const char* kWorkingFolderCaption = "Arbeitsverzeichnis";

inline constexpr const char* kNoExtDecoderText = "Kein externer Decoder konfiguriert";
inline constexpr const char* kRestartNoticeText =
    "Bitte Anwendung neu starten um etwalige Konfigurationsänderungen anzuwenden";
inline constexpr const char* kChooseTestFileText =
    "Bitte wählen Sie eine Mediendatei eines beliebigen Formates um den Decoder zu testen";
inline constexpr const char* kPresetInsertedText =
    "Aufruf für Decoder/Encoder wurde eingefügt. Nach der Installation des externen Decoders sollten Sie die "
    "Konfiguration über das \"Testen\" Button überprüfen.";

// ---- Presets ---------------------------------------------------------------------------------

// Preset 1 runs the distribution's FFmpeg, preset 2 one installed below /usr/local.
inline constexpr int kFirstDecoderPreset = 1;
inline constexpr int kLastDecoderPreset = 2;
inline constexpr const char* kPresetProgramName = "ffmpeg";
inline constexpr const char* kPresetPipeParam = "pipe:1";

// The program a preset runs: "/usr/bin/ffmpeg" or "/usr/local/bin/ffmpeg". Empty for a number
// that is not a preset.
std::string DecoderPresetProgram(int preset);
// The quoted program, then: -loglevel quiet -i "%i" -f wav -fs 50000000 -y "%o". Quiet
// operation, WAV output, at most 50,000,000 bytes of it (about 283 s of 44.1 kHz 16-bit stereo).
// Empty for a number that is not a preset.
std::string DecoderPresetCommand(int preset);
// Fills command and pipe parameter and turns on the external decoder in pipe mode; the working
// folder stays. Returns the message that tells the user to test the settings. False (nothing
// changed) for a number that is not a preset.
bool ApplyDecoderPreset(int preset, TDecoderSettings& settings, TDecoderMessage& message);

// ---- The settings window's rules -------------------------------------------------------------

// What the window shows for stored settings: the three texts trimmed.
TDecoderSettings DecoderSettingsForDisplay(const TDecoderSettings& stored);

// What OK does with what the window shows: the messages to show, in order, and whether the
// values are taken over. With the external decoder chosen and a blank command nothing is
// taken over. The restart notice comes in every case.
struct TDecoderOkOutcome {
    bool store = false;
    std::vector<TDecoderMessage> messages;
};
TDecoderOkOutcome DecoderSettingsOk(const TDecoderSettings& shown);

// The values OK stores: the texts trimmed, the folder otherwise exactly as shown.
TDecoderSettings DecoderSettingsToStore(const TDecoderSettings& shown);

// The settings as the window shows them, in lines of text: each choice with "(*)" when chosen
// and "( )" otherwise, the command, the pipe parameter and the working folder, trimmed.
std::string DecoderSettingsText(const TDecoderSettings& stored);

// The hint shown before the working folder is chosen, naming the folder configured now.
std::string WorkingFolderTipText(const std::string& currentFolder);

// ---- The decoder test ------------------------------------------------------------------------

// Limits of one test run; tests shorten the time-out.
struct TDecoderTestLimits {
    uint32_t timeoutMs = 60000;
    std::size_t outputLimit = 262144000;  // pipe mode: standard output kept, 250 MiB
};

enum class DecoderTestOutcome {
    Pcm,            // the decoder wrote PCM WAV
    NotPcm,         // a WAV header, but another format tag
    Unreadable,     // no output, or no header that could be read
    DecodeFailed,   // the command could not start, timed out or returned a non-zero exit code
    NoCommand,      // nothing configured
    FolderMissing,  // file mode: the working folder does not exist
    Failed,         // an error while running the test
};

struct TDecoderTestResult {
    DecoderTestOutcome outcome = DecoderTestOutcome::Failed;
    // The result message, then, in file mode, a warning when the output file could not be
    // removed.
    std::vector<TDecoderMessage> messages;
    double seconds = 0;  // time the decoder took (set for PCM output)
};

// "Das Angegebene Verzeichnis <folder> existiert nicht!"
std::string MissingFolderText(const std::string& folder);

// File name of file mode's test output, written into the working folder.
inline constexpr const char* kTestOutputName = "TestOut.Wav";

// The output file of file mode's test: the folder, a path delimiter unless it ends with one,
// and "TestOut.Wav". Empty folder: the temporary folder.
std::string DecoderTestOutputFile(const std::string& folder);

// The test's first step, before a file is chosen: the request to choose one and, without a
// command, the message that nothing is configured. False when the test ends there.
bool DecoderTestCanStart(const TDecoderSettings& shown, std::vector<TDecoderMessage>& messages);

// Runs the test of the mode that `shown` chooses (the window's mode, not the stored one) with
// its trimmed command on `file`. An error while running becomes the warning "Fehler beim
// Ausführen des Befehls: " + its text. The command runs without a shell (see ExecuteProcess);
// a file name holding a double quote is refused, since it could add arguments of its own.
TDecoderTestResult RunDecoderTest(const TDecoderSettings& shown, const std::string& file,
                                  const TDecoderTestLimits& limits = {});

// The two modes on their own, with the command as given.
TDecoderTestResult DecoderFileModeTest(const std::string& command, const std::string& file,
                                       const std::string& folder, const TDecoderTestLimits& limits = {});
TDecoderTestResult DecoderPipeModeTest(const std::string& command, const std::string& file,
                                       const std::string& pipeParam, const TDecoderTestLimits& limits = {});

// "1.234": seconds with three decimals and a point, whatever the locale.
std::string FormatDecoderSeconds(double seconds);

}  // namespace melvane
