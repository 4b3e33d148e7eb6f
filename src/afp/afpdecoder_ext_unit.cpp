#include "afp/afpdecoder_ext_unit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "mediainfo/mediainfo_WAV_unit.h"
#include "platform/file_helpers.h"
#include "platform/os_api_unit.h"
#include "platform/random_uuid.h"
#include "platform/syspfadutil_unit.h"

namespace melvane {

namespace {

constexpr uint16_t kFormatTagPcm = 1;

std::string UniqueInstanceName() {
    const auto threadId = static_cast<long>(::syscall(SYS_gettid));
    // A GUID in its usual text form is written in upper case.
    return std::to_string(threadId) + "_" + UpperCase(NewRandomUUID());
}

bool IsPcmWav(const RHeaderinf& hi) {
    return hi.FormatReadOk && hi.Format == RHeaderInfFormat::HIF_WAV &&
           hi.Wave.WaveFormatEx.wFormatTag == kFormatTagPcm;
}

// The WAV header reader needs this many bytes before it reads anything.
constexpr std::size_t kWavProbeSize = 100;
// A RIFF stream starts with "RIFF" at 0 and has its form type "WAVE" at 8; without them the
// reader stops at once and calls the stream a WAV without a format.
constexpr std::size_t kRiffIdOffset = 0;
constexpr std::size_t kWaveIdOffset = 8;

bool IsRiffWave(const TPipeBytes& bytes) {
    return bytes.size() >= kWaveIdOffset + 4 && std::memcmp(bytes.data() + kRiffIdOffset, "RIFF", 4) == 0 &&
           std::memcmp(bytes.data() + kWaveIdOffset, "WAVE", 4) == 0;
}

// Whether the header reader's judgement of the first bytes of an output holds for every longer
// output as well. It does when the reader stopped at a missing RIFF/WAVE mark, or when it found
// both the format and the data chunk: it stops there before it looks at the output's size, and
// every chunk it passed on the way lies inside these bytes. Otherwise it ran into their end.
bool JudgementFinal(bool read, const RHeaderinf& hi, const TPipeBytes& bytes) {
    if (!read) return false;
    if (!IsRiffWave(bytes)) return true;
    return hi.FormatReadOk && hi.Wave.datapos > 0;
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
    TPipeWavReader reader(sampleprocessing);
    const ProcessOutputSink sink = [&reader](const char* data, std::size_t size) {
        reader.Append(reinterpret_cast<const uint8_t*>(data), size);
    };
    std::string errorOutput;
    if (!ExecuteProcessStreamed(command, sink, errorOutput, kExtDecoderTimeoutMs,
                                kExtDecoderOutputLimit)) {
        lasterror = DecoderErrorText(errorOutput);
        return false;
    }
    return reader.Finish(hi, lasterror);
}

// ---------------------------------------------------------------------------------------------

// Walks the pieces handed to it, one at a time and in order, on a thread of its own. A piece
// is handed over in a buffer that the thread gives back, emptied, with the next hand-over, so
// that two piece buffers serve the whole output.
class TPieceWalkerThread {
public:
    explicit TPieceWalkerThread(TPcmPieceWalker& walker) : walker_(walker), thread_([this] { Run(); }) {}
    TPieceWalkerThread(const TPieceWalkerThread&) = delete;
    TPieceWalkerThread& operator=(const TPieceWalkerThread&) = delete;
    ~TPieceWalkerThread() { Close(); }

    // Waits until the previous piece is walked, takes `piece` and leaves an empty buffer in it.
    void HandOver(TPipeBytes& piece) {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !slotFull_; });
        std::swap(slot_, piece);
        slotFull_ = true;
        work_.notify_one();
        piece.clear();
    }

    // True once the walker wants no more pieces.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // Walks what was handed over and ends the thread; passes on an exception of the walk.
    void Finish() {
        Close();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    // Ends the thread after the piece it walks now, leaving any other one unwalked.
    void Abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        Close();
    }

private:
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return slotFull_ || closing_; });
            if (!slotFull_ || abandoned_) return;
            lock.unlock();
            const bool more = !stopped() && WalkSlot();
            lock.lock();
            if (!more) stopped_.store(true, std::memory_order_release);
            slotFull_ = false;
            idle_.notify_one();
        }
    }

    // The walker keeps ordinary errors to itself; anything else ends the walking and is
    // passed on to the caller.
    bool WalkSlot() {
        try {
            return walker_.Piece(slot_.data(), slot_.size());
        } catch (...) {
            error_ = std::current_exception();
            return false;
        }
    }

    TPcmPieceWalker& walker_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    TPipeBytes slot_;
    bool slotFull_ = false;
    bool closing_ = false;
    bool abandoned_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once everything above is ready
};

TPipeWavReader::TPipeWavReader(const PcbSampleprocessing& sampleprocessing)
    : sampleprocessing_(sampleprocessing) {}

// Without Finish (the decoder failed) no further piece is walked.
TPipeWavReader::~TPipeWavReader() {
    if (thread_) thread_->Abandon();
}

void TPipeWavReader::Append(const uint8_t* data, std::size_t size) {
    total_ += size;
    switch (state_) {
        case State::HeaderPending:
            buffer_.insert(buffer_.end(), data, data + size);
            if (HeaderDecided(false)) StartWalking();
            return;
        case State::Walking:
            AppendWhileWalking(data, size);
            return;
        case State::Discarding:
            return;
    }
}

// Tries the header reader on the bytes so far (or on the whole output); retried only after the
// bytes have doubled, so an output whose header stays undecided is not read over and over.
bool TPipeWavReader::HeaderDecided(bool wholeOutput) {
    if (!wholeOutput) {
        if (total_ < kWavProbeSize || total_ < 2 * lastHeaderTry_) return false;
        lastHeaderTry_ = total_;
    }
    RHeaderinf header;
    const bool read = TMediaInfoWAV::ReadFrameHeaderWAV(std::span<const uint8_t>(buffer_), header);
    if (!wholeOutput && !JudgementFinal(read, header, buffer_)) return false;
    headerRead_ = read;
    header_ = header;
    return true;
}

void TPipeWavReader::StartWalking() {
    if (!headerRead_ || !IsPcmWav(header_)) {
        StopWalking();
        return;
    }
    walker_.emplace(PcmLayoutOf(header_.Wave.WaveFormatEx), sampleprocessing_);
    state_ = State::Walking;
    WalkCompletePieces();
}

// The bytes kept while the header was pending may hold several complete pieces; they are walked
// here, before any piece goes to the thread.
void TPipeWavReader::WalkCompletePieces() {
    std::size_t pos = 0;
    while (buffer_.size() - pos >= kPcmPieceSize) {
        if (!WalkPiece(buffer_.data() + pos, kPcmPieceSize)) return;
        pos += kPcmPieceSize;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    buffer_.reserve(kPcmPieceSize);
}

void TPipeWavReader::AppendWhileWalking(const uint8_t* data, std::size_t size) {
    if (thread_ && thread_->stopped()) {
        StopWalking();
        return;
    }
    while (size > 0) {
        const std::size_t take = std::min(size, kPcmPieceSize - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        size -= take;
        if (buffer_.size() == kPcmPieceSize) HandOverPiece();
    }
}

void TPipeWavReader::HandOverPiece() {
    if (!thread_) thread_ = std::make_unique<TPieceWalkerThread>(*walker_);
    thread_->HandOver(buffer_);
    buffer_.reserve(kPcmPieceSize);
}

// False once reading has stopped (error limit or enough samples); the rest is then dropped.
bool TPipeWavReader::WalkPiece(const uint8_t* piece, std::size_t n) {
    if (walker_->Piece(piece, n)) return true;
    StopWalking();
    return false;
}

void TPipeWavReader::StopWalking() {
    state_ = State::Discarding;
    buffer_ = {};
}

bool TPipeWavReader::Finish(RHeaderinf& hi, std::string& lasterror) {
    if (total_ == 0) {
        lasterror = "decoderoutputstream error (empty)";
        return false;
    }
    if (state_ == State::HeaderPending) {
        HeaderDecided(true);
        StartWalking();
    }
    hi = header_;
    // A header judged early saw only the first bytes; the playing time counts all of them.
    const uint32_t bytesPerSecond = hi.Wave.WaveFormatEx.nAvgBytesPerSec;
    if (hi.FormatReadOk && bytesPerSecond != 0) {
        hi.TimeSec = static_cast<double>(static_cast<int64_t>(total_) - hi.Wave.datapos) / bytesPerSecond;
    }
    if (!headerRead_) {
        lasterror = "decoderoutputstream error (read header)";
        return false;
    }
    if (!IsPcmWav(hi)) {
        lasterror = "decoderoutputstream error (not pcm)";
        return false;
    }
    if (thread_) {
        thread_->Finish();
        if (thread_->stopped()) StopWalking();
    }
    // The last piece, usually shorter than the others.
    if (state_ == State::Walking && !buffer_.empty()) WalkPiece(buffer_.data(), buffer_.size());
    if (walker_->failed()) lasterror = walker_->lasterror();
    return walker_->anyPieceOk();
}

}  // namespace melvane
