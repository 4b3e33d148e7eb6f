// Reads an ID3v2 tag from a file holding the input (padded to the reader's minimum file size),
// then builds a new tag from what was read, with the pictures and kept frames.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_advanced_id3_unit.h"

namespace {

constexpr std::size_t kMinReadableFile = 513;

std::string scratchFile()
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder ? folder : "/tmp") + "/fuzz_id3v2_" + std::to_string(getpid()) + ".mp3";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static melvane::TAdvancedDatahandler handler;
    static const std::string path = scratchFile();
    std::vector<std::uint8_t> content(data, data + size);
    if (content.size() < kMinReadableFile)
        content.resize(kMinReadableFile, 0);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);

    handler.fTags = {};
    handler.fMoreTags.clear();
    handler.ClearCovers();
    melvane::TAdvancedID3 id3(handler);
    if (id3.loadfromfile_id3v2(path, melvane::RTagtyp::tt_id3v2, size % 2 == 0)) {
        std::int64_t length = 0;
        id3.createtagbuf(length, true, size % 3 == 0);
        for (std::size_t i = 0; i < handler.fCovers.size(); ++i)
            handler.GetNewCoverInstance(static_cast<std::int32_t>(i));
    }
    return 0;
}
