#pragma once
// Fingerprint-like data for the benchmarks: each sequence a random walk over the value range
// 0..127 in steps of at most 6, as neighbouring values of real fingerprints move.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "afp/afpconst_unit.h"

namespace melvane::bench {

inline constexpr int kWalkStep = 6;
inline constexpr int kWalkMaxValue = 127;

inline void RandomWalk(std::mt19937& rng, std::vector<uint8_t>& out, std::size_t n) {
    out.resize(n);
    int v = static_cast<int>(rng() % (kWalkMaxValue + 1));
    for (std::size_t i = 0; i < n; ++i) {
        v = std::clamp(v + static_cast<int>(rng() % (2 * kWalkStep + 1)) - kWalkStep, 0, kWalkMaxValue);
        out[i] = static_cast<uint8_t>(v);
    }
}

// An audio fingerprint whose two sequences have the same length, chosen in
// [minValues, maxValues].
inline RAFP RandomFingerprint(std::mt19937& rng, std::size_t minValues, std::size_t maxValues) {
    const std::size_t n = minValues + rng() % (maxValues - minValues + 1);
    std::vector<uint8_t> p1, p2;
    RandomWalk(rng, p1, n);
    RandomWalk(rng, p2, n);
    RAFP afp;
    afp.p1 = RAFPValArray(std::move(p1));
    afp.p2 = RAFPValArray(std::move(p2));
    afp.typ = afpTypAudio;
    afp.loaded = true;
    return afp;
}

}  // namespace melvane::bench
