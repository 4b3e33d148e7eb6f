#pragma once
// FLAC: the stream information block and the offset of the first audio frame.
#include <cstdint>
#include <span>
#include <string>

#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

class TMediaInfoFLAC {
public:
    // A file in the FLAC list is read (other names: true, nothing read). False when it cannot
    // be read or is shorter than 100 bytes; true with FormatReadOk false when it is no FLAC.
    static bool ReadFrameHeaderFLAC(const std::string& Filename, RHeaderinf& Headerinf);
    // The same over bytes in memory (no file-type test).
    static bool ReadFrameHeaderFLAC(std::span<const std::uint8_t> data, RHeaderinf& Headerinf);
};

}  // namespace melvane
