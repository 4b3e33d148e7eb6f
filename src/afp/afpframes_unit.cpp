#include "afp/afpframes_unit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace melvane {

namespace {

int32_t MeanHalf(int64_t sum, int32_t samples) {
    return static_cast<int32_t>(
        RoundHalfEven(static_cast<double>(sum) / static_cast<double>(samples) / 2.0));
}

void StoreFrame(RAFPDecoderData& data, int32_t mp, int32_t zc) {
    const int32_t index = data.afpdatenindex;
    if (index <= kMaxFrames) {
        if (static_cast<std::size_t>(index) >= data.afpdaten.size()) {
            data.afpdaten.resize(data.afpdaten.size() + kFrameGrowth);
        }
        data.afpdaten[static_cast<std::size_t>(index)] = {mp, zc};
    }
    if (index < std::numeric_limits<int32_t>::max()) data.afpdatenindex = index + 1;
}

// Closes the frame in progress: its two values are stored and the running sums start again.
void CompleteFrame(RAFPDecoderData& data, RAFPDecoderTempData& temp) {
    const int32_t mp = MeanHalf(temp.spnorm, temp.samples);
    int32_t zc = MeanHalf(temp.spfilter, temp.samples);
    if (zc < 0) zc = kNegativeShareValue;
    StoreFrame(data, mp, zc);
    ResetDecoderData(data, temp, false);
}

// Limit of one sequence: twice the rounded mean over k frames.
int64_t NormLimit(int64_t sum, int32_t k) {
    return RoundHalfEven(static_cast<double>(sum) / static_cast<double>(k)) * 2;
}

int32_t Normalise(int32_t value, int64_t limit) {
    if (limit <= 0) return value;
    int64_t v;
    if (value > limit) {
        v = limit;
    } else {
        v = RoundHalfEven(static_cast<double>(value) / static_cast<double>(limit) * 127.0);
    }
    if (v > kMaxFrameValue) v = kMaxFrameValue;
    return static_cast<int32_t>(v);
}

bool IsQuiet(const RAFPDecoderDatapart& part) {
    return part.mp < kQuietLimit && part.zc < kQuietLimit;
}

// SmoothHalfEven for a filter value and a sample of the 16-bit range, written so that the
// chain from one value to the next is four simple operations.
inline int32_t SmoothStep(int32_t tpval, int32_t sample) {
    const int32_t sum = tpval + sample;
    const int32_t half = sum >> 1;
    return half + (half & (sum & 1));
}

inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

int64_t AbsSum(const int16_t* samples, std::size_t count) {
    int64_t sum = 0;
    for (std::size_t j = 0; j < count; ++j) sum += Abs(samples[j]);
    return sum;
}

// The filter over `count` samples from `t`, one value after the other; adds the absolute
// values to `absFilter` and returns the last.
int32_t FilterChain(const int16_t* samples, std::size_t count, int32_t t, int64_t& absFilter) {
    for (std::size_t j = 0; j < count; ++j) {
        t = SmoothStep(t, samples[j]);
        absFilter += Abs(t);
    }
    return t;
}

// ---- a long run as four chains side by side ----
//
// Each filter value depends on the one before, so one chain does about one sample per chain
// step of the processor. A long run is cut into four pieces filtered at once, one per lane of
// a vector. The pieces after the first need their start value, which is not known yet; but the
// filter step never lowers its output when its input value rises, so the true chain lies
// between the chains started from both ends of the 16-bit range, and from the sample where
// those two meet (about 20 samples in) it is their value. So each later piece is filtered from
// that sample on, and only the samples before it are filtered again, in order, once the piece
// before has ended. A piece whose bounds do not meet soon (a constant odd level keeps them one
// apart) is filtered in order in full.

// Runs shorter than this are filtered in one chain.
constexpr std::size_t kSplitRun = 1024;
// Samples of a piece within which its bounds must meet.
constexpr std::size_t kMeetWithin = 128;
constexpr std::size_t kLanes = 4;
// Steps summed in 32-bit lanes before they are added up: 2^15 absolute values below 2^15 each.
constexpr std::size_t kLaneBlock = std::size_t{1} << 15;

using TLanes = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));

// Where the chains from both ends of the 16-bit range meet in the first `count` samples.
struct TMeeting {
    bool met = false;
    std::size_t at = 0;  // the sample whose filter value is known
    int32_t value = 0;   // that value
};

TMeeting Meet(const int16_t* samples, std::size_t count) {
    int32_t low = std::numeric_limits<int16_t>::min();
    int32_t high = std::numeric_limits<int16_t>::max();
    for (std::size_t j = 0; j < count; ++j) {
        low = SmoothStep(low, samples[j]);
        high = SmoothStep(high, samples[j]);
        if (low == high) return {true, j, low};
    }
    return {};
}

// `steps` filter steps in every lane, lane k over the samples from `from[k]`, from the values
// in `t`; adds each lane's absolute values to `absLane[k]`.
void FilterLanes(const int16_t* const* from, std::size_t steps, TLanes& t, int64_t* absLane) {
    std::size_t i = 0;
    while (i < steps) {
        const std::size_t end = i + std::min(steps - i, kLaneBlock);
        TLanes acc = {0, 0, 0, 0};
        for (; i < end; ++i) {
            const TLanes x = {from[0][i], from[1][i], from[2][i], from[3][i]};
            const TLanes sum = t + x;
            const TLanes half = sum >> 1;
            t = half + (half & (sum & 1));
            const TLanes sign = t >> 31;
            acc += (t ^ sign) - sign;
        }
        for (std::size_t k = 0; k < kLanes; ++k) absLane[k] += acc[k];
    }
}

// The filter over a run of at least kSplitRun samples from `t`; adds the absolute filter
// values to `absFilter` and returns the last.
int32_t FilterPieces(const int16_t* samples, std::size_t count, int32_t t, int64_t& absFilter) {
    const std::size_t piece = count / kLanes;
    const int16_t* begin[kLanes];
    std::size_t length[kLanes];
    TMeeting meeting[kLanes];
    std::size_t offset[kLanes];  // where each lane starts in its piece
    TLanes value = {t, 0, 0, 0};
    int64_t absLane[kLanes] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < kLanes; ++k) {
        begin[k] = samples + k * piece;
        length[k] = k + 1 < kLanes ? piece : count - k * piece;
        offset[k] = 0;
        if (k == 0) continue;
        meeting[k] = Meet(begin[k], std::min(length[k], kMeetWithin));
        offset[k] = length[k];  // a piece whose bounds do not meet is filtered in order below
        if (meeting[k].met) {
            offset[k] = meeting[k].at + 1;
            value[k] = meeting[k].value;
            absLane[k] = Abs(meeting[k].value);
        }
    }
    std::size_t common = length[0];
    const int16_t* from[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
        common = std::min(common, length[k] - offset[k]);
        from[k] = begin[k] + offset[k];
    }
    FilterLanes(from, common, value, absLane);
    int32_t last[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
        last[k] =
            FilterChain(from[k] + common, length[k] - offset[k] - common, value[k], absLane[k]);
        absFilter += absLane[k];
    }
    // Each piece after the first: the samples its lane did not filter, from the end of the
    // piece before.
    t = last[0];
    for (std::size_t k = 1; k < kLanes; ++k) {
        if (meeting[k].met) {
            FilterChain(begin[k], meeting[k].at, t, absFilter);
            t = last[k];
        } else {
            t = FilterChain(begin[k], length[k], t, absFilter);
        }
    }
    return t;
}

// The smoothing filter over a run of samples of one frame, from the filter value `tpval` (of
// the 16-bit range); adds the samples' absolute values to `spnorm` and (absolute sample -
// absolute filter value) to `spfilter`.
void SmoothRun(const int16_t* samples, std::size_t count, int32_t& tpval, int64_t& spnorm,
               int64_t& spfilter) {
    const int64_t absSamples = AbsSum(samples, count);
    int64_t absFilter = 0;
    tpval = count < kSplitRun ? FilterChain(samples, count, tpval, absFilter)
                              : FilterPieces(samples, count, tpval, absFilter);
    spnorm += absSamples;
    spfilter += absSamples - absFilter;
}

}  // namespace

int64_t RoundHalfEven(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    const double lower = std::floor(x);
    const double fraction = x - lower;  // exact for every finite double
    int64_t result = static_cast<int64_t>(lower);
    if (fraction > 0.5 || (fraction == 0.5 && (result & 1) != 0)) ++result;
    return result;
}

void ResetDecoderData(RAFPDecoderData& data, RAFPDecoderTempData& temp, bool full) {
    if (full) {
        temp = RAFPDecoderTempData();
        data.afpdatenindex = 0;
        data.afpdaten.clear();
    }
    temp.samples = 0;
    temp.spnorm = 0;
    temp.spfilter = 0;
}

void ProcessSample(RAFPDecoderData& data, RAFPDecoderTempData& temp, int16_t sample,
                   int32_t samplespersec) {
    if (temp.samplestate == 0) {
        if (sample < kAudibleThreshold) return;
        temp.samplestate = 1;
    }
    ++temp.samples;
    temp.tpval = temp.tpval == kNoSmoothedSample ? sample : SmoothHalfEven(temp.tpval, sample);
    const int32_t a = sample < 0 ? -sample : sample;
    temp.spnorm += a;
    temp.spfilter += a - (temp.tpval < 0 ? -static_cast<int64_t>(temp.tpval) : temp.tpval);
    if (temp.samples < samplespersec / 4) return;
    CompleteFrame(data, temp);
}

bool ProcessSamples(RAFPDecoderData& data, RAFPDecoderTempData& temp, const int16_t* samples,
                    std::size_t count, int32_t samplespersec) {
    std::size_t i = 0;
    if (temp.samplestate == 0) {
        while (i < count && samples[i] < kAudibleThreshold) ++i;
        if (i == count) return !FramesComplete(data);
        temp.samplestate = 1;
    }
    if (i < count && temp.tpval == kNoSmoothedSample) {
        // The filter starts from the first audible sample itself.
        temp.tpval = samples[i];
        ++temp.samples;
        temp.spnorm += samples[i];  // audible, so positive
        if (temp.samples >= FrameLength(samplespersec)) CompleteFrame(data, temp);
        ++i;
    }
    const int32_t frameLength = FrameLength(samplespersec);
    while (i < count) {
        // Run to the end of the frame in progress or of the block, whichever comes first.
        const std::size_t room = static_cast<std::size_t>(frameLength - temp.samples);
        const std::size_t run = count - i < room ? count - i : room;
        SmoothRun(samples + i, run, temp.tpval, temp.spnorm, temp.spfilter);
        temp.samples += static_cast<int32_t>(run);
        i += run;
        if (temp.samples >= frameLength) CompleteFrame(data, temp);
    }
    return !FramesComplete(data);
}

void FinishDecoderData(RAFPDecoderData& data) {
    int32_t k = data.afpdatenindex;
    if (k < kMinFrames) {
        data.afpdaten.clear();
        data.afpdatenindex = 0;
        return;
    }
    const bool cut = k > kMaxFrames;
    if (cut) k = kMaxFrames;
    // Entry k is an extra entry: zero, or the first frame beyond the 20 minutes when cut.
    data.afpdaten.resize(static_cast<std::size_t>(k) + 1);
    if (!cut) data.afpdaten[static_cast<std::size_t>(k)] = RAFPDecoderDatapart();

    int64_t summp = 0;
    int64_t sumzc = 0;
    for (const auto& part : data.afpdaten) {
        summp += part.mp;
        sumzc += part.zc;
    }
    const int64_t limitmp = NormLimit(summp, k);
    const int64_t limitzc = NormLimit(sumzc, k);
    for (auto& part : data.afpdaten) {
        part.mp = Normalise(part.mp, limitmp);
        part.zc = Normalise(part.zc, limitzc);
    }

    // Trailing quiet trim; index 0 is never examined, so one frame always stays.
    int32_t a = k;
    for (int32_t i = k; i >= 1 && IsQuiet(data.afpdaten[static_cast<std::size_t>(i)]); --i) a = i;
    if (a < k) {
        k = a;
        data.afpdaten.resize(static_cast<std::size_t>(a) + 1);
    }
    data.afpdatenindex = k;
}

bool CopyFingerprint(const RAFPDecoderData& data, RAFP& afp) {
    const auto length = static_cast<int64_t>(data.afpdaten.size());
    if (length - 2 * kEdgeFrames < kMinFrames) return false;
    const int64_t k = length - 1;
    const auto count = static_cast<std::size_t>(k - 2 * kEdgeFrames);
    std::vector<uint8_t> p1(count);
    std::vector<uint8_t> p2(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& part = data.afpdaten[kEdgeFrames + i];
        p1[i] = static_cast<uint8_t>(part.mp & 0xFF);
        p2[i] = static_cast<uint8_t>(part.zc & 0xFF);
    }
    afp.p1 = RAFPValArray(std::move(p1));
    afp.p2 = RAFPValArray(std::move(p2));
    return true;
}

}  // namespace melvane
