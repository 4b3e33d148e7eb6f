// WAV header reader over arbitrary bytes, in memory and as a stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "mediainfo/mediainfo_WAV_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    melvane::RHeaderinf fromMemory;
    const bool memoryResult = melvane::TMediaInfoWAV::ReadFrameHeaderWAV(std::span(data, size), fromMemory);

    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    melvane::RHeaderinf fromStream;
    const bool streamResult = melvane::TMediaInfoWAV::ReadFrameHeaderWAV(stream, fromStream);

    // Both forms read the same bytes and must agree.
    if (memoryResult != streamResult || fromMemory.FormatReadOk != fromStream.FormatReadOk ||
        fromMemory.Wave.datapos != fromStream.Wave.datapos)
        __builtin_trap();
    return 0;
}
