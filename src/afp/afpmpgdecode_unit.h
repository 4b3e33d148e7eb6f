#pragma once
// MP3 through libmpg123: the left (first) channel as 16-bit mono at the source rate, decoded
// as one continuous stream, encoder delay and padding removed as the LAME tag tells.
//
// Two ways give the same samples bit for bit: the sequential decode, and the segmented one,
// which decodes fixed stretches of the file on several threads and hands the samples over in
// order from the calling thread. The segmented decode falls back to the sequential one for
// everything it cannot prove to be identical.
#include <mpg123.h>

#include <memory>
#include <string>

#include "afp/afpconst_unit.h"

namespace melvane {

struct MpgHandleDeleter {
    void operator()(mpg123_handle* mh) const {
        mpg123_close(mh);
        mpg123_delete(mh);
    }
};
using MpgHandle = std::unique_ptr<mpg123_handle, MpgHandleDeleter>;

std::string MpgError(int code);

// A handle that decodes only the left channel to 16-bit mono at every rate. Raises
// "acmStreamOpen:" + the library's text when no handle can be made, "SuggestFormat " + the
// text when the output format is refused.
MpgHandle NewMpgHandle();

// Decoding errors are counted; up to kPcmErrorsSkipped are passed over.
class TMpgErrorCount {
public:
    // False when this error ends the run; lasterror then holds its text.
    bool Passed(int code, std::string& lasterror);

private:
    int count_ = 0;
};

// The sequential decode from wherever the handle stands. `pending` is a result of
// mpg123_decode_frame that was read but not yet acted on (MPG123_OK for none). True at the end
// of the stream or when the receiver wants no more; false after too many errors.
bool ContinueMpgDecode(mpg123_handle* mh, int pending, int32_t rate, TMpgErrorCount& errors,
                       const PcbSampleprocessing& sampleprocessing, std::string& lasterror);

// The whole file in `fd` (read from its current position) decoded sequentially. Raises
// "acmStreamOpen:" + text when the library refuses the file.
bool DecodeMp3Sequential(int fd, const PcbSampleprocessing& sampleprocessing,
                         std::string& lasterror);

// The decode the codec layer uses: segmented on the cores of this machine where that is
// possible, sequential otherwise; the same samples either way.
bool DecodeMp3(int fd, const PcbSampleprocessing& sampleprocessing, std::string& lasterror);

}  // namespace melvane
