#pragma once
// ID3v2 tags at the start of MP3, MP2 and AAC/M4A files: reads versions 2.2, 2.3 and 2.4, writes
// 2.3.0. Frames that map to no field are kept in the data handler and written back unchanged.
#include <cstdint>
#include <string>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane {

class TAdvancedID3 {
public:
    explicit TAdvancedID3(TAdvancedDatahandler& dataHandler) : fDataHandler(&dataHandler) {}

    // True when the file was read (also when it has no tag). With readbinaryobjects false,
    // pictures and the other binary frames are skipped entirely.
    bool loadfromfile_id3v2(const std::string& filename, RTagtyp tagtyp_, bool readbinaryobjects);
    // Rewrites the file with a new 2.3 tag built from the data handler (keintag: without a tag).
    bool savetofile_id3v2(const std::string& filename, bool keintag,
                          const PcbTagUserProcess& userprocesspointer, bool writeunicode);
    // Builds the tag in the work buffer; tagLength 0 means there is nothing to write.
    bool createtagbuf(std::int64_t& tagLength, bool padding, bool writeunicode);

private:
    TAdvancedDatahandler* fDataHandler;
};

// Three lower-case letters of the system's language (ISO 639-2, "eng" when unknown), taken from
// LC_ALL, LC_MESSAGES or LANG; written as the language of comment frames.
std::string SystemLanguageCode();

}  // namespace melvane
