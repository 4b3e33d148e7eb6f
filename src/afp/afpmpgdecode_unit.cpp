/*
 * Decodes an MP3 by pulling frames from a libmpg123 handle and passing each frame's samples to the
 * receiver with the current rate. DecodeMp3 tries the segmented decode first and otherwise opens
 * the descriptor on one handle and runs ContinueMpgDecode to the end. The segmented decode also
 * ends in that loop when it must go on sequentially, so both share one way of counting errors.
 */
#include "afp/afpmpgdecode_unit.h"

#include <algorithm>
#include <thread>

#include "afp/afpmpgsegments_unit.h"
#include "afp/afppcmwalk_unit.h"
#include "platform/exception.h"

namespace melvane {

namespace {

void InitMpg123Once() {
    // A function-local static is initialised once even when several worker threads make their
    // first handle together.
    static const int init = mpg123_init();
    (void)init;
}

}  // namespace

std::string MpgError(int code) { return mpg123_plain_strerror(code); }

MpgHandle NewMpgHandle() {
    InitMpg123Once();
    int error = MPG123_OK;
    MpgHandle mh(mpg123_new(nullptr, &error));
    if (!mh) throw Exception("acmStreamOpen:" + MpgError(error));
    error = mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_MONO_LEFT | MPG123_QUIET, 0);
    // Clears the accepted formats, so that only those added below remain; the first error skips
    // the rest.
    if (error == MPG123_OK) error = mpg123_format_none(mh.get());
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; error == MPG123_OK && i < rateCount; ++i) {
        error = mpg123_format(mh.get(), rates[i], MPG123_MONO, MPG123_ENC_SIGNED_16);
    }
    if (error != MPG123_OK) throw Exception("SuggestFormat " + MpgError(error));
    return mh;
}

bool TMpgErrorCount::Passed(int code, std::string& lasterror) {
    // Successful frames do not reset the count, so the limit holds for the whole run.
    if (++count_ <= kPcmErrorsSkipped) return true;
    lasterror = "acmdecode error acmStreamConvert:" + MpgError(code);
    return false;
}

bool ContinueMpgDecode(mpg123_handle* mh, int pending, int32_t rate, TMpgErrorCount& errors,
                       const PcbSampleprocessing& sampleprocessing, std::string& lasterror) {
    for (;;) {
        off_t frame = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        int ret = pending;
        // A pending result is acted on once in place of a decode, so the error that stopped a
        // segmented run is counted too.
        if (pending == MPG123_OK) ret = mpg123_decode_frame(mh, &frame, &audio, &bytes);
        pending = MPG123_OK;
        if (ret == MPG123_DONE) return true;
        if (ret == MPG123_NEW_FORMAT) {
            long formatRate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh, &formatRate, &channels, &encoding);
            rate = static_cast<int32_t>(formatRate);
        } else if (ret != MPG123_OK) {
            if (!errors.Passed(ret, lasterror)) return false;
            continue;
        }
        // A format change leaves bytes at 0 and delivers nothing; 2304 bytes give 1152 samples.
        if (bytes >= sizeof(int16_t)) {
            // The decoder's own output buffer, 16-bit mono in host order.
            const auto* samples = reinterpret_cast<const int16_t*>(audio);
            if (!sampleprocessing.Deliver(samples, bytes / sizeof(int16_t), rate)) return true;
        }
    }
}

bool DecodeMp3Sequential(int fd, const PcbSampleprocessing& sampleprocessing,
                         std::string& lasterror) {
    MpgHandle mh = NewMpgHandle();
    const int error = mpg123_open_fd(mh.get(), fd);
    if (error != MPG123_OK) throw Exception("acmStreamOpen:" + MpgError(error));
    TMpgErrorCount errors;
    return ContinueMpgDecode(mh.get(), MPG123_OK, 0, errors, sampleprocessing, lasterror);
}

bool DecodeMp3(int fd, const PcbSampleprocessing& sampleprocessing, std::string& lasterror) {
    const unsigned cores = std::thread::hardware_concurrency();
    // An unknown core count is reported as 0 and goes to the sequential decode.
    if (cores >= 2) {
        TMp3SegmentedResult result;
        if (DecodeMp3Segmented(fd, std::min(cores, kMp3MaxWorkers), sampleprocessing, lasterror,
                               result)) {
            // Samples may already be delivered here, so even a failed result must not start a
            // second decode.
            return result.ok;
        }
    }
    return DecodeMp3Sequential(fd, sampleprocessing, lasterror);
}

}  // namespace melvane
