#pragma once
// The built-in codec layer for inputs that are neither plain PCM WAV files nor handled by an
// external decoder: MP3 through libmpg123, other WAV encodings (ADPCM, A-law, mu-law, float,
// extensible 24/32-bit) through libsndfile. Each file is decoded as one continuous stream; the
// samples of the first channel go to the sample callback at the source rate.
#include <string>

#include "afp/afpconst_unit.h"
#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

class TAFPDecoder_acm {
public:
    // True when the file was decoded to its end (or the receiver needed no more); false with
    // lasterror "acmdecode error " + the reason after the fourth decoding error. Preparation
    // and file errors raise melvane::Exception: "acm decode init error" for a file of another
    // type, "acmStreamOpen:" + the codec's text when the codec refuses the file, the file
    // system's text when it cannot be opened.
    bool acmdodecode(const std::string& filename, const RHeaderinf& hi,
                     const PcbSampleprocessing& sampleprocessing, std::string& lasterror);
};

}  // namespace melvane
