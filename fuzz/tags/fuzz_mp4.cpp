// MP4 items through the facade on arbitrary files: load, and where that succeeds, save changed
// fields and load again. A saved file must load and show what was saved.
#include <cstdlib>

#include "fuzz_save_folder.h"
#include "tags/filetype_unit.h"
#include "tags/tag_advanced_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const melvane::fuzz::SaveFolder folder;
    static melvane::TAdvancedTag tag;
    // The MP4 signature decides; inputs without it would only test the ID3v2 reader.
    if (size < 8 || data[4] != 'f' || data[5] != 't' || data[6] != 'y' || data[7] != 'p') return 0;
    const std::string file = folder.write(data, size, "input.m4a");
    if (!tag.loadfromfile(file, true) || tag.TagTyp() != melvane::RTagtyp::tt_mp4) return 0;
    tag.setTitle("Fuzz \xC3\xA4");
    tag.setTrack("3/4");
    tag.setv_rating(2);
    if (!tag.savetofile(file, nullptr, true)) return 0;
    if (!tag.loadfromfile(file, true) || tag.Title() != "Fuzz \xC3\xA4" || tag.Track() != "3/4" ||
        tag.v_rating() != 2)
        std::abort();
    return 0;
}
