#include "afp/afpmpgsegments_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "afp/afpmpgdecode_unit.h"
#include "afp/afpmpgplan_unit.h"

namespace melvane {

namespace {

// A compared stretch quieter than this (largest magnitude) proves nothing. A worker's decoder
// can only differ from the sequential one in earnest (a bit reservoir or history it did not
// build itself: wrong audio, which differs by more than a few steps wherever the music reaches
// this level) or by a synthesis filter out of phase, which the probes rule out and which would
// show only as rounding differences that not even loud frames need reveal. Soft music is mostly
// louder than this, so its segments need no confirming.
constexpr int kLoudEnoughToCompare = 16;
// Every index entry is one frame.
constexpr long kGrowingIndex = -4096;

// ---- the file, read by every handle through a small window of its own ----

// Bytes a window reads ahead: libmpg123 asks for a header, then for a frame body.
constexpr std::size_t kWindowBytes = 64 * 1024;

// A read position over the shared file descriptor (pread: no shared offset), with a buffer so
// that frame-sized reads do not each cost a system call.
class TFileWindow {
public:
    TFileWindow(int fd, int64_t size) : fd_(fd), size_(size), buffer_(kWindowBytes) {}

    // n bytes at `at`; false when they are not all in the file or cannot be read.
    bool ReadAt(int64_t at, uint8_t* target, std::size_t n) {
        if (at < 0 || at + static_cast<int64_t>(n) > size_) return false;
        while (n > 0) {
            if (at < start_ || at >= start_ + static_cast<int64_t>(fill_)) {
                if (n >= buffer_.size()) return PreadAll(at, target, n);
                if (!Refill(at)) return false;
            }
            const auto offset = static_cast<std::size_t>(at - start_);
            const std::size_t take = std::min(n, fill_ - offset);
            std::copy_n(buffer_.data() + offset, take, target);
            at += static_cast<int64_t>(take);
            target += take;
            n -= take;
        }
        return true;
    }

    mpg123_ssize_t Read(uint8_t* target, std::size_t n) {
        const int64_t left = std::max<int64_t>(size_ - position_, 0);
        const auto count = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
        if (!ReadAt(position_, target, count)) return -1;
        position_ += static_cast<int64_t>(count);
        return static_cast<mpg123_ssize_t>(count);
    }

    off_t Seek(off_t offset, int whence) {
        int64_t base = 0;
        if (whence == SEEK_CUR) base = position_;
        else if (whence == SEEK_END) base = size_;
        else if (whence != SEEK_SET) return -1;
        if (base + offset < 0) {
            errno = EINVAL;
            return -1;
        }
        position_ = base + offset;
        return static_cast<off_t>(position_);
    }

private:
    bool Refill(int64_t at) {
        const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), size_ - at));
        fill_ = 0;
        start_ = at;
        if (!PreadAll(at, buffer_.data(), want)) return false;
        fill_ = want;
        return true;
    }
    bool PreadAll(int64_t at, uint8_t* target, std::size_t n) const {
        while (n > 0) {
            const ssize_t got = ::pread(fd_, target, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            at += got;
            target += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    int64_t size_;
    int64_t position_ = 0;
    std::vector<uint8_t> buffer_;
    int64_t start_ = 0;
    std::size_t fill_ = 0;
};

mpg123_ssize_t ReadWindow(void* handle, void* target, std::size_t n) {
    return static_cast<TFileWindow*>(handle)->Read(static_cast<uint8_t*>(target), n);
}

off_t SeekWindow(void* handle, off_t offset, int whence) {
    return static_cast<TFileWindow*>(handle)->Seek(offset, whence);
}

// A decoding handle reading through `window`, which must outlive it.
MpgHandle OpenOnWindow(TFileWindow& window, long preframes) {
    MpgHandle mh = NewMpgHandle();
    if (mpg123_param(mh.get(), MPG123_INDEX_SIZE, kGrowingIndex, 0) != MPG123_OK ||
        (preframes > 0 && mpg123_param(mh.get(), MPG123_PREFRAMES, preframes, 0) != MPG123_OK) ||
        mpg123_replace_reader_handle(mh.get(), &ReadWindow, &SeekWindow, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh.get(), &window) != MPG123_OK) {
        return nullptr;
    }
    return mh;
}

// The file every handle reads.
struct TSharedFile {
    int fd = -1;
    int64_t size = 0;
};

// ---- the plan: frame offsets from libmpg123's own scan, segments over them ----

struct TPlan {
    TMp3SegmentPlan segments;
    std::vector<off_t> index;  // byte offset of every frame, as libmpg123 numbers them
    int32_t rate = 0;

    std::size_t count() const { return segments.starts.size(); }
    // The frame after the segment, -1 for the last one (it runs to the end of the stream).
    int64_t end(std::size_t i) const { return i + 1 < count() ? segments.starts[i + 1] : -1; }
};

// libmpg123 finds the first frame (after tags and the encoder's information frame); the frames
// after it are walked header by header. Every decoder checks while decoding that libmpg123
// finds each frame where the walk did (see DecodeRange), so a stream that libmpg123 reads
// differently (a second information frame, bytes it skips) is noticed, not decoded wrongly.
bool MakePlan(const TSharedFile& file, TPlan& plan) {
    TFileWindow window(file.fd, file.size);
    MpgHandle mh = OpenOnWindow(window, 0);
    if (!mh) return false;
    off_t frame = 0;
    unsigned char* audio = nullptr;
    std::size_t bytes = 0;
    if (mpg123_decode_frame(mh.get(), &frame, &audio, &bytes) != MPG123_NEW_FORMAT) return false;
    const off_t first = mpg123_framepos(mh.get());
    long rate = 0;
    int channels = 0, encoding = 0;
    if (first < 0 || mpg123_getformat(mh.get(), &rate, &channels, &encoding) != MPG123_OK || rate <= 0) return false;
    plan.rate = static_cast<int32_t>(rate);
    TFileWindow headers(file.fd, file.size);
    const TMp3ByteSource read = [&](int64_t at, uint8_t* target, std::size_t n) {
        return headers.ReadAt(at, target, n);
    };
    const std::vector<int64_t> offsets = WalkMp3Frames(read, file.size, first);
    plan.index.assign(offsets.begin(), offsets.end());
    return PlanMp3Segments(read, file.size, offsets, kMp3SegmentFrames, plan.segments);
}

// Seeks a fresh handle so that it delivers frame `frame` + 1 first, with frame `frame` decoded
// and dropped by the library (one preframe). The handle gets an index of just the offsets of
// frame 0 and frame `frame` (> 0): the seek lands there, and copying the whole index into every
// handle would cost more than a segment's warm-up on a long file.
bool SeekAfter(mpg123_handle* mh, const TPlan& plan, int64_t frame) {
    if (frame <= 0 || static_cast<std::size_t>(frame) >= plan.index.size()) return false;
    off_t entries[2] = {static_cast<off_t>(plan.index[0]),
                        static_cast<off_t>(plan.index[static_cast<std::size_t>(frame)])};
    return mpg123_set_index(mh, entries, static_cast<off_t>(frame), 2) == MPG123_OK &&
           mpg123_seek_frame(mh, static_cast<off_t>(frame + 1), SEEK_SET) >= 0;
}

// ---- frames that may have failed to decode ----

// Output samples of one layer III granule, and of an MPEG-1 frame (two granules).
constexpr std::size_t kGranuleSamples = 576;
constexpr std::size_t kMpeg1FrameSamples = 2 * kGranuleSamples;
// A segment's output and the frame after it.
constexpr std::size_t kSegmentBufferSamples =
    static_cast<std::size_t>(kMp3SegmentFrames + 1) * kMpeg1FrameSamples;

// A frame that fails part way is filled up with zeros from the failing granule on, and the
// synthesis filter skips those granules, which moves its phase: a segment decoded after such a
// frame by a decoder of its own would not be in phase with the sequential decode. A failed
// frame therefore always ends in a silent granule. Silent last granules are common in music
// (silence, or one channel silent), so such a frame is only a candidate: unless its side
// information shows that it carries no bits at all, a probe decodes it again (see below).
// Frames cut short by the encoder delay or padding are judged by what is left of them.
bool SilentCandidate(TFileWindow& file, const TPlan& plan, off_t frame, const unsigned char* audio,
                     std::size_t bytes) {
    const std::size_t count = bytes / sizeof(int16_t);
    const auto* s = reinterpret_cast<const int16_t*>(audio);
    const std::size_t from = count > kGranuleSamples ? count - kGranuleSamples : 0;
    if (std::any_of(s + from, s + count, [](int16_t v) { return v != 0; })) return false;
    if (frame < 0 || static_cast<std::size_t>(frame) >= plan.index.size()) return true;
    // Header, CRC and the longest side information.
    uint8_t head[4 + 2 + 32] = {};
    const int64_t at = plan.index[static_cast<std::size_t>(frame)];
    TMp3FrameHeader header;
    if (!file.ReadAt(at, head, 4) || !ParseMp3FrameHeader(head, 4, header)) return true;
    const std::size_t length = std::min<std::size_t>(sizeof head, static_cast<std::size_t>(header.frameBytes));
    if (!file.ReadAt(at, head, length)) return true;
    return !Mp3FrameIsEmpty(head, length, header);
}

// The probe: a decoder of both channels as 32-bit floats and without gapless trimming, so that
// every frame comes out whole and sound far below one 16-bit step shows. Whether a frame fails
// depends only on its bits and the bit reservoir, not on the output format or the channels
// delivered, so a probe that starts early enough for a full reservoir fails exactly where the
// sequential decode fails. A last granule with a single non-zero value in the probe's output
// therefore proves the frame was decoded in full. Null when no such decoder can be made.
MpgHandle OpenProbe(TFileWindow& window) {
    int error = MPG123_OK;
    MpgHandle mh(mpg123_new(nullptr, &error));
    if (!mh) return nullptr;
    error = mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if (error == MPG123_OK) error = mpg123_param(mh.get(), MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    if (error == MPG123_OK) error = mpg123_param(mh.get(), MPG123_INDEX_SIZE, kGrowingIndex, 0);
    if (error == MPG123_OK) error = mpg123_param(mh.get(), MPG123_PREFRAMES, 1, 0);
    if (error == MPG123_OK) error = mpg123_format_none(mh.get());
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; error == MPG123_OK && i < rateCount; ++i) {
        error = mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    if (error == MPG123_OK) error = mpg123_replace_reader_handle(mh.get(), &ReadWindow, &SeekWindow, nullptr);
    if (error == MPG123_OK) error = mpg123_open_handle(mh.get(), &window);
    if (error != MPG123_OK) return nullptr;
    return mh;
}

bool LastGranuleSounds(const unsigned char* audio, std::size_t bytes, int channels) {
    const std::size_t granule = kGranuleSamples * static_cast<std::size_t>(channels);
    const std::size_t count = bytes / sizeof(float);
    if (count < granule) return false;
    const auto* f = reinterpret_cast<const float*>(audio);
    return std::any_of(f + count - granule, f + count, [](float v) { return v != 0.0f; });
}

// Decodes frames `from` .. the last of `frames` (ascending) with a probe; true when every one
// of `frames` is proven decoded in full.
bool ProbeStretch(const TSharedFile& file, const TPlan& plan, const int64_t* frames,
                  std::size_t count) {
    TFileWindow window(file.fd, file.size);
    MpgHandle mh = OpenProbe(window);
    if (!mh) return false;
    // The frame before the first decoded one is decoded by the library and dropped.
    const int64_t from = Mp3ReservoirStart(plan.segments, frames[0]);
    int64_t expected = 0;
    if (from > 0) {
        if (!SeekAfter(mh.get(), plan, from)) return false;
        expected = from + 1;
    }
    int channels = 0;
    std::size_t next = 0;
    while (next < count) {
        off_t frame = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        const int ret = mpg123_decode_frame(mh.get(), &frame, &audio, &bytes);
        if (ret == MPG123_NEW_FORMAT && channels == 0) {
            long rate = 0;
            int encoding = 0;
            mpg123_getformat(mh.get(), &rate, &channels, &encoding);
            continue;
        }
        if (ret != MPG123_OK || channels == 0 || frame != expected) return false;
        ++expected;
        if (frame < frames[next]) continue;
        if (!LastGranuleSounds(audio, bytes, channels)) return false;
        ++next;
    }
    return true;
}

// Candidates closer together than this are proven by one probe run (a probe's warm-up costs a
// few frames).
constexpr int64_t kProbeJoinFrames = 8;

// True when every candidate frame (ascending) is proven decoded in full.
bool ProveCandidates(const TSharedFile& file, const TPlan& plan,
                     const std::vector<int64_t>& candidates) {
    std::size_t first = 0;
    while (first < candidates.size()) {
        std::size_t last = first + 1;
        while (last < candidates.size() && candidates[last] - candidates[last - 1] <= kProbeJoinFrames) ++last;
        if (!ProbeStretch(file, plan, candidates.data() + first, last - first)) return false;
        first = last;
    }
    return true;
}

// ---- decoding a stretch of frames ----

enum class TRunStop { Limit, End, Unusual };

// What one decoder produced for one segment.
struct TSegmentRun {
    std::unique_ptr<TFileWindow> stream;  // declared before the handle: outlives it
    MpgHandle handle;
    int32_t rate = 0;
    std::vector<int16_t> check;    // frames [start - kMp3CheckFrames, start)
    std::vector<int16_t> samples;  // frames [start, end)
    std::vector<int16_t> tail;     // frames [end - kMp3CheckFrames, end)
    std::vector<int16_t> next;     // frame `end`, decoded to find the segment's end
    int64_t nextFrame = -1;
    TRunStop stop = TRunStop::Unusual;
    int unusual = MPG123_OK;  // the decoder's result that stopped the run, if any
    bool clean = false;       // fit to be used: nothing unusual, stopped where planned
    std::vector<int64_t> candidates;  // delivered frames (or `next`) not yet proven decoded in full
    int64_t probed = 0;               // candidates the worker probed
    bool suspect = false;     // a delivered frame (or `next`) may have failed to decode
    bool offPlan = false;     // libmpg123 found a frame elsewhere than the plan has it
};

struct TRange {
    int64_t first = 0;       // frame number the decoder must deliver first (-1: any)
    int64_t checkFrom = 0;   // frames before this are dropped
    int64_t start = 0;       // frames before this are compared only
    int64_t end = -1;        // the first frame of the next segment, -1 for none
};

void Append(std::vector<int16_t>& to, const unsigned char* audio, std::size_t bytes) {
    const auto* s = reinterpret_cast<const int16_t*>(audio);
    to.insert(to.end(), s, s + bytes / sizeof(int16_t));
}

// Probes the run's candidate frames; a frame not proven makes the run suspect.
void SettleCandidates(const TSharedFile& file, const TPlan& plan, TSegmentRun& run,
                      TMp3SegmentedResult* counts) {
    if (run.candidates.empty()) return;
    if (counts != nullptr) counts->probedFrames += static_cast<int64_t>(run.candidates.size());
    if (!ProveCandidates(file, plan, run.candidates)) run.suspect = true;
    run.candidates.clear();
}

// Decodes until frame `range.end` has come out (kept in run.next) or the stream ends. A worker
// run (first >= 0) must see the frame numbers one after the other from `first`; a run that
// continues the sequential decode only looks for the end.
void DecodeRange(const TPlan& plan, TSegmentRun& run, const TRange& range, const std::atomic<bool>& stop) {
    int64_t expected = range.first;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            run.stop = TRunStop::Unusual;
            return;
        }
        off_t frame = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        const int ret = mpg123_decode_frame(run.handle.get(), &frame, &audio, &bytes);
        if (ret == MPG123_NEW_FORMAT && run.rate == 0) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(run.handle.get(), &rate, &channels, &encoding);
            run.rate = static_cast<int32_t>(rate);
            continue;
        }
        if (ret == MPG123_DONE) {
            run.stop = TRunStop::End;
            return;
        }
        if (ret != MPG123_OK || run.rate == 0 || (expected >= 0 && frame != expected)) {
            run.stop = TRunStop::Unusual;
            run.unusual = ret;
            return;
        }
        if (expected >= 0) ++expected;
        if (frame < 0 || static_cast<std::size_t>(frame) >= plan.index.size() ||
            mpg123_framepos(run.handle.get()) != plan.index[static_cast<std::size_t>(frame)]) {
            run.offPlan = true;
        }
        if (frame < range.checkFrom) continue;
        if (frame < range.start) {
            Append(run.check, audio, bytes);
            continue;
        }
        if (SilentCandidate(*run.stream, plan, frame, audio, bytes)) run.candidates.push_back(frame);
        if (range.end >= 0 && frame >= range.end) {
            Append(run.next, audio, bytes);
            run.nextFrame = frame;
            run.stop = TRunStop::Limit;
            return;
        } else {
            Append(run.samples, audio, bytes);
            if (range.end >= 0 && frame >= range.end - kMp3CheckFrames) Append(run.tail, audio, bytes);
        }
    }
}

// Segment i decoded by a fresh handle: from the file's start for the first segment, from the
// planned warm-up frame for the others.
void DecodeSegment(const TSharedFile& file, const TPlan& plan, std::size_t i,
                   const std::atomic<bool>& stop, TSegmentRun& run) {
    const int64_t start = plan.segments.starts[i];
    const int64_t warmup = plan.segments.warmups[i];
    run.stream = std::make_unique<TFileWindow>(file.fd, file.size);
    // The first segment is opened exactly as the sequential decode is (the library's own
    // warm-up count decides which frames before a late first output frame get decoded); the
    // others have one frame before the first delivered one decoded and dropped by the library.
    run.handle = OpenOnWindow(*run.stream, i == 0 ? 0 : 1);
    if (!run.handle) return;
    // One allocation for the segment's output (MPEG-1: 1152 samples a frame, and the next one).
    run.samples.reserve(kSegmentBufferSamples);
    TRange range;
    range.end = plan.end(i);
    if (i == 0) {
        range.first = -1;
    } else {
        if (!SeekAfter(run.handle.get(), plan, warmup)) return;
        range.first = warmup + 1;
        range.checkFrom = start - kMp3CheckFrames;
        range.start = start;
    }
    DecodeRange(plan, run, range, stop);
    const bool reachedPlannedEnd = range.end < 0 ? run.stop == TRunStop::End
                                                 : run.stop == TRunStop::Limit && run.nextFrame == range.end;
    run.clean = reachedPlannedEnd && run.rate == plan.rate && !run.offPlan;
    if (run.clean) {
        run.probed = static_cast<int64_t>(run.candidates.size());
        SettleCandidates(file, plan, run, nullptr);
    }
}

// ---- the workers ----

// Sample buffers of a segment's size, kept from one decode to the next: a fresh buffer costs a
// page fault for every 4 KiB written to it, which on a file of a few minutes adds about one
// per cent to the decode. A few are kept (about 9 MiB) until ReleaseKeptMp3Buffers.
class TSampleBufferStock {
public:
    static std::vector<int16_t> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.empty()) return {};
        std::vector<int16_t> buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
    }
    static void Give(std::vector<int16_t>&& buffer) {
        if (buffer.capacity() < kSegmentBufferSamples) return;
        buffer.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
    }
    static void Release() {
        std::vector<std::vector<int16_t>> kept;
        std::lock_guard<std::mutex> lock(mutex_);
        kept.swap(kept_);
    }

private:
    static constexpr std::size_t kKept = 8;
    static inline std::mutex mutex_;
    static inline std::vector<std::vector<int16_t>> kept_;
};

// `workers` decoders: the calling thread, which decodes segments while it waits for the next
// one to deliver, and workers - 1 threads. No more threads than decoders run, and the calling
// thread often delivers a segment it has just decoded itself, still in its caches.
class TSegmentPool {
public:
    TSegmentPool(const TSharedFile& file, const TPlan& plan, unsigned workers)
        : file_(file),
          plan_(plan),
          runs_(plan.count()),
          ready_(plan.count(), 0),
          window_(2 * static_cast<std::size_t>(workers)) {
        try {
            for (unsigned w = 1; w < workers; ++w) threads_.emplace_back([this] { Work(); });
        } catch (...) {
            // Fewer threads than asked for still work: the calling thread decodes as well.
        }
    }
    ~TSegmentPool() {
        Stop();
        for (std::thread& t : threads_) t.join();
    }
    TSegmentPool(const TSegmentPool&) = delete;
    TSegmentPool& operator=(const TSegmentPool&) = delete;

    // The workers drop what they are decoding and take no further segment; Take must not be
    // called after this.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }

    // Segment i (taken in order), decoding further segments while it is not ready.
    TSegmentRun Take(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        taken_ = i;
        changed_.notify_all();
        while (ready_[i] == 0) {
            if (MayStartNext()) {
                const std::size_t j = next_++;
                lock.unlock();
                Decode(j);
                lock.lock();
            } else {
                changed_.wait(lock);
            }
        }
        return std::move(runs_[i]);
    }

private:
    // Under the lock: a segment is left to decode within the window ahead of the taken one.
    bool MayStartNext() const { return !stop_ && next_ < runs_.size() && next_ < taken_ + window_; }

    void Work() {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || next_ >= runs_.size() || MayStartNext(); });
                if (stop_ || next_ >= runs_.size()) return;
                i = next_++;
            }
            Decode(i);
        }
    }

    void Decode(std::size_t i) {
        TSegmentRun run;
        run.samples = TSampleBufferStock::Take();
        try {
            DecodeSegment(file_, plan_, i, stop_, run);
        } catch (...) {
            run.clean = false;  // a handle that could not be made: the segment is not used
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            runs_[i] = std::move(run);
            ready_[i] = 1;
        }
        changed_.notify_all();
    }

    const TSharedFile& file_;
    const TPlan& plan_;
    std::vector<TSegmentRun> runs_;
    std::vector<char> ready_;
    std::size_t window_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

// ---- putting the segments together in order ----

bool LoudEnough(const int16_t* samples, std::size_t count) {
    return std::any_of(samples, samples + count,
                       [](int16_t s) { return std::abs(static_cast<int>(s)) >= kLoudEnoughToCompare; });
}

bool LoudEnough(const std::vector<int16_t>& samples) { return LoudEnough(samples.data(), samples.size()); }

// True when `all` holds `part` at `offset`.
bool HoldsAt(const std::vector<int16_t>& all, std::size_t offset, const std::vector<int16_t>& part) {
    return offset <= all.size() && all.size() - offset >= part.size() &&
           std::equal(part.begin(), part.end(), all.begin() + static_cast<std::ptrdiff_t>(offset));
}

// How a worker's segment meets the sequential decode that `chain` stands for.
enum class TJunction {
    Continues,  // the compared frames are the same and loud enough to tell
    Quiet,      // the same, but too quiet to tell
    Differs,    // the compared frames differ
    NotClean,   // the worker stopped early or unusually
};

TJunction Judge(const TSegmentRun& chain, const TSegmentRun& run, int64_t start) {
    if (!run.clean || run.rate != chain.rate || chain.nextFrame != start || chain.next.empty()) {
        return TJunction::NotClean;
    }
    if (run.check != chain.tail || !HoldsAt(run.samples, 0, chain.next)) return TJunction::Differs;
    if (!LoudEnough(chain.tail) && !LoudEnough(chain.next)) return TJunction::Quiet;
    return TJunction::Continues;
}

class TSegmentAssembler {
public:
    TSegmentAssembler(const TSharedFile& file, const TPlan& plan,
                      const PcbSampleprocessing& sampleprocessing, std::string& lasterror,
                      TMp3SegmentedResult& result)
        : file_(file),
          plan_(plan),
          sampleprocessing_(sampleprocessing),
          lasterror_(lasterror),
          result_(result) {}

    // False when the first segment gave nothing to build on (no handle, no format before the
    // first frame): nothing has been delivered then.
    bool Start(TSegmentPool& pool) {
        chain_ = pool.Take(0);
        result_.probedFrames += chain_.probed;
        return chain_.handle && chain_.rate != 0;
    }

    bool Run(TSegmentPool& pool) {
        if (!Deliver(chain_.samples)) return true;
        TSampleBufferStock::Give(std::move(chain_.samples));
        for (std::size_t i = 1; i < plan_.count(); ++i) {
            if (chain_.stop != TRunStop::Limit) return Finish();
            SettleCandidates(file_, plan_, chain_, &result_);
            if (chain_.suspect || chain_.offPlan) {
                // The sequential decode may be out of phase with every later worker, or the plan
                // does not number the frames as libmpg123 does.
                pool.Stop();
                const auto left = static_cast<int64_t>(plan_.count() - i);
                result_.continued += left;
                result_.rejectedSuspect += left;
                return FinishSequentially();
            }
            TSegmentRun run = pool.Take(i);
            result_.probedFrames += run.probed;
            const int64_t end = plan_.end(i);
            bool delivering = true;
            switch (Judge(chain_, run, plan_.segments.starts[i])) {
                case TJunction::Continues:
                    delivering = Accept(run, 0);
                    break;
                case TJunction::Quiet:
                    delivering = ConfirmQuiet(run, end);
                    break;
                case TJunction::Differs:
                    ++result_.rejectedDiffers;
                    delivering = ContinueChain(end);
                    break;
                case TJunction::NotClean:
                    ++result_.rejectedNotClean;
                    delivering = ContinueChain(end);
                    break;
            }
            if (!delivering) return true;
        }
        return Finish();
    }

private:
    bool Deliver(const int16_t* samples, std::size_t count) {
        delivering_ = count == 0 || sampleprocessing_.Deliver(samples, count, chain_.rate);
        return delivering_;
    }
    bool Deliver(const std::vector<int16_t>& samples) { return Deliver(samples.data(), samples.size()); }

    // The worker's segment from `from` samples on becomes the sequential decode's output; its
    // handle stands for the sequential decode from here.
    bool Accept(TSegmentRun& run, std::size_t from) {
        ++result_.accepted;
        chain_ = std::move(run);
        if (!Deliver(chain_.samples.data() + from, chain_.samples.size() - from)) return false;
        TSampleBufferStock::Give(std::move(chain_.samples));
        return true;
    }

    // The compared frames were too quiet to show a difference. The running handle decodes the
    // segment's frames one by one as long as they are the worker's and stay quiet; the first
    // loud frame that is the worker's hands the rest of the segment to the worker's output.
    bool ConfirmQuiet(TSegmentRun& run, int64_t end) {
        std::size_t delivered = 0;  // of the worker's samples, delivered from the running handle
        for (;;) {
            // chain_.next is frame chain_.nextFrame, decoded and not delivered.
            if (!HoldsAt(run.samples, delivered, chain_.next)) {
                ++result_.rejectedDiffers;
                return ContinueChain(end);
            }
            if (LoudEnough(chain_.next)) {
                ++result_.acceptedAfterQuiet;
                return Accept(run, delivered);
            }
            // The last frames of a segment go through ContinueChain, which keeps them for the
            // next junction.
            const bool nearEnd = end >= 0 && chain_.nextFrame + 1 >= end - kMp3CheckFrames;
            if (nearEnd || chain_.stop != TRunStop::Limit) {
                ++result_.rejectedQuiet;
                return ContinueChain(end);
            }
            if (!Deliver(chain_.next)) return false;
            delivered += chain_.next.size();
            StepChain(chain_.nextFrame + 1);
            if (chain_.stop != TRunStop::Limit) {
                // The stream ended or the decoder met something unusual: Run finishes.
                ++result_.rejectedQuiet;
                ++result_.continued;
                return true;
            }
        }
    }

    // Decodes up to frame `end` (kept in chain_.next) with the running handle.
    void StepChain(int64_t end) {
        chain_.samples.clear();
        chain_.tail.clear();
        chain_.next.clear();
        chain_.nextFrame = -1;
        TRange range;
        range.first = -1;
        range.end = end;
        const std::atomic<bool> never{false};
        DecodeRange(plan_, chain_, range, never);
    }

    // The previous segment's handle, in the sequential decode's state, decodes the next
    // segment itself. False when the receiver wants no more.
    bool ContinueChain(int64_t end) {
        ++result_.continued;
        std::vector<int16_t> first = std::move(chain_.next);
        if (!Deliver(first)) return false;
        if (chain_.stop != TRunStop::Limit) return true;  // nothing after `first`: Run finishes
        StepChain(end);
        return Deliver(chain_.samples);
    }

    // The end of the stream, or the sequential loop for whatever made the chain stop.
    bool Finish() {
        if (!delivering_) return true;
        if (chain_.stop == TRunStop::End) return true;
        result_.sequentialTail = true;
        TMpgErrorCount errors;
        return ContinueMpgDecode(chain_.handle.get(), chain_.unusual, chain_.rate, errors,
                                 sampleprocessing_, lasterror_);
    }

    // The rest of the file from the running handle, which has decoded frame chain_.nextFrame.
    bool FinishSequentially() {
        if (!Deliver(chain_.next)) return true;
        result_.sequentialTail = true;
        TMpgErrorCount errors;
        return ContinueMpgDecode(chain_.handle.get(), MPG123_OK, chain_.rate, errors, sampleprocessing_,
                                 lasterror_);
    }

    const TSharedFile& file_;
    const TPlan& plan_;
    const PcbSampleprocessing& sampleprocessing_;
    std::string& lasterror_;
    TMp3SegmentedResult& result_;
    TSegmentRun chain_;
    bool delivering_ = true;
};

}  // namespace

void ReleaseKeptMp3Buffers() { TSampleBufferStock::Release(); }

bool DecodeMp3Segmented(int fd, unsigned workers, const PcbSampleprocessing& sampleprocessing,
                        std::string& lasterror, TMp3SegmentedResult& result) {
    result = TMp3SegmentedResult();
    if (workers == 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    const TSharedFile file{fd, static_cast<int64_t>(st.st_size)};
    TPlan plan;
    try {
        if (!MakePlan(file, plan)) return false;
    } catch (...) {
        return false;  // no handle to be had: the sequential decode reports it
    }
    result.segments = static_cast<int64_t>(plan.count());
    TSegmentPool pool(file, plan, workers);
    TSegmentAssembler assembler(file, plan, sampleprocessing, lasterror, result);
    if (!assembler.Start(pool)) return false;
    result.ok = assembler.Run(pool);
    return true;
}

}  // namespace melvane
