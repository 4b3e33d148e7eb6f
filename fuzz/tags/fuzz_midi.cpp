// MIDI text reader on arbitrary files.
#include "fuzz_input_file.h"
#include "tags/tag_advanced_midi_unit.h"

// Clears the tags the static handler kept from the previous input, then loads the new one; the
// result is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static melvane::TAdvancedDatahandler handler;
    handler.fTags = {};
    melvane::TAdvancedMIDI midi(handler);
    midi.loadfromfile_midi(melvane::fuzz::WriteInputFile(data, size, ".mid"),
                           melvane::RTagtyp::tt_midi);
    return 0;
}
