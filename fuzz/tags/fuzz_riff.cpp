// RIFF INFO reader on arbitrary files.
#include "fuzz_input_file.h"
#include "tags/tag_advanced_wav_unit.h"

// Starts each load with empty tags, since the handler outlives the call, and accepts success and
// failure of the reader alike.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static melvane::TAdvancedDatahandler handler;
    handler.fTags = {};
    melvane::TAdvancedWav wav(handler);
    wav.loadfromfile_wav(melvane::fuzz::WriteInputFile(data, size, ".wav"),
                         melvane::RTagtyp::tt_wav);
    return 0;
}
