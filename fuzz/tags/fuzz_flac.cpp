// FLAC metadata reader on arbitrary files, and the writer on what it read.
#include <unistd.h>

#include "fuzz_input_file.h"
#include "tags/tag_advanced_vorbis_unit.h"

// Loads the input and, when a tag is present, changes the title, saves to the same file and loads
// that again, so the reader also meets the writer's output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static melvane::TAdvancedDatahandler handler;
    // The static handler still holds what the previous input left.
    handler.fTags = {};
    handler.fMoreTags.clear();
    handler.ClearCovers();
    melvane::TAdvancedVORBIS vorbis(handler);
    const std::string name = melvane::fuzz::WriteInputFile(data, size, ".flac");
    if (vorbis.loadfromfile_vorbis(name, melvane::RTagtyp::tt_flac) && handler.ftagpresent) {
        handler.fTags.Title = "fuzz";
        vorbis.savetofile_vorbis(name, false, melvane::RTagtyp::tt_flac, {});
        handler.fTags = {};
        handler.fMoreTags.clear();
        handler.ClearCovers();
        vorbis.loadfromfile_vorbis(name, melvane::RTagtyp::tt_flac);
    }
    return 0;
}
