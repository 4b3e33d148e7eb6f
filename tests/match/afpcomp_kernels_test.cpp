// The 512-bit kernels of the quick values and the value span against the portable ones, which
// the other tests check against the definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "match/afpcomp_impl.h"

namespace melvane {
namespace {

using namespace afpcomp_detail;

// `values` copied to the very end of an allocation of their own, so that a read beyond them
// leaves the allocation.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& values) {
    auto copy = std::make_unique<uint8_t[]>(values.size());
    std::copy(values.begin(), values.end(), copy.get());
    return copy;
}

void ExpectSameQuickAndSpan(const std::vector<uint8_t>& values, const std::string& what) {
    const auto input = Exact(values);
    const std::size_t n = values.size();
    const std::size_t quick = QuickSequenceLength(n);
    constexpr uint8_t kGuard = 0xA5;
    std::vector<uint8_t> narrow(quick + 16, kGuard), wide(quick + 16, kGuard);
    BuildQuickIntoWith(false, input.get(), n, narrow.data());
    BuildQuickIntoWith(true, input.get(), n, wide.data());
    ASSERT_EQ(wide, narrow) << what;  // the guard bytes after the quick values included
    ASSERT_TRUE(std::all_of(wide.begin() + static_cast<long>(quick), wide.end(),
                            [](uint8_t b) { return b == kGuard; }))
        << what;
    ASSERT_EQ(ValueSpanWith(true, input.get(), n), ValueSpanWith(false, input.get(), n)) << what;
}

TEST(QuickKernels, WideAndPortableAgreeOnEveryLength) {
    if (!QuickWideSupported()) GTEST_SKIP() << "this processor has no AVX-512 VBMI";
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> value(0, 127);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 700; ++n) lengths.push_back(n);
    for (std::size_t n : {1023u, 1024u, 2700u, 4784u, 65535u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::vector<uint8_t> values(n);
        for (auto& v : values) v = static_cast<uint8_t>(value(rng));
        ExpectSameQuickAndSpan(values, "random, " + std::to_string(n) + " values");
        // Flat and extreme sequences: spans of 0 and 127, group sums of 0 and 21 * 127.
        ExpectSameQuickAndSpan(std::vector<uint8_t>(n, 127), "all 127, " + std::to_string(n));
        ExpectSameQuickAndSpan(std::vector<uint8_t>(n, 0), "all 0, " + std::to_string(n));
    }
}

TEST(QuickKernels, CountWithinAgreesWithTheDefinition) {
    // Every length up to three blocks of 64 and some long ones, byte values over the whole
    // range, tolerances from 0 to beyond a byte; both sequences end at the end of their
    // allocations.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> value(0, 255);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {1023u, 4784u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::vector<uint8_t> a(n), b(n);
        for (std::size_t j = 0; j < n; ++j) {
            a[j] = static_cast<uint8_t>(value(rng));
            // Near a half of the time, so that the tolerance decides often.
            b[j] = rng() % 2 ? static_cast<uint8_t>(std::clamp(a[j] + static_cast<int>(rng() % 61) - 30, 0, 255))
                             : static_cast<uint8_t>(value(rng));
        }
        const auto x = Exact(a), y = Exact(b);
        for (const uint32_t tol : {0u, 1u, 10u, 20u, 127u, 254u, 255u, 300u}) {
            uint32_t expected = 0;
            for (std::size_t j = 0; j < n; ++j) expected += std::abs(int{a[j]} - int{b[j]}) <= static_cast<int>(tol) ? 1 : 0;
            const std::string what = std::to_string(n) + " values, tolerance " + std::to_string(tol);
            ASSERT_EQ(CountWithinWith(false, x.get(), y.get(), n, tol), expected) << what;
            if (QuickWideSupported()) {
                ASSERT_EQ(CountWithinWith(true, x.get(), y.get(), n, tol), expected) << what;
            }
        }
    }
}

TEST(QuickKernels, SpanWithAThresholdEndsEarlyOnlyWhenItIsReached) {
    // Values within 50..58 (span 8) and one outlier that widens the span to 30 at a position
    // on both sides of the places where the kernels check for an early end.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(50, 58);
    for (const std::size_t n : {1u, 63u, 64u, 65u, 320u, 321u, 1000u, 2700u}) {
        std::vector<std::size_t> positions = {0, n / 2, n - 1};
        for (std::size_t p : {62u, 63u, 64u, 65u, 319u, 320u, 321u, 576u, 577u})
            if (p < n) positions.push_back(p);
        for (const std::size_t outlier : positions) {
            std::vector<uint8_t> values(n);
            for (auto& v : values) v = static_cast<uint8_t>(value(rng));
            values[outlier] = 80;
            const auto input = Exact(values);
            const int32_t exact = ValueSpanWith(false, input.get(), n);
            for (const bool wide : {false, true}) {
                if (wide && !QuickWideSupported()) continue;
                for (const int32_t enough : {1, 8, 20, 30, 31, 128}) {
                    const int32_t got = ValueSpanWith(wide, input.get(), n, enough);
                    const std::string what = std::to_string(n) + " values, outlier at " + std::to_string(outlier) +
                                             ", enough " + std::to_string(enough) + (wide ? ", wide" : "");
                    if (exact < enough) {
                        ASSERT_EQ(got, exact) << what;
                    } else {
                        ASSERT_GE(got, enough) << what;
                        ASSERT_LE(got, exact) << what;
                    }
                }
            }
        }
    }
}

TEST(QuickKernels, EveryGroupSumRoundsAsTheMean) {
    // One group for every possible sum 0 .. 21 * 127, with the skipped value after each group
    // set to 127 so that a kernel that counts it shows.
    constexpr int kMaxSum = 21 * 127;
    std::vector<uint8_t> values;
    for (int sum = 0; sum <= kMaxSum; ++sum) {
        int rest = sum;
        for (int i = 0; i < 21; ++i) {
            const int v = std::min(rest, 127);
            values.push_back(static_cast<uint8_t>(v));
            rest -= v;
        }
        values.push_back(127);
    }
    values.resize(values.size() + 40, 0);  // room for the quick length to cover every group
    const std::size_t quick = QuickSequenceLength(values.size());
    ASSERT_GE(quick, static_cast<std::size_t>(kMaxSum + 1));
    for (const bool wide : {false, true}) {
        if (wide && !QuickWideSupported()) continue;
        std::vector<uint8_t> out(quick);
        BuildQuickIntoWith(wide, values.data(), values.size(), out.data());
        for (int sum = 0; sum <= kMaxSum; ++sum) {
            // Round half to even; 21 never divides a sum into an exact half.
            const int expected = (2 * sum + 21) / 42;
            ASSERT_EQ(out[static_cast<std::size_t>(sum)], expected) << "sum " << sum << (wide ? " wide" : "");
        }
    }
}

}  // namespace
}  // namespace melvane

namespace melvane {
namespace {

using namespace afpcomp_detail;

TEST(QuickBlocks, TheValuesLeftOutAreZeroForEveryLength) {
    // For the lengths a record can have (every one up to 12000, then every 13th, which meets
    // every remainder of 20 and 22): the quick positions a block leaves out are 0 (no group
    // completes there), and the block gives back the whole quick sequence.
    const std::vector<uint8_t> values(TBitStream7::kMaxValues, 127);
    QuickBlock block;
    for (std::size_t n = 0; n <= TBitStream7::kMaxValues; n += n < 12000 ? 1 : 13) {
        const std::vector<uint8_t> quick = BuildQuickSequence(values.data(), n);
        const std::size_t stored = StoredQuickValues(quick.size());
        ASSERT_LE(stored, quick.size()) << n;
        for (std::size_t k = stored; k < quick.size(); ++k) ASSERT_EQ(quick[k], 0) << n << " " << k;
        // Up to at most one position before them, every group completes.
        for (std::size_t k = 0; k + 1 < stored; ++k) ASSERT_EQ(quick[k], 127) << n << " " << k;
        BuildQuickBlock(values.data(), n, values.data(), n / 2, block);
        ASSERT_EQ(block.bytes.size(), QuickBlockSize(quick.size(), QuickSequenceLength(n / 2))) << n;
        std::vector<uint8_t> whole(quick.size() + QuickSequenceLength(n / 2));
        ExpandQuickBlock(block.bytes.data(), whole.data());
        const std::vector<uint8_t> second = BuildQuickSequence(values.data(), n / 2);
        std::vector<uint8_t> expected = quick;
        expected.insert(expected.end(), second.begin(), second.end());
        ASSERT_EQ(whole, expected) << n;
    }
}

}  // namespace
}  // namespace melvane
