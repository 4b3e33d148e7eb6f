#pragma once
// MPEG audio: frame header decoding and the frame scan.
#include <cstdint>
#include <span>
#include <string>

#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

class TMediaInfoMP3 {
public:
    // Scans the MPEG frames of a file in the MP3 list (other names: true, nothing read). Always
    // ends with the summary and true for a listed file, even when it cannot be read; its users
    // judge the result by bit rate, sampling rate and channels above 0.
    static bool ReadFrameHeaderMP3(const std::string& Filename, bool doalwaysframescan,
                                   bool donotframescan, const PcbStatus& cb_status,
                                   RHeaderinf& Headerinf);
    // The same scan over bytes in memory (no file-type test).
    static bool ReadFrameHeaderMP3(std::span<const std::uint8_t> data, bool doalwaysframescan,
                                   bool donotframescan, const PcbStatus& cb_status,
                                   RHeaderinf& Headerinf);

    // Decodes four header bytes into mpeg. Each step writes its field as it goes, so a header
    // that fails part-way leaves the earlier fields changed. True for a valid header.
    static bool DecodeFrameHeader(const std::uint8_t* header, RHeaderInfMpeg& mpeg);
};

}  // namespace melvane
