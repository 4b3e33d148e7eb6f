#pragma once
// The external decoder: a configurable command-line program (typically an audio converter)
// decodes any format it understands into PCM WAV. The command is a template with the
// placeholders %i (input file) and %o (output). In file mode %o becomes a temporary WAV file that
// the caller reads afterwards; in pipe mode %o becomes a configurable output argument (for the
// usual converter "pipe:1") and the program's standard output is read from memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"
#include "afp/afppcmwalk_unit.h"
#include "mediainfo/mediainfo_definitions_unit.h"
#include "platform/huge_buffer.h"

namespace melvane {

// Time-out for one decoder run.
inline constexpr uint32_t kExtDecoderTimeoutMs = 60000;
// Largest standard output kept from one run (250 MiB).
inline constexpr std::size_t kExtDecoderOutputLimit = 262144000;

// The command for one run: every %i (either letter case) becomes `input`, every %o `output`,
// in one pass, so that a placeholder inside the inserted input path stays as it is. False when
// the input path holds a double quote: it could end the template's quotes and add arguments.
bool BuildDecoderCommand(const std::string& commandTemplate, const std::string& input,
                         const std::string& output, std::string& command);

// The lines of a program's error output, each followed by one space ("unknown error" when
// empty). Lines end at CR LF, LF or CR.
std::string DecoderErrorText(const std::string& errorOutput);

class TPieceWalkerThread;

// The decoder's output bytes: buffers of a piece's size, written once from start to end, on huge
// pages where the system has them (fresh small pages cost a fault every 4 KiB).
using TPipeBytes = std::vector<uint8_t, HugeAwareAllocator<uint8_t>>;

// Reads a decoder's WAV output as it arrives, with the same result as reading the WAV header
// from the start of the whole output and then walking the whole output from its byte 0 in
// kPcmPieceSize pieces. The bytes are kept until the header can be judged (normally within the
// first few hundred bytes; a header that needs the whole output is judged at its end), then each
// complete piece is walked on a thread of its own while the next one arrives, so decoding and
// walking share the processor cores. The sample callback is called on that thread, one call at
// a time and in order; Finish returns only after the last call.
class TPipeWavReader {
public:
    explicit TPipeWavReader(const PcbSampleprocessing& sampleprocessing);
    ~TPipeWavReader();
    TPipeWavReader(const TPipeWavReader&) = delete;
    TPipeWavReader& operator=(const TPipeWavReader&) = delete;

    // The next bytes of the output.
    void Append(const uint8_t* data, std::size_t size);
    // After the whole output arrived: walks what is left, fills hi (untouched for an empty
    // output) and gives the result: true when samples were delivered; lasterror is the reason
    // otherwise ("decoderoutputstream error (...)" or the walker's error).
    bool Finish(RHeaderinf& hi, std::string& lasterror);

private:
    enum class State { HeaderPending, Walking, Discarding };

    bool HeaderDecided(bool wholeOutput);
    void StartWalking();
    void WalkCompletePieces();
    bool WalkPiece(const uint8_t* piece, std::size_t n);
    void AppendWhileWalking(const uint8_t* data, std::size_t size);
    void HandOverPiece();
    void StopWalking();

    const PcbSampleprocessing& sampleprocessing_;
    State state_ = State::HeaderPending;
    TPipeBytes buffer_;  // all bytes while the header is pending, then the current piece
    std::size_t total_ = 0;        // bytes received
    std::size_t lastHeaderTry_ = 0;
    bool headerRead_ = false;
    RHeaderinf header_;
    std::optional<TPcmPieceWalker> walker_;
    std::unique_ptr<TPieceWalkerThread> thread_;  // started with the first complete piece
};

class TAFPDecoder_ext {
public:
    TAFPDecoder_ext();

    const std::string& ExtDecodercmd() const { return Fextdecodercmd; }
    void SetExtDecodercmd(const std::string& value) { Fextdecodercmd = value; }
    const std::string& ExtDecoderPipeOutParam() const { return FextDecoderPipeOutParam; }
    void SetExtDecoderPipeOutParam(const std::string& value) { FextDecoderPipeOutParam = value; }
    const std::string& TempDir() const { return FTempdir; }
    void SetTempDir(const std::string& value) { FTempdir = value; }
    // Thread id, "_" and a random UUID: unique per instance, the same for every run of it.
    const std::string& InstanceUniqueTmpName() const { return Finstanceuniquetmpname; }

    // File mode: runs the command with %o = a temporary WAV file and waits. soutputfile
    // receives that file's name in every case, so that the caller can delete it. True when the
    // program ended in time with exit code 0; the file itself is not checked.
    bool extdodecodetofile(const std::string& sinputfile, std::string& soutputfile);

    // Pipe mode: runs the command with %o = ExtDecoderPipeOutParam, reads the WAV header of its
    // standard output into hi and feeds the samples of the first channel to sampleprocessing.
    // True when samples were delivered. The samples are fed while the program still runs: when
    // it then fails (exit code, time-out) the result is false with its error text, and the
    // samples already delivered must be thrown away.
    bool extdodecode(const std::string& filename, RHeaderinf& hi,
                     const PcbSampleprocessing& sampleprocessing, std::string& lasterror);

private:
    std::string TempFileName() const;

    std::string Fextdecodercmd;
    std::string FextDecoderPipeOutParam;
    std::string FTempdir;
    std::string Finstanceuniquetmpname;
};

}  // namespace melvane
