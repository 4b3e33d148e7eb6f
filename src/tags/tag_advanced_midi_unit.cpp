#include "tags/tag_advanced_midi_unit.h"

#include <algorithm>

#include "platform/exception.h"
#include "tags/bufhelper_unit.h"
#include "tags/midi_text_format.h"

namespace melvane {
namespace {

// Meta event types whose text fills a field; the other text types (0, 4 to 7) only mark the
// texts as present.
std::string RAdvancedTags::*FieldOf(uint8_t type) {
    switch (type) {
        case 1: return &RAdvancedTags::comment;     // text
        case 2: return &RAdvancedTags::copyright;   // copyright notice
        case 3: return &RAdvancedTags::Title;       // sequence/track name
        case 8: return &RAdvancedTags::Title;       // program name
        case 9: return &RAdvancedTags::Artist;      // device name
        case 10: return &RAdvancedTags::copyright;
        default: return nullptr;
    }
}

}  // namespace

bool TAdvancedMIDI::loadfromfile_midi(const std::string& filename, RTagtyp tagtyp_) {
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.BeginLoad(tagtyp_);
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        const int64_t fileSize = file.size();
        if (fileSize <= kMinFileSize) throw Exception(filename + " < " + "512");
        size_t count = size_t(std::min(fileSize, kReadSize));
        file.readBuffer(handler.bufRW.data(), count);
        file.close();
        std::span<const uint8_t> data(handler.bufRW.data(), count);
        for (const midi::TextEvent& event : midi::ReadLeadingTextEvents(data)) {
            // Set before a field is looked up, so a file with only unmapped types, such as 5,
            // still counts as tagged.
            handler.ftagpresent = true;
            if (auto field = FieldOf(event.type))
                handler.fTags.*field =
                    BufToLatin1(data, int64_t(event.offset), int64_t(event.length));
        }
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string(e.what()) + " (loadfromfile_midi)";
        return false;
    }
}

}  // namespace melvane
