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

// The smoothing filter over a run of samples of one frame, from the filter value `tpval` (of
// the 16-bit range); adds the samples' absolute values to `spnorm` and (absolute sample -
// absolute filter value) to `spfilter`.
void SmoothRun(const int16_t* samples, std::size_t count, int32_t& tpval, int64_t& spnorm,
               int64_t& spfilter) {
    TSmoothSums sums;
    tpval = SmoothFilterRun(samples, count, tpval, sums);
    spnorm += sums.samples;
    spfilter += sums.samples - sums.filter;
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
