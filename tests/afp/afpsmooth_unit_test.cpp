#include "afp/afpsmooth_unit.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace melvane {
namespace {

// The filter as the plain formula, one sample after the other.
struct Oracle {
    int32_t last = 0;
    int64_t samples = 0, filter = 0;
};

Oracle PlainFilter(const std::vector<int16_t>& s, int32_t t) {
    Oracle o;
    for (int16_t v : s) {
        t = static_cast<int32_t>(std::nearbyint(0.5 * t + 0.5 * v));
        o.samples += std::abs(static_cast<int32_t>(v));
        o.filter += std::abs(t);
    }
    o.last = t;
    return o;
}

std::vector<int16_t> Noise(std::size_t n, int amplitude, std::mt19937& rng) {
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> v(n);
    for (auto& x : v) x = static_cast<int16_t>(std::max(-32768, std::min(32767, d(rng))));
    return v;
}

std::vector<int16_t> Constant(std::size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

std::vector<int16_t> Joined(std::vector<int16_t> a, const std::vector<int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int16_t> FullScaleAlternation(std::size_t n) {
    std::vector<int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 ? int16_t{-32768} : int16_t{32767};
    return v;
}

// Long runs are filtered as 8 or 16 pieces side by side, each later piece first from both ends
// of the sample range until they meet; whatever the run, the results must be the chain's.
TEST(AfpSmooth, RunsGiveTheResultsOfTheSampleBySampleFilter) {
    std::mt19937 rng(11);
    struct Case {
        std::string name;
        std::vector<int16_t> samples;
        int32_t start;
    };
    std::vector<Case> cases = {
        {"empty", {}, 77},
        {"short noise, one chain", Noise(511, 32767, rng), 0},
        {"eight pieces, shortest", Noise(512, 32767, rng), -5},
        {"eight pieces, a rest after them", Noise(4095, 20000, rng), 1000},
        {"sixteen pieces, shortest", Noise(4096, 20000, rng), 32767},
        {"a frame at 44.1 kHz", Noise(11025, 32767, rng), -32768},
        {"a frame at 48 kHz", Noise(12000, 300, rng), 12},
        {"full-scale alternation", FullScaleAlternation(11025), 0},
        {"lowest value throughout: filter values of -32768", Constant(9000, -32768), -32768},
        {"highest value throughout", Constant(9000, 32767), 32767},
        {"even level", Constant(6000, 1000), 1000},
        // The bounds of every piece stay one apart: filtered as one chain.
        {"odd level", Constant(6000, 1001), 5},
        {"negative odd level", Constant(700, -7), 0},
        // Only a later piece lies in an odd level.
        {"one piece at an odd level",
         Joined(Joined(Noise(3000, 20000, rng), Constant(1500, 33)), Noise(3000, 9000, rng)), 100},
        // The first piece at an odd level needs no meeting: it starts from the known value.
        {"the first piece at an odd level", Joined(Constant(400, 1001), Noise(4000, 9000, rng)),
         1001},
        {"bounds meet late in the pieces",
         Joined(Joined(Noise(1024, 20000, rng), Constant(90, 3)), Noise(2982, 5, rng)), 0},
        {"silence, then noise", Joined(Constant(6000, 0), Noise(6000, 32767, rng)), -3},
        // Longer than a lane sums before it is added up (frames of very high sample rates).
        {"long run at full scale", Joined(Constant(300000, -32768), FullScaleAlternation(300001)),
         0},
        {"long noise", Noise(250000, 32767, rng), 9},
    };
    // Each length of quiet noise around where the lanes change, a meeting in every block.
    for (std::size_t n : {520u, 1000u, 2047u, 4103u, 4223u, 8191u}) {
        cases.push_back({"quiet noise of " + std::to_string(n), Noise(n, 3, rng), 2});
    }
    for (const auto& c : cases) {
        const Oracle want = PlainFilter(c.samples, c.start);
        TSmoothSums sums;
        sums.samples = 5;  // added to, not replaced
        sums.filter = -5;
        const int32_t last = SmoothFilterRun(c.samples.data(), c.samples.size(), c.start, sums);
        EXPECT_EQ(last, want.last) << c.name;
        EXPECT_EQ(sums.samples, want.samples + 5) << c.name;
        EXPECT_EQ(sums.filter, want.filter - 5) << c.name;
    }
}

// The step every lane takes (a rounded-up mean in a shifted range, its lowest bit cleared for
// odd sums) against the chain's step: the first piece's first step from filter values across
// the whole range, for samples at the edges and between.
TEST(AfpSmooth, EveryFilterValueStepsAsTheChainDoes) {
    std::mt19937 rng(3);
    const std::vector<int16_t> rest = Noise(4095, 32767, rng);
    for (int32_t sample : {-32768, -32767, -2, -1, 0, 1, 2, 3, 12345, 32766, 32767}) {
        const std::vector<int16_t> run = Joined({static_cast<int16_t>(sample)}, rest);
        for (int32_t t = -32768; t <= 32767; t += 97) {
            for (int32_t start : {t, t == -32768 ? t : t - 1}) {
                const Oracle want = PlainFilter(run, start);
                TSmoothSums sums;
                EXPECT_EQ(SmoothFilterRun(run.data(), run.size(), start, sums), want.last)
                    << start << " " << sample;
                EXPECT_EQ(sums.filter, want.filter) << start << " " << sample;
            }
        }
    }
}

}  // namespace
}  // namespace melvane
