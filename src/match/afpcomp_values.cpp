// The value-level work of the comparison table: quick versions, plausibility, and the
// comparison of two fingerprints. Compiled for vectorisation (see the CMakeLists).
#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"

namespace melvane {

using namespace afpcomp_detail;

namespace {

// Reduces fingerprint sequences to short averaged versions, packs these into blocks, and measures
// how closely two fingerprints agree. Block building turns p1 and p2 into quick values behind a
// small length header, and a separate span test decides whether both sequences vary enough to be
// plausible. CompareSequences slides the shorter pair along the longer one, counting positions
// within a tolerance and keeping the best percentage and offset for p1 and p2 separately. The
// inner loops have a portable form and an AVX-512 form, chosen at run time by a processor check
// that is made once and remembered.
constexpr std::size_t kQuickGroup = 21;        // values averaged into one quick value
constexpr std::size_t kQuickStride = 22;       // the value after each group is skipped
constexpr int32_t kPlausibleSpan = 20;
// The share of the longer sequence that the shorter one must cover: 70 percent when offsets are
// tried, 90 percent when both are compared from their start. LengthsComparable applies both.
constexpr double kCoverWithShift = 0.7;
constexpr double kCoverWithoutShift = 0.9;

}  // namespace

namespace afpcomp_detail {

namespace {

// Returns max minus min, or -1 for an empty sequence so that it fails any threshold from 0 up.
// Once the span reaches `enough` the search stops, so a result at or above `enough` may be smaller
// than the true span. Callers may only test it against `enough`, not use it as the exact spread.
int32_t ValueSpanNarrow(const uint8_t* values, std::size_t length, int32_t enough) {
    if (length == 0) return -1;
    constexpr std::size_t kStep = 64;  // values between checks for an early end
    uint8_t lo = 255, hi = 0;
    for (std::size_t from = 0; from < length; from += kStep) {
        const std::size_t to = std::min(length, from + kStep);
        for (std::size_t i = from; i < to; ++i) {
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
        }
        // Testing once per 64 values instead of per value keeps the inner loop free of branches,
        // so it can be vectorised.
        if (static_cast<int32_t>(hi) - static_cast<int32_t>(lo) >= enough) break;
    }
    return static_cast<int32_t>(hi) - static_cast<int32_t>(lo);
}

uint32_t GroupSum(const uint8_t* group) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < kQuickGroup; ++i) sum += group[i];
    return sum;
}

#if defined(__SSE2__)
// The same with two byte-sum instructions; reads 24 bytes from `group`.
uint32_t GroupSumWide(const uint8_t* group) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    uint64_t tail;
    std::memcpy(&tail, group + 16, 8);
    // Eight bytes were loaded but the group has only five values left after the first 16. The mask
    // keeps the low 40 bits, so the skipped value and the start of the next group stay out of the
    // sum.
    tail &= (uint64_t{1} << (8 * (kQuickGroup - 16))) - 1;
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(head, zero),
                                       _mm_sad_epu8(_mm_cvtsi64_si128(static_cast<long long>(tail)), zero));
    // The byte-sum instruction leaves one partial sum in each 64-bit half, so the two halves are
    // added for the total.
    return static_cast<uint32_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

}  // namespace

namespace {

// Quick values of the complete groups below `groups`, one group at a time.
void QuickGroupsNarrow(const uint8_t* values, std::size_t length, std::size_t groups, uint8_t* out) {
    for (std::size_t k = 0; k < groups; ++k) {
        const uint8_t* group = values + kQuickStride * k;
#if defined(__SSE2__)
        // The wide sum reads 24 bytes although a group has 21, so it is used only where those
        // three extra bytes still lie inside the sequence. With length 43, group 1 starts at 22
        // and would need 46 bytes, so it takes the plain loop.
        const uint32_t sum = kQuickStride * k + 24 <= length ? GroupSumWide(group) : GroupSum(group);
#else
        const uint32_t sum = GroupSum(group);
#endif
        // Rounded mean; a sum of 21 integers never lies exactly halfway.
        out[k] = static_cast<uint8_t>((2 * sum + kQuickGroup) / (2 * kQuickGroup));
    }
}

#if defined(__x86_64__)
#define MELVANE_QUICK_WIDE 1
#define MELVANE_TARGET_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Eight groups (176 values) per step. Two byte permutations over a 128-byte window put the
// first 16 values of four groups into 16-byte lanes and their last 5 values into the same
// lanes of a second vector; values are at most 127, so the two add up bytewise without
// overflow, and one sum of absolute differences against zero gives each group as two 64-bit
// halves. The halves of both sets of four are added in group order.
constexpr std::size_t kWideGroups = 8;
// Four groups span 88 values, more than one 64-byte register holds but less than the 128 bytes
// that a two-register permutation can address.
constexpr std::size_t kSetGroups = 4;
constexpr std::size_t kSetSpan = kSetGroups * kQuickStride;  // 88 values
constexpr std::size_t kLaneHead = 16;
constexpr uint8_t kUnused = 0x80;  // index bit 7 set: not a value (masked to zero)

// Byte positions within the 128-byte window, one 16-byte lane per group: `head` picks values 0 to
// 15 of the group, `tail` picks values 16 to 20.
struct SetIndexes {
    std::array<uint8_t, 64> head{};
    std::array<uint8_t, 64> tail{};
};
constexpr SetIndexes MakeSetIndexes() {
    SetIndexes x{};
    for (std::size_t g = 0; g < kSetGroups; ++g)
        for (std::size_t b = 0; b < 16; ++b) {
            // For group 1, head bytes 16 to 31 get the indexes 22 to 37 and tail bytes 16 to 20
            // get 38 to 42. The largest index of all is 86, in group 3, so each one fits in the
            // seven bits the permutation looks at.
            x.head[16 * g + b] = static_cast<uint8_t>(kQuickStride * g + b);
            x.tail[16 * g + b] = b < kQuickGroup - kLaneHead
                                     ? static_cast<uint8_t>(kQuickStride * g + kLaneHead + b)
                                     : kUnused;
        }
    return x;
}
constexpr SetIndexes kSetIndexes = MakeSetIndexes();

// The permutation ignores index bit 7, so an unused entry would still fetch a byte. This mask has
// a bit for each real index and lets the permutation zero the rest.
constexpr __mmask64 IndexMask(const std::array<uint8_t, 64>& index) {
    __mmask64 m = 0;
    for (std::size_t i = 0; i < 64; ++i)
        if (!(index[i] & kUnused)) m |= __mmask64{1} << i;
    return m;
}
constexpr __mmask64 kTailMask = IndexMask(kSetIndexes.tail);

// floor(x / 42) as (x * 24967) >> 20, exact for every x up to 2 * 21 * 127 + 21.
constexpr uint32_t kDivMul = 24967;
constexpr int kDivShift = 20;
// The largest dividend is 5355, and 5355 * 24967 = 133698285, so the product fits in 32 bits.
static_assert((2 * kQuickGroup * 127 + kQuickGroup) * kDivMul < (uint64_t{1} << 32));

// Loads up to 64 values from `from` and fills the rest with zeros. Masked-out bytes are not
// accessed, so the end of the sequence may lie anywhere in the register or before it. The full
// mask is a case of its own because shifting a 64-bit value by 64 is undefined.
MELVANE_TARGET_WIDE inline __m512i LoadValues(const uint8_t* values, std::size_t from,
                                              std::size_t length) {
    if (from >= length) return _mm512_setzero_si512();
    const std::size_t n = length - from;
    const __mmask64 m = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    return _mm512_maskz_loadu_epi8(m, values + from);
}

// Sums of the four groups that start at `from`, as 64-bit halves (two per group).
MELVANE_TARGET_WIDE inline __m512i SetHalves(const uint8_t* values, std::size_t from,
                                             std::size_t length) {
    const __m512i lo = LoadValues(values, from, length);
    const __m512i hi = LoadValues(values, from + 64, length);
    const __m512i head = _mm512_loadu_si512(kSetIndexes.head.data());
    const __m512i tail = _mm512_loadu_si512(kSetIndexes.tail.data());
    const __m512i bytes = _mm512_add_epi8(_mm512_permutex2var_epi8(lo, head, hi),
                                          _mm512_maskz_permutex2var_epi8(kTailMask, lo, tail, hi));
    return _mm512_sad_epu8(bytes, _mm512_setzero_si512());
}

MELVANE_TARGET_WIDE void QuickGroupsWide(const uint8_t* values, std::size_t length,
                                         std::size_t groups, uint8_t* out) {
    // Each group occupies two neighbouring 64-bit halves, so the even lanes hold the first halves
    // and the odd lanes the second. Indexes 0 to 7 select from `a` and 8 to 15 from `b`, and the
    // arguments run from the highest lane down, so lane 0 ends up with group k.
    const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    const __m512i round = _mm512_set1_epi64(kQuickGroup);
    const __m512i mul = _mm512_set1_epi64(kDivMul);
    for (std::size_t k = 0; k < groups; k += kWideGroups) {
        const std::size_t from = kQuickStride * k;
        const __m512i a = SetHalves(values, from, length);
        const __m512i b = SetHalves(values, from + kSetSpan, length);
        const __m512i sums = _mm512_add_epi64(_mm512_permutex2var_epi64(a, even, b),
                                              _mm512_permutex2var_epi64(a, odd, b));
        // Computes 2 * sum + 21, the same dividend as in the narrow version, so both round alike.
        // A sum of 32 gives 85 and the quick value 2, while 31 gives 83 and the value 1.
        const __m512i twice = _mm512_add_epi64(_mm512_add_epi64(sums, sums), round);
        // Zero-masking forms with a full mask: the plain instructions, without the compiler's
        // false uninitialised-value warning.
        constexpr __mmask8 kAll = 0xFF;
        const __m512i means = _mm512_maskz_srli_epi64(kAll, _mm512_maskz_mul_epu32(kAll, twice, mul), kDivShift);
        // The last step may have fewer than eight groups. With 11 groups the second step has n = 3
        // and mask 7, so three bytes are written and nothing beyond the caller's range is touched.
        const std::size_t n = std::min(kWideGroups, groups - k);
        _mm512_mask_cvtepi64_storeu_epi8(out + k, static_cast<__mmask8>((1u << n) - 1), means);
    }
}

// Folds the vector onto itself, halving the width each time from 64 bytes to one. After the last
// fold the lowest byte holds the minimum of all 64.
MELVANE_TARGET_WIDE uint8_t SmallestByte(__m512i v) {
    // The zero-masking extracts with a full mask are the plain instructions, without the
    // compiler's false uninitialised-value warning of the plain intrinsics.
    const __m256i a = _mm256_min_epu8(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0), _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
    __m128i b = _mm_min_epu8(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    b = _mm_min_epu8(b, _mm_srli_si128(b, 8));
    b = _mm_min_epu8(b, _mm_srli_si128(b, 4));
    b = _mm_min_epu8(b, _mm_srli_si128(b, 2));
    b = _mm_min_epu8(b, _mm_srli_si128(b, 1));
    return static_cast<uint8_t>(_mm_cvtsi128_si32(b));
}

// max(v) = 255 - min(255 - v).
MELVANE_TARGET_WIDE uint8_t LargestByte(__m512i v) {
    return static_cast<uint8_t>(~SmallestByte(_mm512_xor_si512(v, _mm512_set1_epi8(static_cast<char>(0xFF)))));
}

MELVANE_TARGET_WIDE int32_t SpanOf(__m512i lo, __m512i hi) {
    return static_cast<int32_t>(LargestByte(hi)) - static_cast<int32_t>(SmallestByte(lo));
}

// Has the contract of ValueSpanNarrow: -1 when empty, and a possibly partial span once `enough` is
// reached. The checks fall at other positions, so the two may return different numbers, but they
// agree on whether the span reaches `enough`.
MELVANE_TARGET_WIDE int32_t ValueSpanWide(const uint8_t* values, std::size_t length, int32_t enough) {
    if (length == 0) return -1;
    __m512i lo = _mm512_set1_epi8(static_cast<char>(0xFF));
    __m512i hi = _mm512_setzero_si512();
    // Checked after the first 64 values and then every 256: a span that is large enough
    // shows early in most sequences.
    std::size_t i = 0;
    std::size_t nextCheck = 64;
    // `i` never passes `length`, so the unsigned subtraction cannot wrap. Checks happen after 64,
    // 320, 576 values and so on, because folding both registers costs more than the min and max of
    // a block.
    for (; length - i >= 64; i += 64) {
        const __m512i v = _mm512_loadu_si512(values + i);
        lo = _mm512_min_epu8(lo, v);
        hi = _mm512_max_epu8(hi, v);
        if (i + 64 == nextCheck) {
            if (SpanOf(lo, hi) >= enough) return SpanOf(lo, hi);
            nextCheck += 256;
        }
    }
    if (i < length) {
        const __mmask64 m = (__mmask64{1} << (length - i)) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(m, values + i);
        // The bytes past the end were loaded as zeros. Without the mask they would pull the
        // minimum down to 0 and make a flat sequence look widely spread.
        lo = _mm512_mask_min_epu8(lo, m, lo, v);
        hi = _mm512_mask_max_epu8(hi, m, hi, v);
    }
    return SpanOf(lo, hi);
}

MELVANE_TARGET_WIDE uint32_t CountWithinWide(const uint8_t* a, const uint8_t* b, std::size_t n, uint32_t tolerance) {
    const __m512i tol = _mm512_set1_epi8(static_cast<char>(std::min<uint32_t>(tolerance, 255)));
    uint32_t count = 0;
    std::size_t j = 0;
    for (; j + 64 <= n; j += 64) {
        const __m512i x = _mm512_loadu_si512(a + j);
        const __m512i y = _mm512_loadu_si512(b + j);
        // Unsigned bytes have no absolute difference instruction here. Larger minus smaller gives
        // it without wrapping: 5 and 250 yield 245.
        const __m512i diff = _mm512_sub_epi8(_mm512_max_epu8(x, y), _mm512_min_epu8(x, y));
        count += static_cast<uint32_t>(__builtin_popcountll(_mm512_cmple_epu8_mask(diff, tol)));
    }
    if (j < n) {
        const __mmask64 m = (__mmask64{1} << (n - j)) - 1;
        const __m512i x = _mm512_maskz_loadu_epi8(m, a + j);
        const __m512i y = _mm512_maskz_loadu_epi8(m, b + j);
        const __m512i diff = _mm512_sub_epi8(_mm512_max_epu8(x, y), _mm512_min_epu8(x, y));
        // The comparison must be masked as well: past the end both inputs are zero, so their
        // difference of 0 would count as agreement. With n = 70 the last block has 6 real
        // positions and would otherwise gain 58 false ones.
        count += static_cast<uint32_t>(__builtin_popcountll(_mm512_mask_cmple_epu8_mask(m, diff, tol)));
    }
    return count;
}

// Tests the same three instruction sets that the wide functions are compiled for. If the two lists
// drift apart, a processor without one of them would stop on an illegal instruction.
bool DetectWide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}
#else
bool DetectWide() { return false; }
#endif

// Number of groups that complete within `length` values, at most `quick`.
std::size_t CompleteGroups(std::size_t length, std::size_t quick) {
    // The skipped value after the last group need not exist: 43 values hold two groups, 0 to 20
    // and 22 to 42, while 42 values hold just one. The length test comes first because the
    // unsigned subtraction would wrap for short sequences.
    const std::size_t complete = length >= kQuickGroup ? (length - kQuickGroup) / kQuickStride + 1 : 0;
    return std::min(complete, quick);
}

}  // namespace

bool QuickWideSupported() {
    // A function-local static is initialised once, even when several threads arrive together, so
    // later calls just read the result.
    static const bool supported = DetectWide();
    return supported;
}

// Writes at most `count` quick values, fewer if the sequence yields fewer, and leaves `out` beyond
// them untouched. `wide` merely permits the AVX-512 path, and false forces the narrow one. When no
// values result, `out` is not accessed and may be null.
void BuildQuickIntoWith(bool wide, const uint8_t* values, std::size_t length, uint8_t* out, std::size_t count) {
    const std::size_t quick = std::min(QuickSequenceLength(length), count);
    const std::size_t groups = CompleteGroups(length, quick);
#if defined(MELVANE_QUICK_WIDE)
    if (wide && QuickWideSupported()) QuickGroupsWide(values, length, groups, out);
    else QuickGroupsNarrow(values, length, groups, out);
#else
    (void)wide;
    QuickGroupsNarrow(values, length, groups, out);
#endif
    for (std::size_t k = groups; k < quick; ++k) out[k] = 0;  // positions without a complete group
}

void BuildQuickInto(const uint8_t* values, std::size_t length, uint8_t* out, std::size_t count) {
    BuildQuickIntoWith(true, values, length, out, count);
}

int32_t ValueSpanWith(bool wide, const uint8_t* values, std::size_t length, int32_t enough) {
#if defined(MELVANE_QUICK_WIDE)
    if (wide && QuickWideSupported()) return ValueSpanWide(values, length, enough);
#else
    (void)wide;
#endif
    return ValueSpanNarrow(values, length, enough);
}

int32_t ValueSpan(const uint8_t* values, std::size_t length, int32_t enough) {
    return ValueSpanWith(true, values, length, enough);
}

namespace {

// Written so that the compiler turns it into byte-wise vector code.
uint32_t CountWithinNarrow(const uint8_t* __restrict a, const uint8_t* __restrict b, std::size_t n,
                           uint32_t tolerance) {
    // Clamping to 255 keeps a larger tolerance from being cut to a small number by the cast. A
    // byte difference cannot exceed 255, so everything matches from there on.
    const uint8_t tol = static_cast<uint8_t>(std::min<uint32_t>(tolerance, 255));
    uint32_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const uint8_t x = a[j], y = b[j];
        const uint8_t diff = static_cast<uint8_t>(x > y ? x - y : y - x);
        count += diff <= tol ? 1u : 0u;
    }
    return count;
}

}  // namespace

uint32_t CountWithinWith(bool wide, const uint8_t* a, const uint8_t* b, std::size_t n, uint32_t tolerance) {
#if defined(MELVANE_QUICK_WIDE)
    if (wide && QuickWideSupported()) return CountWithinWide(a, b, n, tolerance);
#else
    (void)wide;
#endif
    return CountWithinNarrow(a, b, n, tolerance);
}

uint32_t CountWithin(const uint8_t* a, const uint8_t* b, std::size_t n, uint32_t tolerance) {
    return CountWithinWith(true, a, b, n, tolerance);
}

namespace {

// Whether both sequences spread over at least kPlausibleSpan values.
bool SpansPlausible(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2) {
    return ValueSpan(p1, n1, kPlausibleSpan) >= kPlausibleSpan && ValueSpan(p2, n2, kPlausibleSpan) >= kPlausibleSpan;
}

}  // namespace

}  // namespace afpcomp_detail

std::size_t QuickSequenceLength(std::size_t length) {
    // Without this test `length - 1` would wrap to a huge number for an empty sequence. Sequences
    // of up to twice afpQuickStep values also give 0, through the subtraction in the return.
    if (length == 0) return 0;
    const std::size_t groups = (length - 1) / static_cast<std::size_t>(afpQuickStep);
    return groups >= 1 ? groups - 1 : 0;
}

std::vector<uint8_t> BuildQuickSequence(const uint8_t* values, std::size_t length) {
    std::vector<uint8_t> quick(QuickSequenceLength(length), 0);
    BuildQuickInto(values, length, quick.data());
    return quick;
}

bool AfpPlausible(const RAFPValArray& p1, const RAFPValArray& p2) {
    return afpcomp_detail::SpansPlausible(p1.data(), p1.size(), p2.data(), p2.size());
}

namespace afpcomp_detail {

namespace {

// Writes the block of p1/p2 at `block` (QuickBlockSize of their quick lengths).
void WriteQuickBlock(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2, uint8_t* block) {
    // The first four bytes of a block are the two quick lengths, followed by the stored values of
    // p1 and directly after them those of p2. The lengths are narrowed to 16 bits exactly as in
    // BlockSizeFor. The two must stay in step, or the writes would not match the allocated size.
    const uint16_t q1 = static_cast<uint16_t>(QuickSequenceLength(n1));
    const uint16_t q2 = static_cast<uint16_t>(QuickSequenceLength(n2));
    std::memcpy(block, &q1, 2);
    std::memcpy(block + 2, &q2, 2);
    // The header keeps the full quick length, while only StoredQuickValues of it are written.
    // Passing that number as the limit stops p1 from running into the area of p2.
    const std::size_t s1 = StoredQuickValues(q1);
    BuildQuickInto(p1, n1, block + kQuickHeader, s1);
    BuildQuickInto(p2, n2, block + kQuickHeader + s1, StoredQuickValues(q2));
}

std::size_t BlockSizeFor(std::size_t n1, std::size_t n2) {
    return QuickBlockSize(static_cast<uint16_t>(QuickSequenceLength(n1)), static_cast<uint16_t>(QuickSequenceLength(n2)));
}

}  // namespace

void BuildQuickBlock(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2,
                     QuickBlock& q) {
    q.bytes.resize(BlockSizeFor(n1, n2));
    WriteQuickBlock(p1, n1, p2, n2, q.bytes.data());
    // Plausibility is judged on the full sequences, since averaging flattens peaks and the quick
    // values could show a smaller span.
    q.plausible = SpansPlausible(p1, n1, p2, n2);
}

bool AppendQuickBlock(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2,
                      std::vector<uint8_t>& out) {
    // The start is remembered as an offset because the resize may move the buffer. A pointer into
    // `out` taken before this call can be invalid afterwards.
    const std::size_t at = out.size();
    out.resize(at + BlockSizeFor(n1, n2));
    WriteQuickBlock(p1, n1, p2, n2, out.data() + at);
    return SpansPlausible(p1, n1, p2, n2);
}

// Restores both quick sequences at full length, p1 first, with zeros for the values the block does
// not store. `out` needs room for q1 + q2 bytes.
void ExpandQuickBlock(const uint8_t* block, uint8_t* out) {
    const QuickView v = ViewQuickBlock(block);
    if (v.q1 + v.q2 == 0) return;  // `out` may be null then
    std::memcpy(out, v.v1, v.s1);
    std::memset(out + v.s1, 0, v.q1 - v.s1);
    std::memcpy(out + v.q1, v.v2, v.s2);
    std::memset(out + v.q1 + v.s2, 0, v.q2 - v.s2);
}

QuickBlock MakeQuickBlock(const RAFP& afp) {
    QuickBlock q;
    BuildQuickBlock(afp.p1.data(), afp.p1.size(), afp.p2.data(), afp.p2.size(), q);
    return q;
}

// Largest difference at which two values still count as equal in CompareSequences, by kind of
// fingerprint.
int32_t ToleranceOf(char16_t typ) {
    if (typ == afpTypAudio) return 20;
    if (typ == afpTypImage) return 10;
    return 0;  // other kinds must agree exactly
}

int32_t MinProzOf(char16_t typ, int32_t minproz_audio, int32_t minproz_image) {
    if (typ == afpTypAudio) return minproz_audio;
    if (typ == afpTypImage) return minproz_image;
    // Other kinds ignore both parameters and need a full match, in line with their tolerance of 0.
    return 100;
}

bool LengthsComparable(std::size_t nL, std::size_t nS, bool durchschieben) {
    // With 1001 values in the longer sequence, the shorter needs at least 901 without shifting and
    // 701 with it. The signed casts turn a length of 0 into -1 instead of a huge unsigned number.
    const double cover = durchschieben ? kCoverWithShift : kCoverWithoutShift;
    return !(static_cast<double>(static_cast<int64_t>(nL) - 1) * cover >
             static_cast<double>(static_cast<int64_t>(nS) - 1));
}

CompareOutcome CompareSequences(Seq a1, Seq a2, Seq b1, Seq b2, int32_t tolerance,
                                bool durchschieben) {
    CompareOutcome out;
    // The p1 lengths alone decide which side is longer, and a tie goes to the first. The p2
    // sequences follow that choice, so the p2 of the longer side can be the shorter one. This is
    // why each count below has its own length check.
    out.firstLonger = a1.n >= b1.n;
    const Seq lg1 = out.firstLonger ? a1 : b1, lg2 = out.firstLonger ? a2 : b2;
    const Seq sh1 = out.firstLonger ? b1 : a1, sh2 = out.firstLonger ? b2 : a2;
    if (lg1.n == 0 || lg2.n == 0 || sh1.n == 0 || sh2.n == 0) return out;
    const std::size_t nL = lg1.n, nS = sh1.n;
    if (!LengthsComparable(nL, nS, durchschieben)) return out;
    // Set only after the length checks, so a caller can tell a comparison that was refused from
    // one that found no agreement.
    out.ran = true;
    out.nL = nL;
    const uint32_t tol = static_cast<uint32_t>(tolerance);
    std::size_t ofs = 0;
    do {
        // Positions where the short piece would reach beyond the long one count nothing.
        const uint32_t count1 = ofs + sh1.n <= lg1.n ? CountWithin(lg1.p + ofs, sh1.p, sh1.n, tol) : 0;
        // Percentages are cut, not rounded: 169 of 200 gives 84 and so misses a minimum of 85. The
        // 64-bit product avoids overflow for long sequences.
        const int32_t pct1 = static_cast<int32_t>(uint64_t{count1} * 100 / nS);
        // Strictly greater, so among equal percentages the smallest offset is kept.
        if (pct1 > out.best1) {
            out.best1 = pct1;
            out.ofs1 = static_cast<int32_t>(ofs);
        }
        const uint32_t count2 = ofs + sh2.n <= lg2.n ? CountWithin(lg2.p + ofs, sh2.p, sh2.n, tol) : 0;
        // The divisor is the p1 length of the shorter side here too, so the p2 percentage is exact
        // only when its p1 and p2 are equally long.
        const int32_t pct2 = static_cast<int32_t>(uint64_t{count2} * 100 / nS);
        if (pct2 > out.best2) {
            out.best2 = pct2;
            out.ofs2 = static_cast<int32_t>(ofs);
        }
        ++ofs;
    } while (durchschieben && ofs + nS <= nL);
    return out;
}

}  // namespace afpcomp_detail

}  // namespace melvane
