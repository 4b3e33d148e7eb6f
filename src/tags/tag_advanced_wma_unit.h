#pragma once
// Attributes of Windows Media audio and video files (WMA, WMV), read and written through the
// Windows Media attribute editor (wmvcore). Edits go straight into the file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"
#include "tags/wmvcore.h"

namespace melvane {

class TAdvancedWMA {
public:
    // Creates the editor; raises when it exists but cannot be created.
    explicit TAdvancedWMA(TAdvancedDatahandler& dataHandler);
    // With a given editor (none: WMA/WMV tags unavailable).
    TAdvancedWMA(TAdvancedDatahandler& dataHandler, std::unique_ptr<IWMMetadataEditor> editor);
    ~TAdvancedWMA();
    TAdvancedWMA(const TAdvancedWMA&) = delete;
    TAdvancedWMA& operator=(const TAdvancedWMA&) = delete;

    bool loadfromfile_wma(const std::string& filename, RTagtyp tagtyp_);
    // keintag is not used: removing is done by saving empty fields.
    bool savetofile_wma(const std::string& filename, bool keintag);

private:
    void readAttributes();
    void writeAttributes();
    void setText(const std::string& name, const std::string& value);
    void setNumber(const std::string& name, std::uint32_t value);
    void setAttribute(const std::string& name, WMT_ATTR_DATATYPE type, const TBytes& value,
                      bool empty);

    TAdvancedDatahandler* fDataHandler;
    std::unique_ptr<IWMMetadataEditor> fWMMetadataEditor;
};

// The private rating record kept in RATING: "WENDRIX¡" + rating + "¡" + groups.
std::string WmaRatingRecord(std::int32_t rating, const std::string& groups);
struct WmaRatingRecordFields {
    bool isRecord = false;                  // at least 9 characters, beginning with WENDRIX
    std::optional<std::int32_t> rating;     // character 9, when it is a digit
    std::optional<std::string> groups;      // characters 11 onward, when there are 11
};
WmaRatingRecordFields ParseWmaRatingRecord(const std::string& text);

// Shared user rating: 1 to 5 stars as 1, 25, 50, 75, 99; 0 for anything else.
std::uint32_t WmaSharedUserRating(std::int32_t rating);
// The stars of those five values; nothing for other values.
std::optional<std::int32_t> WmaRatingOfSharedUserRating(std::uint32_t value);

// The value of an attribute as text: numbers in decimal, BITRATE in kBit, FILESIZE in MB with
// the given decimal separator, DURATION as m:ss or h:mm:ss, Booleans as Ja/Nein, texts as they
// are, binary data and GUIDs empty. upperName is the upper-cased attribute name.
std::string WmaValueText(const std::string& upperName, WMT_ATTR_DATATYPE type,
                         const TBytes& value, char decimalSeparator);

// The decimal separator of the user's locale (LC_NUMERIC / LANG), "." when none is set.
char UserDecimalSeparator();

// The track text as a number: leading blanks, an optional sign and digits, nothing after them;
// the low 32 bits of the 64-bit value. Nothing when the text is no such integer.
std::optional<std::uint32_t> WmaTrackNumber(const std::string& track);

}  // namespace melvane
