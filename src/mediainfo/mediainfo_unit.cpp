/*
 * Picks a stream-information reader by the file type of the name and passes the caller's record
 * through to it. The type tests are independent ifs, so a name in more than one list would run
 * each matching reader in turn and return the last one's result.
 */
#include "mediainfo/mediainfo_unit.h"

#include "mediainfo/mediainfo_FLAC_unit.h"
#include "mediainfo/mediainfo_MP3_unit.h"
#include "mediainfo/mediainfo_WAV_unit.h"
#include "tags/filetype_unit.h"

namespace melvane {

bool TMediaInfo::ReadFrameHeader(const std::string& Filename, bool doalwaysframescan,
                                 bool donotframescan, const PcbStatus& cb_status,
                                 RHeaderinf& Headerinf)
{
    Headerinf = RHeaderinf{};
    // Stays false when no list contains the name.
    bool result = false;
    if (IsFileType(Filename, FileTypeMP3) || IsFileType(Filename, FileTypeMP2) ||
        IsFileType(Filename, FileTypeAAC))
        result = TMediaInfoMP3::ReadFrameHeaderMP3(Filename, doalwaysframescan, donotframescan,
                                                   cb_status, Headerinf);
    if (IsFileType(Filename, FileTypeWAV))
        result = TMediaInfoWAV::ReadFrameHeaderWAV(Filename, Headerinf);
    if (IsFileType(Filename, FileTypeFLAC))
        result = TMediaInfoFLAC::ReadFrameHeaderFLAC(Filename, Headerinf);
    return result;
}

}  // namespace melvane
