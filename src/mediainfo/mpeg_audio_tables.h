#pragma once
// The value tables of the MPEG audio frame header, shared by the stream header reader and the
// decoder's frame planner.
#include <array>
#include <cstdint>

namespace melvane {

// Kilobits per second by bit-rate index (index 15 is invalid, 0 means free format).
inline constexpr std::array<std::array<std::int32_t, 15>, 3> kMpegBitratesV1 = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
}};
inline constexpr std::array<std::array<std::int32_t, 15>, 2> kMpegBitratesV2 = {{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layers II and III
}};
// Samples per second by sampling index (index 3 is reserved).
inline constexpr std::array<std::int32_t, 3> kMpegSamplingV1 = {44100, 48000, 32000};
inline constexpr std::array<std::int32_t, 3> kMpegSamplingV2 = {22050, 24000, 16000};
inline constexpr std::array<std::int32_t, 3> kMpegSamplingV25 = {11025, 12000, 8000};

// Bit rate of `layer` (1..3) for MPEG-1 (`mpeg1`) or MPEG-2/2.5; bitrateIndex below 15.
inline std::int32_t MpegBitrateKbps(bool mpeg1, int layer, unsigned bitrateIndex) {
    if (mpeg1) return kMpegBitratesV1[static_cast<std::size_t>(layer - 1)][bitrateIndex];
    return kMpegBitratesV2[layer == 1 ? 0 : 1][bitrateIndex];
}

}  // namespace melvane
