#include "afp/afpdecoder_acm_unit.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "afp/afpfile_unit.h"
#include "afp/afpmpgdecode_unit.h"
#include "platform/exception.h"
#include "tags/filetype_unit.h"

namespace melvane {

namespace {

constexpr int kBlockFrames = 4096;
// The values a WAV file without a readable format is taken to have: 16-bit stereo at 44100 Hz.
constexpr int kDefaultChannels = 2;
constexpr int kDefaultRate = 44100;

// ---- other WAV encodings through libsndfile ----

struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

SndFile OpenSnd(int fd, bool formatKnown, SF_INFO& info) {
    info = SF_INFO();
    if (!formatKnown) {
        // No readable format: the bytes are taken as 16-bit stereo at 44100 Hz from byte 0.
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        info.channels = kDefaultChannels;
        info.samplerate = kDefaultRate;
    }
    SndFile file(sf_open_fd(fd, SFM_READ, &info, SF_FALSE));
    if (!file) throw Exception("acmStreamOpen:" + std::string(sf_strerror(nullptr)));
    if (info.channels < 1) throw Exception("acmStreamOpen:" + std::string("no channels"));
    return file;
}

bool IsFloatData(const SF_INFO& info) {
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// Floating-point samples in -1..1 become 16-bit values (x 32768, rounded, clipped); libsndfile
// would hand them over unscaled.
int16_t FloatToSample(float x) {
    const long v = std::lrint(static_cast<double>(x) * 32768.0);
    return static_cast<int16_t>(std::clamp<long>(v, -32768, 32767));
}

// Reads up to kBlockFrames frames and keeps the first channel; 0 at the end, -1 on an error.
sf_count_t ReadFirstChannel(SNDFILE* file, const SF_INFO& info, std::vector<int16_t>& shorts,
                            std::vector<float>& floats, int16_t* first) {
    const auto channels = static_cast<std::size_t>(info.channels);
    sf_count_t got;
    if (IsFloatData(info)) {
        got = sf_readf_float(file, floats.data(), kBlockFrames);
        for (sf_count_t i = 0; i < got; ++i) first[i] = FloatToSample(floats[static_cast<std::size_t>(i) * channels]);
    } else {
        got = sf_readf_short(file, shorts.data(), kBlockFrames);
        for (sf_count_t i = 0; i < got; ++i) first[i] = shorts[static_cast<std::size_t>(i) * channels];
    }
    return got;
}

bool DecodeSnd(int fd, bool formatKnown, const PcbSampleprocessing& sampleprocessing,
               std::string& lasterror) {
    SF_INFO info;
    SndFile file = OpenSnd(fd, formatKnown, info);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<int16_t> shorts(IsFloatData(info) ? 0 : kBlockFrames * channels);
    std::vector<float> floats(IsFloatData(info) ? kBlockFrames * channels : 0);
    std::vector<int16_t> first(kBlockFrames);
    for (;;) {
        const sf_count_t got = ReadFirstChannel(file.get(), info, shorts, floats, first.data());
        if (got <= 0) {
            const int error = sf_error(file.get());
            if (error == SF_ERR_NO_ERROR) return true;
            // A failing read does not advance, so trying again would only fail the same way.
            lasterror = "acmdecode error acmStreamConvert:" + std::string(sf_error_number(error));
            return false;
        }
        if (!sampleprocessing.Deliver(first.data(), static_cast<std::size_t>(got), info.samplerate)) {
            return true;
        }
    }
}

}  // namespace

bool TAFPDecoder_acm::acmdodecode(const std::string& filename, const RHeaderinf& hi,
                                  const PcbSampleprocessing& sampleprocessing,
                                  std::string& lasterror) {
    lasterror.clear();
    const bool isWav = IsFileType(filename, FileTypeWAV);
    const bool isMp3 = IsFileType(filename, FileTypeMP3);
    if (!isWav && !isMp3) throw Exception("acm decode init error");
    TAfpInputFile file(filename);
    if (isWav) {
        const bool formatKnown = hi.FormatReadOk && hi.Format == RHeaderInfFormat::HIF_WAV;
        return DecodeSnd(file.fd(), formatKnown, sampleprocessing, lasterror);
    }
    return DecodeMp3(file.fd(), sampleprocessing, lasterror);
}

}  // namespace melvane
