// FLAC header reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mediainfo/mediainfo_FLAC_unit.h"

// Parses the input in memory and checks the result for plausibility.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    melvane::RHeaderinf info;
    melvane::TMediaInfoFLAC::ReadFrameHeaderFLAC(std::span(data, size), info);
    // The ranges bind only when FormatReadOk is set; a rejected input may leave other values.
    if (info.FormatReadOk && (info.Flac.channels < 1 || info.Flac.channels > 8 ||
                              info.Flac.bitsPerSample < 1 || info.Flac.bitsPerSample > 32))
        __builtin_trap();
    return 0;
}
