#include "afp/afpframes_unit.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <random>
#include <vector>

namespace melvane {
namespace {

// A second, deliberately naive computation of the fingerprint, written per sample with the
// floating-point formulas (nearbyint under the default rounding mode) and without any of the
// shortcuts of the real one. Both must agree bit for bit.
struct NaiveFingerprint {
    std::vector<std::pair<int64_t, int64_t>> frames;  // unbounded: every frame kept
    int32_t samples = 0, samplestate = 0;
    int64_t spnorm = 0, spfilter = 0;
    int32_t tpval = 2147483647;

    void Sample(int16_t sample, int32_t rate) {
        if (samplestate == 0) {
            if (sample < 25) return;
            samplestate = 1;
        }
        ++samples;
        if (tpval == 2147483647) {
            tpval = sample;
        } else {
            tpval = static_cast<int32_t>(std::nearbyint((1 - 0.5) * tpval + 0.5 * sample));
        }
        const int64_t a = std::abs(static_cast<int32_t>(sample));
        spnorm += a;
        spfilter += a - std::abs(tpval);
        if (samples < rate / 4) return;
        const double mp = std::nearbyint(static_cast<double>(spnorm) / samples / 2.0);
        double zc = std::nearbyint(static_cast<double>(spfilter) / samples / 2.0);
        if (zc < 0) zc = 127;
        frames.emplace_back(static_cast<int64_t>(mp), static_cast<int64_t>(zc));
        samples = 0;
        spnorm = 0;
        spfilter = 0;
    }

    // Empty when there is no fingerprint; else p1 and p2.
    bool Result(std::vector<uint8_t>& p1, std::vector<uint8_t>& p2) const {
        int64_t k = static_cast<int64_t>(frames.size());
        std::vector<std::pair<int64_t, int64_t>> d;
        if (k < 60) return false;
        if (k > 4800) {
            k = 4800;
            d.assign(frames.begin(), frames.begin() + 4801);
        } else {
            d.assign(frames.begin(), frames.end());
            d.emplace_back(0, 0);
        }
        int64_t summp = 0, sumzc = 0;
        for (auto& e : d) {
            summp += e.first;
            sumzc += e.second;
        }
        const double m2mp = std::nearbyint(static_cast<double>(summp) / k) * 2;
        const double m2zc = std::nearbyint(static_cast<double>(sumzc) / k) * 2;
        auto norm = [](int64_t& v, double m2) {
            if (m2 > 0) {
                if (v > m2) v = static_cast<int64_t>(m2);
                else v = static_cast<int64_t>(std::nearbyint(v / m2 * 127));
                if (v > 127) v = 127;
            }
        };
        for (auto& e : d) {
            norm(e.first, m2mp);
            norm(e.second, m2zc);
        }
        int64_t a = k;
        for (int64_t i = k; i >= 1; --i) {
            if (d[i].first < 6.35 && d[i].second < 6.35) a = i;
            else break;
        }
        if (a < k) {
            k = a;
            d.resize(a + 1);
        }
        if (static_cast<int64_t>(d.size()) - 16 < 60) return false;
        p1.clear();
        p2.clear();
        for (int64_t i = 0; i <= k - 17; ++i) {
            p1.push_back(static_cast<uint8_t>(d[8 + i].first));
            p2.push_back(static_cast<uint8_t>(d[8 + i].second));
        }
        return true;
    }
};

struct Computed {
    bool ok = false;
    RAFP afp;
};

Computed ComputePerSample(const std::vector<int16_t>& s, int32_t rate) {
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    for (int16_t v : s) ProcessSample(data, temp, v, rate);
    FinishDecoderData(data);
    Computed c;
    c.ok = CopyFingerprint(data, c.afp);
    return c;
}

Computed ComputeInBlocks(const std::vector<int16_t>& s, int32_t rate, std::mt19937& rng) {
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    std::size_t pos = 0;
    std::uniform_int_distribution<std::size_t> blockSize(0, 30000);
    while (pos < s.size()) {
        const std::size_t n = std::min(blockSize(rng), s.size() - pos);
        if (!ProcessSamples(data, temp, s.data() + pos, n, rate)) break;
        pos += n;
    }
    FinishDecoderData(data);
    Computed c;
    c.ok = CopyFingerprint(data, c.afp);
    return c;
}

std::vector<int16_t> Noise(std::size_t n, int amplitude, std::mt19937& rng) {
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> v(n);
    for (auto& x : v) x = static_cast<int16_t>(d(rng));
    return v;
}

// Music-like test signal: sines whose loudness changes every few frames, plus noise bursts.
std::vector<int16_t> Varied(std::size_t n, int32_t rate, std::mt19937& rng) {
    std::vector<int16_t> v(n);
    std::uniform_real_distribution<double> amp(0.05, 1.0);
    std::uniform_int_distribution<int> noise(-3000, 3000);
    double level = amp(rng);
    const std::size_t period = static_cast<std::size_t>(std::max(1, rate / 3));
    for (std::size_t i = 0; i < n; ++i) {
        if (i % period == 0) level = amp(rng);
        const double t = static_cast<double>(i) / std::max(1, rate);
        double x = level * (12000 * std::sin(2 * M_PI * 440 * t) + 6000 * std::sin(2 * M_PI * 3100 * t));
        if ((i / period) % 5 == 3) x += noise(rng);
        v[i] = static_cast<int16_t>(std::lround(std::clamp(x, -32768.0, 32767.0)));
    }
    return v;
}

TEST(AfpFrames, RoundHalfEvenTable) {
    struct Case {
        double x;
        int64_t r;
    };
    const Case cases[] = {{2.5, 2},   {3.5, 4},   {-2.5, -2}, {-3.5, -4}, {0.5, 0},
                          {-0.5, 0},  {1.5, 2},   {2.4999999, 2}, {2.5000001, 3},
                          {63.5, 64}, {64.5, 64}, {-0.045, 0}, {0.0, 0},  {1e15 + 0.5, 1000000000000000}};
    for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.x), c.r) << c.x;
    // Independent of the rounding mode in force.
    std::fesetround(FE_UPWARD);
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(-3.5), -4);
    std::fesetround(FE_TONEAREST);
}

TEST(AfpFrames, IntegerSmoothingEqualsTheFloatingPointFormula) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-32768, 32767);
    for (int i = 0; i < 200000; ++i) {
        const int32_t tp = d(rng);
        const int32_t s = d(rng);
        const auto expected = static_cast<int32_t>(std::nearbyint(0.5 * tp + 0.5 * s));
        ASSERT_EQ(SmoothHalfEven(tp, s), expected) << tp << " " << s;
    }
    EXPECT_EQ(SmoothHalfEven(2, 3), 2);    // 2.5 -> 2
    EXPECT_EQ(SmoothHalfEven(3, 4), 4);    // 3.5 -> 4
    EXPECT_EQ(SmoothHalfEven(-2, -3), -2); // -2.5 -> -2
    EXPECT_EQ(SmoothHalfEven(-32768, -32767), -32768);
}

TEST(AfpFrames, AgreesWithTheNaiveComputation) {
    std::mt19937 rng(12345);
    struct Case {
        int32_t rate;
        double seconds;
    };
    // Rates from every-sample-a-frame up; lengths around the 75-frame limit and long pieces.
    const Case cases[] = {{44100, 40}, {48000, 19}, {8000, 18.75}, {8000, 18.74}, {22050, 200},
                          {11025, 61}, {3, 0}, {400, 1300}, {1000, 60}};
    for (const auto& c : cases) {
        const std::size_t n =
            c.rate < 4 ? 6000 : static_cast<std::size_t>(std::llround(c.rate * c.seconds)) + 200;
        std::vector<int16_t> s = Varied(n, c.rate, rng);
        // Leading silence and negative samples in front.
        std::vector<int16_t> lead = Noise(300, 24, rng);
        s.insert(s.begin(), lead.begin(), lead.end());
        NaiveFingerprint naive;
        for (int16_t v : s) naive.Sample(v, c.rate);
        std::vector<uint8_t> p1, p2;
        const bool naiveOk = naive.Result(p1, p2);
        const Computed one = ComputePerSample(s, c.rate);
        const Computed blocks = ComputeInBlocks(s, c.rate, rng);
        ASSERT_EQ(one.ok, naiveOk) << c.rate << " " << c.seconds;
        ASSERT_EQ(blocks.ok, naiveOk) << c.rate << " " << c.seconds;
        if (naiveOk) {
            EXPECT_EQ(one.afp.p1.values(), p1) << c.rate;
            EXPECT_EQ(one.afp.p2.values(), p2) << c.rate;
            EXPECT_EQ(blocks.afp.p1.values(), p1) << c.rate;
            EXPECT_EQ(blocks.afp.p2.values(), p2) << c.rate;
        }
    }
}

// Long runs of one frame are filtered as pieces side by side, each later piece from where the
// chains from both ends of the sample range meet; the sums of a frame in progress must still be
// those of the filter applied sample after sample, whether the bounds of a piece meet early,
// late or never.
TEST(AfpFrames, LongRunsGiveTheSumsOfTheSampleBySampleFilter) {
    std::mt19937 rng(7);
    auto constant = [](std::size_t n, int16_t v) { return std::vector<int16_t>(n, v); };
    auto joined = [](std::vector<int16_t> a, const std::vector<int16_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto alternating = [](std::size_t n) {
        std::vector<int16_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 ? int16_t{-32768} : int16_t{32767};
        return v;
    };
    struct Case {
        const char* name;
        std::vector<int16_t> samples;  // after a first audible sample of 1000
    };
    const Case cases[] = {
        {"odd level: the bounds stay one apart", constant(4000, 1001)},
        {"negative odd level", constant(3001, -7)},
        {"even level", constant(1024, 1000)},
        {"full-scale alternation", alternating(1025)},
        {"noise, a length that is no multiple of four", Noise(10003, 32767, rng)},
        {"shortest split run", Noise(1024, 300, rng)},
        {"one below the split", Noise(1023, 300, rng)},
        {"one piece at an odd level",
         joined(joined(Noise(2000, 20000, rng), constant(1000, 1001)), Noise(1000, 9000, rng))},
        {"bounds meet late in a piece",
         joined(joined(Noise(1024, 20000, rng), constant(90, 3)), Noise(2982, 5, rng))},
        {"bounds do not meet soon enough",
         joined(joined(Noise(1024, 20000, rng), constant(400, 3)), Noise(2672, 5, rng))},
        {"noise, then an odd level", joined(Noise(1300, 20000, rng), constant(5000, 33))},
        {"a frame all but its last sample", Noise(11023, 32767, rng)},
    };
    for (const auto& c : cases) {
        const std::vector<int16_t> s = joined({1000}, c.samples);
        ASSERT_LT(s.size(), static_cast<std::size_t>(FrameLength(44100)));  // one frame in progress
        RAFPDecoderData data;
        RAFPDecoderTempData temp;
        ResetDecoderData(data, temp, true);
        ProcessSamples(data, temp, s.data(), s.size(), 44100);
        NaiveFingerprint naive;
        for (int16_t v : s) naive.Sample(v, 44100);
        EXPECT_EQ(temp.samples, naive.samples) << c.name;
        EXPECT_EQ(temp.tpval, naive.tpval) << c.name;
        EXPECT_EQ(temp.spnorm, naive.spnorm) << c.name;
        EXPECT_EQ(temp.spfilter, naive.spfilter) << c.name;
    }
}

TEST(AfpFrames, QuietEndAndLoudEndAgreeWithTheNaiveComputation) {
    std::mt19937 rng(99);
    for (int32_t tail : {0, 5, 40}) {  // quiet frames at the end
        std::vector<int16_t> s = Varied(2000 * 100, 400, rng);
        s.insert(s.end(), static_cast<std::size_t>(tail) * 100, 0);
        NaiveFingerprint naive;
        for (int16_t v : s) naive.Sample(v, 400);
        std::vector<uint8_t> p1, p2;
        ASSERT_TRUE(naive.Result(p1, p2));
        const Computed c = ComputeInBlocks(s, 400, rng);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.afp.p1.values(), p1);
        EXPECT_EQ(c.afp.p2.values(), p2);
    }
}

std::vector<int16_t> Constant(std::size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

TEST(AfpFrames, ConstantLevelGives64) {
    // DC level 1000: mp 500 in every frame, zc 0 (the smoothed value equals the sample).
    const Computed c = ComputePerSample(Constant(11025 * 120, 1000), 44100);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.afp.p1.size(), 104u);  // 120 frames - 16
    for (uint8_t v : c.afp.p1) EXPECT_EQ(v, 64);  // round(500 / 1000 * 127) = round(63.5)
    for (uint8_t v : c.afp.p2) EXPECT_EQ(v, 0);   // limit 0: values stay
}

TEST(AfpFrames, FrameCountLimits) {
    // 400 Hz: 100 samples a frame.
    struct Case {
        std::size_t frames;
        bool ok;
        std::size_t values;
    };
    const Case cases[] = {{75, true, 59}, {74, false, 0}, {60, false, 0}, {59, false, 0},
                          {4800, true, 4784}, {4801, true, 4784}, {7200, true, 4784}};
    for (const auto& c : cases) {
        // A steady level, so that no frame at the end counts as quiet; the partial frame of 99
        // samples at the end is dropped.
        const std::vector<int16_t> s = Constant(c.frames * 100 + 99, 1000);
        const Computed r = ComputePerSample(s, 400);
        EXPECT_EQ(r.ok, c.ok) << c.frames;
        EXPECT_EQ(r.afp.p1.size(), c.values) << c.frames;
        EXPECT_EQ(r.afp.p2.size(), c.values) << c.frames;
    }
}

TEST(AfpFrames, ExactFrameCountWithTheExtraEntry) {
    // 75 loud frames: k = 75, the extra zero entry is quiet but alone, so nothing is trimmed.
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    for (int i = 0; i < 75 * 100; ++i) ProcessSample(data, temp, 1000, 400);
    EXPECT_EQ(data.afpdatenindex, 75);
    FinishDecoderData(data);
    EXPECT_EQ(data.afpdatenindex, 75);
    ASSERT_EQ(data.afpdaten.size(), 76u);
    EXPECT_EQ(data.afpdaten[75].mp, 0);
    // summp = 75 * 500, mean 500, limit 1000.
    EXPECT_EQ(data.afpdaten[0].mp, 64);
}

TEST(AfpFrames, TrailingSilenceIsTrimmedBeforeTheEdgesAreDropped) {
    // 20 s of DC 1000 then 10 s of digital silence at 44100 Hz: 80 loud + 40 quiet frames.
    std::vector<int16_t> s = Constant(44100 * 20, 1000);
    s.insert(s.end(), 44100 * 10, 0);
    const Computed c = ComputePerSample(s, 44100);
    ASSERT_TRUE(c.ok);
    // summp = 80 * 500 over k = 120: limit round(333.33) * 2 = 666; 500 / 666 * 127 -> 95.
    // The quiet run from the extra entry down to frame 80 is trimmed: k = 80, 64 values.
    ASSERT_EQ(c.afp.p1.size(), 64u);
    for (uint8_t v : c.afp.p1) EXPECT_EQ(v, 95);
}

TEST(AfpFrames, CutListWithLoudFrame4800IsNotTrimmed) {
    RAFPDecoderData data;
    data.afpdaten.assign(4900, {});
    for (int i = 0; i < 4801; ++i) data.afpdaten[i] = {i < 4700 ? 100 : 1, 0};
    data.afpdaten[4800] = {300, 300};  // frame 4800 is loud
    data.afpdatenindex = 6000;
    FinishDecoderData(data);
    EXPECT_EQ(data.afpdatenindex, 4800);
    EXPECT_EQ(data.afpdaten.size(), 4801u);

    // The same with a quiet frame 4800: the quiet end is trimmed down to frame 4700.
    RAFPDecoderData quiet;
    quiet.afpdaten.assign(4900, {});
    for (int i = 0; i < 4801; ++i) quiet.afpdaten[i] = {i < 4700 ? 100 : 1, 0};
    quiet.afpdatenindex = 6000;
    FinishDecoderData(quiet);
    EXPECT_EQ(quiet.afpdatenindex, 4700);
    EXPECT_EQ(quiet.afpdaten.size(), 4701u);
}

TEST(AfpFrames, NormalisationLimitsAndCaps) {
    RAFPDecoderData data;
    data.afpdaten.assign(100, {});
    for (int i = 0; i < 60; ++i) data.afpdaten[i] = {10, 40};
    data.afpdaten[5] = {25, 30};   // above the limit 20 -> 20
    data.afpdaten[6] = {15, 100};  // 15/20*127 = 95.25 -> 95; zc above the limit 82
    data.afpdatenindex = 60;
    FinishDecoderData(data);
    ASSERT_EQ(data.afpdaten.size(), 61u);
    // summp = 58*10 + 25 + 15 = 620, 620/60 = 10.33 -> limit 20.
    EXPECT_EQ(data.afpdaten[0].mp, 64);  // 10/20*127 = 63.5 -> 64
    EXPECT_EQ(data.afpdaten[5].mp, 20);  // the limit itself (below 127, so kept)
    EXPECT_EQ(data.afpdaten[6].mp, 95);
    // sumzc = 58*40 + 30 + 100 = 2450, 2450/60 = 40.83 -> 41 -> limit 82.
    EXPECT_EQ(data.afpdaten[0].zc, 62);  // 40/82*127 = 61.95
    EXPECT_EQ(data.afpdaten[5].zc, 46);  // 30/82*127 = 46.46
    EXPECT_EQ(data.afpdaten[6].zc, 82);  // above the limit: the limit itself
}

TEST(AfpFrames, LimitAbove127IsCapped) {
    RAFPDecoderData data;
    data.afpdaten.assign(100, {});
    for (int i = 0; i < 70; ++i) data.afpdaten[i] = {1000, 0};
    data.afpdaten[3] = {5000, 0};
    data.afpdatenindex = 70;
    FinishDecoderData(data);
    EXPECT_EQ(data.afpdaten[3].mp, 127);
}

TEST(AfpFrames, NegativeShareBecomes127) {
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    // 100, then 0: tpval 100 -> 50, spfilter = 100 - 100 + 0 - 50 = -50: zc round(-50/2/2) < 0.
    ProcessSample(data, temp, 100, 8);
    ProcessSample(data, temp, 0, 8);
    ASSERT_EQ(data.afpdatenindex, 1);
    EXPECT_EQ(data.afpdaten[0].mp, 25);
    EXPECT_EQ(data.afpdaten[0].zc, 127);
}

TEST(AfpFrames, LeadingSilenceAndTinyRates) {
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    for (int16_t s : {0, 24, -5000, 24}) ProcessSample(data, temp, s, 44100);
    EXPECT_EQ(temp.samplestate, 0);
    EXPECT_EQ(temp.samples, 0);
    EXPECT_EQ(temp.tpval, kNoSmoothedSample);
    ProcessSample(data, temp, 25, 44100);
    EXPECT_EQ(temp.samplestate, 1);
    ProcessSample(data, temp, -10, 44100);  // counted once audible
    EXPECT_EQ(temp.samples, 2);
    // A rate below 4 (and a negative one) makes every sample a frame.
    for (int32_t rate : {3, 0, -44100}) {
        ResetDecoderData(data, temp, true);
        for (int i = 0; i < 10; ++i) ProcessSample(data, temp, 500, rate);
        EXPECT_EQ(data.afpdatenindex, 10) << rate;
    }
}

TEST(AfpFrames, FramesBeyondTheLimitAreCountedNotKept) {
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    std::vector<int16_t> s(20000, 1000);
    EXPECT_FALSE(ProcessSamples(data, temp, s.data(), s.size(), 2));  // every sample a frame
    EXPECT_EQ(data.afpdatenindex, 20000);
    EXPECT_LE(data.afpdaten.size(), 4900u);
    EXPECT_TRUE(FramesComplete(data));
}

}  // namespace
}  // namespace melvane
