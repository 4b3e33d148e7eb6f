#pragma once
// The INFO list of RIFF/WAVE files (read only).
#include <cstdint>
#include <string>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane {

class TAdvancedWav {
public:
    // Files shorter than this are refused.
    static constexpr std::int64_t kMinFileSize = 512;

    explicit TAdvancedWav(TAdvancedDatahandler& dataHandler) : fDataHandler(&dataHandler) {}

    // True also when the file is no RIFF/WAVE file or has no INFO list. False for a file shorter
    // than 512 bytes or a chunk of length 0 before the list; the error text then stays empty.
    bool loadfromfile_wav(const std::string& filename, RTagtyp tagtyp_);

private:
    TAdvancedDatahandler* fDataHandler;
};

}  // namespace melvane
