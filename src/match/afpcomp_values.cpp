// The value-level work of the comparison table: quick versions, plausibility, and the
// comparison of two fingerprints. Compiled for vectorisation (see the CMakeLists).
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"

namespace melvane {

using namespace afpcomp_detail;

namespace {

constexpr std::size_t kQuickGroup = 21;        // values averaged into one quick value
constexpr std::size_t kQuickStride = 22;       // the value after each group is skipped
constexpr int32_t kPlausibleSpan = 20;
constexpr double kCoverWithShift = 0.7;
constexpr double kCoverWithoutShift = 0.9;

}  // namespace

namespace afpcomp_detail {

int32_t ValueSpan(const uint8_t* values, std::size_t length) {
    if (length == 0) return -1;
    uint8_t lo = 255, hi = 0;
    for (std::size_t i = 0; i < length; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    return static_cast<int32_t>(hi) - static_cast<int32_t>(lo);
}

namespace {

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
    tail &= (uint64_t{1} << (8 * (kQuickGroup - 16))) - 1;
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(head, zero),
                                       _mm_sad_epu8(_mm_cvtsi64_si128(static_cast<long long>(tail)), zero));
    return static_cast<uint32_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

}  // namespace

void BuildQuickInto(const uint8_t* values, std::size_t length, uint8_t* out) {
    const std::size_t quick = QuickSequenceLength(length);
    std::size_t k = 0;
    for (; k < quick && kQuickStride * k + kQuickGroup <= length; ++k) {
        const uint8_t* group = values + kQuickStride * k;
#if defined(__SSE2__)
        const uint32_t sum = kQuickStride * k + 24 <= length ? GroupSumWide(group) : GroupSum(group);
#else
        const uint32_t sum = GroupSum(group);
#endif
        // Rounded mean; a sum of 21 integers never lies exactly halfway.
        out[k] = static_cast<uint8_t>((2 * sum + kQuickGroup) / (2 * kQuickGroup));
    }
    for (; k < quick; ++k) out[k] = 0;  // positions without a complete group
}

}  // namespace afpcomp_detail

std::size_t QuickSequenceLength(std::size_t length) {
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
    return ValueSpan(p1.data(), p1.size()) >= kPlausibleSpan &&
           ValueSpan(p2.data(), p2.size()) >= kPlausibleSpan;
}

namespace afpcomp_detail {

void BuildQuickBlock(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2,
                     QuickBlock& q) {
    const uint16_t q1 = static_cast<uint16_t>(QuickSequenceLength(n1));
    const uint16_t q2 = static_cast<uint16_t>(QuickSequenceLength(n2));
    q.bytes.resize(kQuickHeader + q1 + q2);
    std::memcpy(q.bytes.data(), &q1, 2);
    std::memcpy(q.bytes.data() + 2, &q2, 2);
    BuildQuickInto(p1, n1, q.bytes.data() + kQuickHeader);
    BuildQuickInto(p2, n2, q.bytes.data() + kQuickHeader + q1);
    q.plausible = ValueSpan(p1, n1) >= kPlausibleSpan && ValueSpan(p2, n2) >= kPlausibleSpan;
}

QuickBlock MakeQuickBlock(const RAFP& afp) {
    QuickBlock q;
    BuildQuickBlock(afp.p1.data(), afp.p1.size(), afp.p2.data(), afp.p2.size(), q);
    return q;
}

int32_t ToleranceOf(char16_t typ) {
    if (typ == afpTypAudio) return 20;
    if (typ == afpTypImage) return 10;
    return 0;  // other kinds must agree exactly
}

int32_t MinProzOf(char16_t typ, int32_t minproz_audio, int32_t minproz_image) {
    if (typ == afpTypAudio) return minproz_audio;
    if (typ == afpTypImage) return minproz_image;
    return 100;
}

bool LengthsComparable(std::size_t nL, std::size_t nS, bool durchschieben) {
    const double cover = durchschieben ? kCoverWithShift : kCoverWithoutShift;
    return !(static_cast<double>(static_cast<int64_t>(nL) - 1) * cover >
             static_cast<double>(static_cast<int64_t>(nS) - 1));
}

CompareOutcome CompareSequences(Seq a1, Seq a2, Seq b1, Seq b2, int32_t tolerance,
                                bool durchschieben) {
    CompareOutcome out;
    out.firstLonger = a1.n >= b1.n;
    const Seq lg1 = out.firstLonger ? a1 : b1, lg2 = out.firstLonger ? a2 : b2;
    const Seq sh1 = out.firstLonger ? b1 : a1, sh2 = out.firstLonger ? b2 : a2;
    if (lg1.n == 0 || lg2.n == 0 || sh1.n == 0 || sh2.n == 0) return out;
    const std::size_t nL = lg1.n, nS = sh1.n;
    if (!LengthsComparable(nL, nS, durchschieben)) return out;
    out.ran = true;
    out.nL = nL;
    const uint32_t tol = static_cast<uint32_t>(tolerance);
    std::size_t ofs = 0;
    do {
        // Positions where the short piece would reach beyond the long one count nothing.
        const uint32_t count1 = ofs + sh1.n <= lg1.n ? CountWithin(lg1.p + ofs, sh1.p, sh1.n, tol) : 0;
        const int32_t pct1 = static_cast<int32_t>(uint64_t{count1} * 100 / nS);
        if (pct1 > out.best1) {
            out.best1 = pct1;
            out.ofs1 = static_cast<int32_t>(ofs);
        }
        const uint32_t count2 = ofs + sh2.n <= lg2.n ? CountWithin(lg2.p + ofs, sh2.p, sh2.n, tol) : 0;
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
