#pragma once
// RIFF WAVE: the format chunk and the offset of the sample data.
#include <cstdint>
#include <istream>
#include <span>
#include <string>

#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

class TMediaInfoWAV {
public:
    // A file in the WAV list is read from offset 0; another non-empty name gives true without
    // reading; an empty name or a file that cannot be read gives false.
    static bool ReadFrameHeaderWAV(const std::string& Filename, RHeaderinf& Headerinf);
    // An open stream, read from its current position (offsets and size count from there).
    static bool ReadFrameHeaderWAV(std::istream& FileStream, RHeaderinf& Headerinf);
    // Bytes in memory, for example a decoder's captured output.
    static bool ReadFrameHeaderWAV(std::span<const std::uint8_t> data, RHeaderinf& Headerinf);
};

}  // namespace melvane
