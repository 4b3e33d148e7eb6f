#include "afp/afpdecoder_ext_unit.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "afp/afppcmwalk_unit.h"
#include "mediainfo/mediainfo_WAV_unit.h"
#include "platform/os_api_unit.h"
#include "platform/random_uuid.h"
#include "platform/syspfadutil_unit.h"

namespace melvane {

namespace {

constexpr uint16_t kFormatTagPcm = 1;

bool FolderExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string UpperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string UniqueInstanceName() {
    const auto threadId = static_cast<long>(::syscall(SYS_gettid));
    // A GUID in its usual text form is written in upper case.
    return std::to_string(threadId) + "_" + UpperCase(NewRandomUUID());
}

bool IsPcmWav(const RHeaderinf& hi) {
    return hi.FormatReadOk && hi.Format == RHeaderInfFormat::HIF_WAV &&
           hi.Wave.WaveFormatEx.wFormatTag == kFormatTagPcm;
}

}  // namespace

bool BuildDecoderCommand(const std::string& commandTemplate, const std::string& input,
                         const std::string& output, std::string& command) {
    command.clear();
    if (input.find('"') != std::string::npos) return false;
    for (std::size_t i = 0; i < commandTemplate.size(); ++i) {
        const char c = commandTemplate[i];
        if (c == '%' && i + 1 < commandTemplate.size()) {
            const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(commandTemplate[i + 1])));
            if (p == 'i' || p == 'o') {
                command += p == 'i' ? input : output;
                ++i;
                continue;
            }
        }
        command += c;
    }
    return true;
}

std::string DecoderErrorText(const std::string& errorOutput) {
    if (errorOutput.empty()) return "unknown error";
    std::string text;
    std::size_t start = 0;
    while (start < errorOutput.size()) {
        std::size_t end = errorOutput.find_first_of("\r\n", start);
        if (end == std::string::npos) end = errorOutput.size();
        text.append(errorOutput, start, end - start);
        text += ' ';
        start = end;
        if (start < errorOutput.size() && errorOutput[start] == '\r') ++start;
        if (start < errorOutput.size() && errorOutput[start] == '\n') ++start;
    }
    return text;
}

TAFPDecoder_ext::TAFPDecoder_ext()
    : FTempdir(GetTempFolder()), Finstanceuniquetmpname(UniqueInstanceName()) {}

std::string TAFPDecoder_ext::TempFileName() const {
    const std::string folder = FolderExists(FTempdir) ? FTempdir : GetTempFolder();
    return folder + kPathDelimiter + Finstanceuniquetmpname + ".wav";
}

bool TAFPDecoder_ext::extdodecodetofile(const std::string& sinputfile, std::string& soutputfile) {
    soutputfile = TempFileName();
    std::string command;
    if (!BuildDecoderCommand(Fextdecodercmd, sinputfile, soutputfile, command)) return false;
    std::string errorText;
    return ExecuteProcess(command, errorText, kExtDecoderTimeoutMs);
}

bool TAFPDecoder_ext::extdodecode(const std::string& filename, RHeaderinf& hi,
                                  const PcbSampleprocessing& sampleprocessing,
                                  std::string& lasterror) {
    lasterror.clear();
    std::string command;
    if (!BuildDecoderCommand(Fextdecodercmd, filename, FextDecoderPipeOutParam, command)) {
        return false;
    }
    std::string output;
    std::string errorOutput;
    if (!ExecuteProcessCaptured(command, output, errorOutput, kExtDecoderTimeoutMs,
                                kExtDecoderOutputLimit)) {
        lasterror = DecoderErrorText(errorOutput);
        return false;
    }
    if (output.empty()) {
        lasterror = "decoderoutputstream error (empty)";
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(output.data());
    if (!TMediaInfoWAV::ReadFrameHeaderWAV(std::span<const uint8_t>(bytes, output.size()), hi)) {
        lasterror = "decoderoutputstream error (read header)";
        return false;
    }
    if (!IsPcmWav(hi)) {
        lasterror = "decoderoutputstream error (not pcm)";
        return false;
    }
    // The whole output from its byte 0, header included, in pieces of the PCM reader's size.
    TPcmPieceWalker walker(PcmLayoutOf(hi.Wave.WaveFormatEx), sampleprocessing);
    for (std::size_t pos = 0; pos < output.size(); pos += kPcmPieceSize) {
        const std::size_t n = std::min(kPcmPieceSize, output.size() - pos);
        if (!walker.Piece(bytes + pos, n)) break;
    }
    if (walker.failed()) lasterror = walker.lasterror();
    return walker.anyPieceOk();
}

}  // namespace melvane
