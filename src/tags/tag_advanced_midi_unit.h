#pragma once
// The text meta events at the start of a standard MIDI file (read only).
#include <cstdint>
#include <string>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane {

class TAdvancedMIDI {
public:
    // Files of this size or smaller are refused; only this many leading bytes are looked at.
    static constexpr std::int64_t kMinFileSize = 512;
    static constexpr std::int64_t kReadSize = 10240;

    explicit TAdvancedMIDI(TAdvancedDatahandler& dataHandler) : fDataHandler(&dataHandler) {}

    bool loadfromfile_midi(const std::string& filename, RTagtyp tagtyp_);

private:
    TAdvancedDatahandler* fDataHandler;
};

}  // namespace melvane
