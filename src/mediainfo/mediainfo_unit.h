#pragma once
// Stream information of a media file, by the reader that its extension selects.
#include <string>

#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

class TMediaInfo {
public:
    // Resets Headerinf, then reads it with the MPEG reader (MP3, MP2 and AAC lists), the WAV
    // reader or the FLAC reader. Other file types give false. Callers test the result, Format
    // and FormatReadOk before they use any detail.
    static bool ReadFrameHeader(const std::string& Filename, bool doalwaysframescan,
                                bool donotframescan, const PcbStatus& cb_status,
                                RHeaderinf& Headerinf);
};

}  // namespace melvane
