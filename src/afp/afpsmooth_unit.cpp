#include "afp/afpsmooth_unit.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace melvane {

namespace {

inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// The filter one value after the other.
int32_t FilterChain(const int16_t* samples, std::size_t count, int32_t t, TSmoothSums& sums) {
    for (std::size_t j = 0; j < count; ++j) {
        t = SmoothHalfEven(t, samples[j]);
        sums.samples += Abs(samples[j]);
        sums.filter += Abs(t);
    }
    return t;
}

#if defined(__SSE2__)

// ---- a long run as pieces side by side, one per 16-bit lane ----
//
// Each filter value depends on the one before, so one chain does about one sample per chain
// step of the processor. A long run is cut into equal pieces, one per lane, all filtered at
// once. A piece after the first needs its start value, which is not known until the piece
// before has ended; but the filter step never lowers its output when its input value rises,
// so the true chain lies between the chains started from both ends of the 16-bit range, and
// from the step where those two meet (about 20 samples in) it is their value. So:
//   1. both bounds run over the first blocks of every piece until they have met in all lanes
//      (the first piece starts from its known value; a run whose bounds do not meet soon, as
//      at a constant odd level, is filtered as one chain);
//   2. from there on every lane is exact, and runs to the end of its piece;
//   3. the first blocks are filtered again, each lane from the end value of the piece before,
//      now known, and only now their absolute values are summed;
//   (the samples' own absolute values are summed on the way, each sample once)
//   4. the few samples after the last whole piece follow as one chain.
//
// Filter values stay within the 16-bit range (a mean of two such values). In the lanes they are
// kept shifted by 0x8000 into the unsigned range, where the rounded-up mean of two values is one
// instruction (pavgw): when the two values' sum is odd, the mean to the even neighbour is that
// result with its lowest bit cleared, when it is even the result is exact.

constexpr std::size_t kLanesPerVector = 8;
// Steps of a block: a block's samples are loaded as 8 x 8 values per vector and transposed.
constexpr std::size_t kBlockSteps = 8;
// Steps within which the bounds of every piece must meet.
constexpr std::size_t kMeetWithin = 128;
// Steps whose absolute values are summed in 32-bit lanes before they are added up: a lane
// takes two filter values up to 2^15 a step, and two samples of each of R vectors.
constexpr std::size_t kSumSteps = std::size_t{1} << 12;

// Runs of at least this many samples are cut into 8 pieces, from the second size on into 16.
constexpr std::size_t kEightPieces = 512;
constexpr std::size_t kSixteenPieces = 4096;

inline __m128i Ones() { return _mm_set1_epi16(1); }
inline __m128i Bias() { return _mm_set1_epi16(static_cast<int16_t>(0x8000)); }

// One filter step in every lane of a vector (both shifted).
inline __m128i Step(__m128i t, __m128i x) {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(t, x), Ones());
    return _mm_andnot_si128(odd, _mm_avg_epu16(t, x));
}

// Adds the absolute values of the lanes of `v` to `sum`, in pairs.
inline __m128i AddAbs(__m128i sum, __m128i v) {
    const __m128i sign = _mm_or_si128(_mm_srai_epi16(v, 15), Ones());  // -1 or 1
    return _mm_add_epi32(sum, _mm_madd_epi16(v, sign));
}

int64_t SumLanes32(__m128i v) {
    alignas(16) int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
    return int64_t{lane[0]} + lane[1] + lane[2] + lane[3];
}

uint16_t Lane(__m128i v, int k) {
    alignas(16) uint16_t lane[kLanesPerVector];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
    return lane[k];
}

// The filter over R * 8 pieces of `piece` samples (a multiple of kBlockSteps) from `samples`.
template <int R>
class TLaneFilter {
public:
    static constexpr std::size_t kLanes = R * kLanesPerVector;

    TLaneFilter(const int16_t* samples, std::size_t piece) : samples_(samples), piece_(piece) {}

    // False, with nothing summed, when the bounds of some piece do not meet soon enough.
    bool Run(int32_t t, TSmoothSums& sums, int32_t& last) {
        __m128i low[R], high[R];
        for (int r = 0; r < R; ++r) {
            low[r] = _mm_setzero_si128();                        // -32768, shifted
            high[r] = _mm_set1_epi16(static_cast<int16_t>(-1));  // 32767, shifted
        }
        const auto first = static_cast<uint16_t>(t ^ 0x8000);
        low[0] = _mm_insert_epi16(low[0], first, 0);
        high[0] = _mm_insert_epi16(high[0], first, 0);
        const std::size_t limit = std::min(piece_, kMeetWithin);
        std::size_t met = 0;  // steps after which every lane is exact
        while (!Met(low, high)) {
            if (met == limit) return false;
            __m128i x[kBlockSteps][R];
            Load(met, x, nullptr);
            for (std::size_t j = 0; j < kBlockSteps; ++j) {
                for (int r = 0; r < R; ++r) {
                    low[r] = Step(low[r], x[j][r]);
                    high[r] = Step(high[r], x[j][r]);
                }
            }
            met += kBlockSteps;
        }
        __m128i end[R];
        std::copy_n(low, R, end);
        Filter(met, piece_, end, sums);
        // Each piece's first steps from the end of the piece before.
        __m128i start[R];
        for (int r = 0; r < R; ++r) {
            const uint16_t before = r == 0 ? first : Lane(end[r - 1], kLanesPerVector - 1);
            start[r] = _mm_insert_epi16(_mm_slli_si128(end[r], 2), before, 0);
        }
        Filter(0, met, start, sums);
        last = static_cast<int16_t>(Lane(end[R - 1], kLanesPerVector - 1) ^ 0x8000);
        return true;
    }

private:
    static bool Met(const __m128i* low, const __m128i* high) {
        for (int r = 0; r < R; ++r) {
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(low[r], high[r])) != 0xFFFF) return false;
        }
        return true;
    }

    // Steps [from, to) of every piece from the values in `t`, which end as the values after
    // them; adds the absolute values of the samples and of the filter values to `sums`.
    void Filter(std::size_t from, std::size_t to, __m128i* t, TSmoothSums& sums) const {
        while (from < to) {
            const std::size_t stop = std::min(to, from + kSumSteps);
            __m128i sum[R];
            __m128i sampleSum = _mm_setzero_si128();
            for (int r = 0; r < R; ++r) sum[r] = _mm_setzero_si128();
            for (; from < stop; from += kBlockSteps) {
                __m128i x[kBlockSteps][R];
                Load(from, x, &sampleSum);
                for (std::size_t j = 0; j < kBlockSteps; ++j) {
                    for (int r = 0; r < R; ++r) {
                        t[r] = Step(t[r], x[j][r]);
                        sum[r] = AddAbs(sum[r], _mm_xor_si128(t[r], Bias()));
                    }
                }
            }
            for (int r = 0; r < R; ++r) sums.filter += SumLanes32(sum[r]);
            sums.samples += SumLanes32(sampleSum);
        }
    }

    // x[j][r] lane k: sample `at + j` of piece r * 8 + k, shifted; the samples' absolute
    // values are added to `sampleSum` unless it is null.
    void Load(std::size_t at, __m128i (&x)[kBlockSteps][R], __m128i* sampleSum) const {
        for (int r = 0; r < R; ++r) {
            __m128i row[kLanesPerVector];
            for (std::size_t k = 0; k < kLanesPerVector; ++k) {
                const int16_t* p =
                    samples_ + (static_cast<std::size_t>(r) * kLanesPerVector + k) * piece_ + at;
                row[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                if (sampleSum != nullptr) *sampleSum = AddAbs(*sampleSum, row[k]);
                row[k] = _mm_xor_si128(row[k], Bias());
            }
            Transpose(row);
            for (std::size_t j = 0; j < kBlockSteps; ++j) x[j][r] = row[j];
        }
    }

    // 8 x 8 values: row k, value j becomes row j, value k.
    static void Transpose(__m128i (&m)[kLanesPerVector]) {
        const __m128i a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
        const __m128i a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
        const __m128i a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
        const __m128i a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        m[0] = _mm_unpacklo_epi64(b0, b4);
        m[1] = _mm_unpackhi_epi64(b0, b4);
        m[2] = _mm_unpacklo_epi64(b1, b5);
        m[3] = _mm_unpackhi_epi64(b1, b5);
        m[4] = _mm_unpacklo_epi64(b2, b6);
        m[5] = _mm_unpackhi_epi64(b2, b6);
        m[6] = _mm_unpacklo_epi64(b3, b7);
        m[7] = _mm_unpackhi_epi64(b3, b7);
    }

    const int16_t* samples_;
    std::size_t piece_;
};

// The lanes over the whole pieces, the rest as a chain; false when the bounds did not meet.
template <int R>
bool FilterInLanes(const int16_t* samples, std::size_t count, int32_t& t, TSmoothSums& sums) {
    constexpr std::size_t kLanes = TLaneFilter<R>::kLanes;
    const std::size_t piece = count / kLanes / kBlockSteps * kBlockSteps;
    TSmoothSums lanes;
    int32_t last = 0;
    if (!TLaneFilter<R>(samples, piece).Run(t, lanes, last)) return false;
    const std::size_t done = kLanes * piece;
    t = FilterChain(samples + done, count - done, last, lanes);
    sums.samples += lanes.samples;
    sums.filter += lanes.filter;
    return true;
}

#endif

}  // namespace

int32_t SmoothFilterRun(const int16_t* samples, std::size_t count, int32_t t, TSmoothSums& sums) {
#if defined(__SSE2__)
    if (count >= kSixteenPieces && FilterInLanes<2>(samples, count, t, sums)) return t;
    if (count >= kEightPieces && count < kSixteenPieces &&
        FilterInLanes<1>(samples, count, t, sums))
        return t;
#endif
    return FilterChain(samples, count, t, sums);
}

}  // namespace melvane
