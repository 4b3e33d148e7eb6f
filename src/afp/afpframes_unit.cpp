#include "afp/afpframes_unit.h"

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

// Runs shorter than this are filtered in one chain.
constexpr std::size_t kSplitRun = 256;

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

// The smoothing filter over a run of samples of one frame, from the filter value `tpval` (of
// the 16-bit range); adds the samples' absolute values to `spnorm` and (absolute sample -
// absolute filter value) to `spfilter`. Each filter value depends on the one before, so one
// chain does about one sample per chain step of the processor. A long run is done as two
// halves side by side: the second half is filtered from both ends of the 16-bit range at
// once. The filter step never lowers its output when its input value rises, so the true chain
// lies between those two, and from the sample where they meet (about 20 samples in) it is
// their value. Only the samples before that point are filtered again from where the first
// half ended. Where the bounds never meet (a constant odd level keeps them one apart), the
// second half is filtered after the first.
void SmoothRun(const int16_t* samples, std::size_t count, int32_t& tpval, int64_t& spnorm, int64_t& spfilter) {
    const int64_t absSamples = AbsSum(samples, count);
    int64_t absFilter = 0;
    int32_t t = tpval;
    if (count < kSplitRun) {
        t = FilterChain(samples, count, t, absFilter);
    } else {
        const std::size_t first = count / 2;
        const std::size_t second = count - first;  // first or first + 1
        const int16_t* later = samples + first;
        int32_t low = std::numeric_limits<int16_t>::min();
        int32_t high = std::numeric_limits<int16_t>::max();
        std::size_t j = 0;
        while (j < first && low != high) {
            t = SmoothStep(t, samples[j]);
            absFilter += Abs(t);
            low = SmoothStep(low, later[j]);
            high = SmoothStep(high, later[j]);
            ++j;
        }
        if (low != high) {
            t = FilterChain(later, second, t, absFilter);
        } else {
            const std::size_t met = j - 1;  // `low` is the true value of later[met]
            int64_t absLater = Abs(low);
            for (; j < first; ++j) {
                t = SmoothStep(t, samples[j]);
                absFilter += Abs(t);
                low = SmoothStep(low, later[j]);
                absLater += Abs(low);
            }
            for (; j < second; ++j) {
                low = SmoothStep(low, later[j]);
                absLater += Abs(low);
            }
            FilterChain(later, met, t, absFilter);
            absFilter += absLater;
            t = low;
        }
    }
    tpval = t;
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
