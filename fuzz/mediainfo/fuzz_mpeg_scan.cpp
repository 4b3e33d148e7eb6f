// MPEG frame scan over arbitrary bytes; the first byte chooses the scan flags.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mediainfo/mediainfo_MP3_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool always = data[0] & 1;
    const bool donot = data[0] & 2;
    melvane::RHeaderinf info;
    int reports = 0;
    melvane::TMediaInfoMP3::ReadFrameHeaderMP3(std::span(data + 1, size - 1), always, donot,
                                               [&](const std::string&) { ++reports; }, info);
    // Every header the scan kept must decode again.
    if (info.Mpeg.headerreadcount > 0) {
        melvane::RHeaderInfMpeg check;
        if (!melvane::TMediaInfoMP3::DecodeFrameHeader(info.Mpeg.headerbuflastread.data(), check))
            __builtin_trap();
    }
    return 0;
}
