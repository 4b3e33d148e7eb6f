#pragma once
// The PCM reader: hands the first channel of an uncompressed PCM file to the sample callback.
// It does not parse the file: channel count, sampling rate and sample width come from the
// header information read before, and reading starts at the file's first byte, so the bytes
// of the RIFF header reach the callback as samples like the audio data after them.
#include <cstdint>
#include <memory>
#include <string>

#include "afp/afpconst_unit.h"
#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

class TAFPDecoder_pcm {
public:
    TAFPDecoder_pcm();

    // Reads the whole file in 10 MiB pieces and calls sampleprocessing for each sample of the
    // first channel. True when the file was read to its end (or the receiver needed no more);
    // false with lasterror after the fourth piece with an error. A file that cannot be opened
    // or read raises melvane::Exception.
    bool pcmdodecode(const std::string& filename, const RHeaderinf& hi,
                     const PcbSampleprocessing& sampleprocessing, std::string& lasterror);

private:
    int32_t FpcmBufferSize;
    // Allocated on first use and never zero-filled: a decoder that never reads a PCM file
    // (or reads a short one) touches none or few of its pages.
    std::unique_ptr<uint8_t[]> FpcmBuffer;
};

}  // namespace melvane
