#pragma once
// The signal path of the audio fingerprint: samples of the first channel are condensed into one
// pair of values per quarter second (mean level and share of fast change), the pairs are
// normalised over the whole piece, the quiet end is trimmed, and the middle becomes the
// fingerprint. Small pure functions on plain data, so that every arithmetic step can be tested
// on its own; the fingerprint is a bit-exact contract with stored fingerprints.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "afp/afpconst_unit.h"
#include "afp/afpsmooth_unit.h"

namespace melvane {

// Values of one frame (a quarter second).
struct RAFPDecoderDatapart {
    int32_t mp = 0;  // half the mean absolute sample value; after normalisation 0..127
    int32_t zc = 0;  // half the mean of (|sample| - |smoothed|); after normalisation 0..127
};

struct RAFPDecoderData {
    // Frame values; its length is a capacity, larger than the number of frames.
    std::vector<RAFPDecoderDatapart> afpdaten;
    // Number of completed frames (index of the next frame to write).
    int32_t afpdatenindex = 0;
};

// Marks "no sample smoothed yet" in RAFPDecoderTempData::tpval.
inline constexpr int32_t kNoSmoothedSample = std::numeric_limits<int32_t>::max();

struct RAFPDecoderTempData {
    int32_t samples = 0;      // samples counted into the frame in progress
    int32_t samplestate = 0;  // 0 while leading silence is skipped, 1 after the first audible one
    int64_t spnorm = 0;       // sum of |sample| of the frame in progress
    int64_t spfilter = 0;     // sum of (|sample| - |smoothed|) of the frame in progress
    int32_t tpval = kNoSmoothedSample;  // low-pass filter state
};

// Leading samples below this value (every negative one included) are silence.
inline constexpr int32_t kAudibleThreshold = 25;
// Only the first 20 minutes count: frame kMaxFrames is the last one that can change a fingerprint,
// later ones are counted but not kept.
inline constexpr int32_t kMaxFrames = 4800;
// Fewer completed frames than this (15 seconds) give no fingerprint at all.
inline constexpr int32_t kMinFrames = 60;
// Frames dropped at each end of the fingerprint (two seconds).
inline constexpr int32_t kEdgeFrames = 8;
// The frame array grows in steps of this many frames.
inline constexpr int32_t kFrameGrowth = 100;
// A frame value is quiet below this (so 6 and less) for the trailing trim.
inline constexpr double kQuietLimit = 6.35;
// Value given to a frame whose fast-change mean came out negative.
inline constexpr int32_t kNegativeShareValue = 127;
inline constexpr int32_t kMaxFrameValue = 127;

// Rounds to the nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2),
// whatever the floating-point rounding mode. NaN gives 0; values beyond int64 saturate.
int64_t RoundHalfEven(double x);

// Samples per frame: a quarter second (samplespersec div 4, toward zero), at least one.
inline int32_t FrameLength(int32_t samplespersec) {
    const int32_t quarter = samplespersec / 4;
    return quarter < 1 ? 1 : quarter;
}

// full: everything back to the start, frames emptied. Otherwise only the running sums of the
// frame in progress (samplestate and tpval carry over from frame to frame).
void ResetDecoderData(RAFPDecoderData& data, RAFPDecoderTempData& temp, bool full);

// Counts one sample into the frame in progress; completes the frame after a quarter second.
void ProcessSample(RAFPDecoderData& data, RAFPDecoderTempData& temp, int16_t sample,
                   int32_t samplespersec);

// The same as ProcessSample for each of `count` samples in order. Returns false once the frames
// that can still change the fingerprint are all complete (further samples make no difference).
bool ProcessSamples(RAFPDecoderData& data, RAFPDecoderTempData& temp, const int16_t* samples,
                    std::size_t count, int32_t samplespersec);

// True once frame kMaxFrames is complete: later samples cannot change the fingerprint.
inline bool FramesComplete(const RAFPDecoderData& data) {
    return data.afpdatenindex > kMaxFrames;
}

// Normalises the collected frames over the piece and trims the quiet end. Afterwards
// afpdaten holds exactly the frames that count (k + 1 entries, the extra entry included) and
// afpdatenindex is k; fewer than kMinFrames frames leave it empty with k = 0.
void FinishDecoderData(RAFPDecoderData& data);

// Copies the middle of the finished frames into afp (p1 from mp, p2 from zc, the low 8 bits of
// each). False, with afp untouched, when fewer than 75 entries remain.
bool CopyFingerprint(const RAFPDecoderData& data, RAFP& afp);

}  // namespace melvane
