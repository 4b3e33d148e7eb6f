// Reads the ID3v1 block of a file holding the input, then writes the block back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tags/tag_simple_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                    "/fuzz_id3v1_" + std::to_string(getpid()) + ".mp3";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    melvane::TSimpleTag tag;
    if (tag.loadfromfile(path) && tag.tagPresent())
        tag.savetofile(path);
    return 0;
}
