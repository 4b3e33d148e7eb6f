// Ogg Vorbis comment reader on arbitrary files.
#include "fuzz_input_file.h"
#include "tags/tag_advanced_vorbis_unit.h"

// Empties the tags, further tags and covers that the static handler carries over between inputs,
// then loads the file without checking the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static melvane::TAdvancedDatahandler handler;
    handler.fTags = {};
    handler.fMoreTags.clear();
    handler.ClearCovers();
    melvane::TAdvancedVORBIS vorbis(handler);
    vorbis.loadfromfile_vorbis(melvane::fuzz::WriteInputFile(data, size, ".ogg"),
                               melvane::RTagtyp::tt_vorbis);
    return 0;
}
