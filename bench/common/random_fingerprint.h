#pragma once
// Fingerprint-like data for the benchmarks: each sequence a random walk over the value range
// 0..127 in steps of at most 6, as neighbouring values of real fingerprints move.
#include <algorithm>
#include <cmath>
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

// An audio fingerprint of `n` values in each sequence.
inline RAFP RandomFingerprintOfLength(std::mt19937& rng, std::size_t n) {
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

// An audio fingerprint whose two sequences have the same length, chosen in
// [minValues, maxValues].
inline RAFP RandomFingerprint(std::mt19937& rng, std::size_t minValues, std::size_t maxValues) {
    return RandomFingerprintOfLength(rng, minValues + rng() % (maxValues - minValues + 1));
}

// Song lengths spread as in a music library: most between 2 and 6 minutes (a log-normal
// spread around 3:55), and 3 % long pieces evenly between 6 and 20 minutes. At 4 values a
// second; at least 1 minute, at most 20 (4800 values, the longest fingerprint).
inline constexpr double kLibraryMedianSeconds = 235;
inline constexpr double kLibrarySpread = 0.3;
inline constexpr double kLibraryLongShare = 0.03;
inline constexpr double kLibraryValuesPerSecond = 4;

inline std::size_t LibraryLength(std::mt19937& rng) {
    std::uniform_real_distribution<double> share(0, 1);
    double seconds;
    if (share(rng) < kLibraryLongShare) {
        seconds = std::uniform_real_distribution<double>(6 * 60, 20 * 60)(rng);
    } else {
        seconds = std::lognormal_distribution<double>(std::log(kLibraryMedianSeconds), kLibrarySpread)(rng);
    }
    seconds = std::clamp(seconds, 60.0, 20 * 60.0);
    return static_cast<std::size_t>(std::lround(seconds * kLibraryValuesPerSecond));
}

inline RAFP LibraryFingerprint(std::mt19937& rng) { return RandomFingerprintOfLength(rng, LibraryLength(rng)); }

}  // namespace melvane::bench
