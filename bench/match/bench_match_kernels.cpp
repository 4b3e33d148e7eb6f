// The value kernels of the cache load against their portable forms, in the same run:
//   unpacking 7-bit values: BMI2 and AVX-512 VBMI  vs  64-bit shifts and masks
//   quick values and value span: AVX-512           vs  the portable loops
// Input: fingerprint-like sequences of 2,700 values (the mean length of the database), 64 MiB
// of values in all, processed sequence by sequence as the load does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "match/afpcomp_impl.h"
#include "match/bitstream7_unit.h"

namespace {

using namespace melvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kValues = 2700;
// Integer division rounds down: 67,108,864 / 2,700 gives 24,855 whole sequences, so 67,108,500
// values in all.
constexpr std::size_t kSequences = (std::size_t{64} << 20) / kValues;

struct Data {
    std::vector<uint8_t> values;  // kSequences * kValues
    std::vector<uint8_t> packed;  // kSequences * PackedSize(kValues)
};

// Built once, on the first call, and shared by both benchmarks. The fixed seed gives the same
// values in every run.
const Data& Input() {
    static const Data data = [] {
        Data d;
        std::mt19937 rng(3);
        d.values.resize(kSequences * kValues);
        int v = 64;
        for (auto& x : d.values) {
            // rng() % 13 - 6 is a step from -6 to 6. The clamp keeps each value within 7 bits,
            // which the packing needs. The walk runs on across sequence borders.
            v = std::clamp(v + static_cast<int>(rng() % 13) - 6, 0, 127);
            x = static_cast<uint8_t>(v);
        }
        const std::size_t packedSize = TBitStream7::PackedSize(kValues);
        d.packed.resize(kSequences * packedSize);
        for (std::size_t s = 0; s < kSequences; ++s)
            TBitStream7::Pack(&d.values[s * kValues], kValues, &d.packed[s * packedSize]);
        return d;
    }();
    return data;
}

template <class F>
double Time(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Input() is called before Time(), so building the data on first use is not part of the measured
// time. Every sequence is unpacked over the same `out`, which must hold kValues bytes.
double UnpackAll(TBitStream7::Kernel kernel, std::vector<uint8_t>& out) {
    const Data& d = Input();
    const std::size_t packedSize = TBitStream7::PackedSize(kValues);
    return Time([&] {
        for (std::size_t s = 0; s < kSequences; ++s)
            TBitStream7::UnpackWith(kernel, &d.packed[s * packedSize], kValues, out.data());
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_UnpackKernels(benchmark::State& state) {
    std::vector<uint8_t> out(kValues);
    double portable = 0, bmi2 = 0, avx512 = 0;
    for (auto _ : state) {
        portable += UnpackAll(TBitStream7::Kernel::Portable, out);
        // A kernel the processor lacks is skipped and its total stays 0, which later leaves out
        // its counter and avoids a division by zero.
        if (TBitStream7::KernelSupported(TBitStream7::Kernel::Bmi2)) bmi2 += UnpackAll(TBitStream7::Kernel::Bmi2, out);
        if (TBitStream7::KernelSupported(TBitStream7::Kernel::Avx512)) avx512 += UnpackAll(TBitStream7::Kernel::Avx512, out);
    }
    const double n = static_cast<double>(state.iterations());
    // In units of 2^30 values, about 0.0625 per pass; five passes in 0.5 s would give roughly 0.62
    // as portable_gvalues_s.
    const double gib = static_cast<double>(kSequences * kValues) / (1 << 30);
    state.counters["portable_gvalues_s"] = gib * n / portable;
    if (bmi2 > 0) state.counters["bmi2_speedup"] = portable / bmi2;
    if (avx512 > 0) state.counters["avx512_speedup"] = portable / avx512;
}

// Times both kernels together, so the speedup is a combined one. Adding to `spans` gives the span
// results a use, so the calls are not dropped as dead code.
double QuickAll(bool wide, std::vector<uint8_t>& out, int32_t& spans) {
    const Data& d = Input();
    return Time([&] {
        for (std::size_t s = 0; s < kSequences; ++s) {
            afpcomp_detail::BuildQuickIntoWith(wide, &d.values[s * kValues], kValues, out.data());
            spans += afpcomp_detail::ValueSpanWith(wide, &d.values[s * kValues], kValues);
        }
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_QuickAndSpanKernels(benchmark::State& state) {
    std::vector<uint8_t> out(QuickSequenceLength(kValues));
    double narrow = 0, wide = 0;
    int32_t spans = 0;
    for (auto _ : state) {
        narrow += QuickAll(false, out, spans);
        if (afpcomp_detail::QuickWideSupported()) wide += QuickAll(true, out, spans);
    }
    benchmark::DoNotOptimize(spans);
    const double n = static_cast<double>(state.iterations());
    const double gib = static_cast<double>(kSequences * kValues) / (1 << 30);
    state.counters["portable_gvalues_s"] = gib * n / narrow;
    if (wide > 0) state.counters["avx512_speedup"] = narrow / wide;
}

// The benchmark's own time column covers all the kernels of an iteration, and here also the
// building of the input; the counters hold the separate figures.
BENCHMARK(BM_UnpackKernels)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickAndSpanKernels)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
