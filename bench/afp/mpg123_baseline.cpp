/*
 * Decodes one file frame by frame through a fresh libmpg123 handle, adding up one byte per frame
 * that yields audio.
 */
#include "mpg123_baseline.h"

#include <mpg123.h>

#include <cstddef>

namespace melvanebench {

int64_t DecodeWithMpg123(const std::string& file, bool firstChannelOnly) {
    int error = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &error);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | (firstChannelOnly ? MPG123_MONO_LEFT : 0), 0);
    // Clears the default formats, so only the 16-bit ones added below can be chosen.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(mh, rates[i], firstChannelOnly ? MPG123_MONO : MPG123_MONO | MPG123_STEREO,
                      MPG123_ENC_SIGNED_16);
    }
    mpg123_open(mh, file.c_str());
    int64_t sum = 0;
    off_t frame;
    unsigned char* audio;
    std::size_t bytes;
    int ret;
    // The first frame reports MPG123_NEW_FORMAT, so stopping on it would end the loop before any
    // audio.
    while ((ret = mpg123_decode_frame(mh, &frame, &audio, &bytes)) == MPG123_OK || ret == MPG123_NEW_FORMAT) {
        if (bytes > 0) sum += audio[0];
    }
    mpg123_close(mh);
    mpg123_delete(mh);
    return sum;
}

}  // namespace melvanebench
