/*
 * Maps Windows Media attributes to the fields of the shared data handler and back, through an
 * editor object that the class owns. Loading opens the file, walks the attributes by index, turns
 * each value into text and puts it into a field or, if none fits, into fMoreTags. Saving opens the
 * file, adds, changes or deletes one attribute per field, and flushes before closing. Below the
 * public calls errors travel as exceptions; load and save turn them into false plus a text in
 * fError. Without an editor both fail at once.
 */
#include "tags/tag_advanced_wma_unit.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstdio>
#include <limits>

#include "platform/exception.h"
#include "platform/os_api_unit.h"
#include "tags/textenc_unit.h"

namespace melvane {
namespace {

constexpr char kNoEditorText[] =
    "WMMetadataEditor nicht initialisiert, möglicherweise steht er auf diesem System nicht zur "
    "Verfügung";
constexpr char kEditFailedText[] = "Bearbeiten fehlgeschlagen";
constexpr char kLoadSuffix[] = " (loadfromfile_wma verabeitung)";
constexpr char kSaveSuffix[] = " (savetofile_wma verabeitung)";

// "¡" separates the parts of the rating record.
constexpr char kRecordSeparator[] = "\xC2\xA1";
// Positions count UTF-16 units. In "WENDRIX¡4¡Rock" the mark fills 0 to 6, the separators stand at
// 7 and 9, the rating digit at 8, and the groups begin at 10.
constexpr std::u16string_view kRecordMark = u"WENDRIX";
constexpr size_t kRecordRatingChar = 8;   // character 9
constexpr size_t kRecordGroupsChar = 10;  // character 11

// Entry i stands for i + 1 stars; both conversion functions rely on this order.
constexpr std::array<std::uint32_t, 5> kSharedUserRatings = {1, 25, 50, 75, 99};

constexpr double kBytesPerKilobit = 1024.0;
constexpr double kBytesPerMegabyte = 1048576.0;
constexpr std::uint64_t kUnitsPerMillisecond = 10000;  // 100-nanosecond units
constexpr std::uint64_t kMillisecondsPerHour = 3600000;

// Text attributes read into fields (upper-case names).
struct TextAttribute {
    std::string_view name;
    std::string RAdvancedTags::*field;
};
constexpr std::array<TextAttribute, 14> kTextAttributesRead = {{
    {"AUTHOR", &RAdvancedTags::Artist},
    {"TITLE", &RAdvancedTags::Title},
    {"WM/GENRE", &RAdvancedTags::genre},
    {"COPYRIGHT", &RAdvancedTags::copyright},
    {"WM/PUBLISHER", &RAdvancedTags::copyright},
    {"WM/COMPOSER", &RAdvancedTags::composer},
    {"DESCRIPTION", &RAdvancedTags::comment},
    {"WM/AUTHORURL", &RAdvancedTags::url},
    {"WM/BEATSPERMINUTE", &RAdvancedTags::bpm},
    {"WM/BPM", &RAdvancedTags::bpm},
    {"WM/ENCODEDBY", &RAdvancedTags::encoder},
    {"WM/ORIGINALARTIST", &RAdvancedTags::orgartist},
    {"WM/ALBUMTITLE", &RAdvancedTags::Album},
    {"WM/YEAR", &RAdvancedTags::Year},
}};

// Text attributes written, in this order, under these names.
constexpr std::array<TextAttribute, 12> kTextAttributesWritten = {{
    {"AUTHOR", &RAdvancedTags::Artist},
    {"TITLE", &RAdvancedTags::Title},
    {"WM/GENRE", &RAdvancedTags::genre},
    {"COPYRIGHT", &RAdvancedTags::copyright},
    {"WM/COMPOSER", &RAdvancedTags::composer},
    {"DESCRIPTION", &RAdvancedTags::comment},
    {"WM/AUTHORURL", &RAdvancedTags::url},
    {"WM/BEATSPERMINUTE", &RAdvancedTags::bpm},
    {"WM/ENCODEDBY", &RAdvancedTags::encoder},
    {"WM/ORIGINAlARTIST", &RAdvancedTags::orgartist},
    {"WM/ALBUMTITLE", &RAdvancedTags::Album},
    {"WM/YEAR", &RAdvancedTags::Year},
}};
constexpr char kRating[] = "RATING";
constexpr char kTrackNumber[] = "WM/TRACKNUMBER";
constexpr char kSharedUserRating[] = "WM/SHAREDUSERRATING";
constexpr char kBitrate[] = "BITRATE";
constexpr char kFileSize[] = "FILESIZE";
constexpr char kDuration[] = "DURATION";

// Gives for example "Flush ($80070005)."; the buffer cuts the text after 63 characters.
std::string hresultText(const char* what, HRESULT hr) {
    char text[64];
    std::snprintf(text, sizeof text, "%s ($%X).", what, static_cast<unsigned>(hr));
    return text;
}

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Fractions of a second are dropped. 2254560000 units are 225456 ms and give "3:45"; 37250000000
// units are 3725000 ms and give "1:02:05".
std::string durationText(std::uint64_t units) {
    std::uint64_t ms = units / kUnitsPerMillisecond;
    // The minutes are the total here, 62 in the second example; the branch with hours reduces them
    // modulo 60.
    unsigned long long seconds = (ms / 1000) % 60, minutes = ms / 60000;
    char text[64];
    if (ms < kMillisecondsPerHour)
        std::snprintf(text, sizeof text, "%llu:%2.2llu", minutes, seconds);
    else
        std::snprintf(text, sizeof text, "%llu:%2.2llu:%2.2llu",
                      static_cast<unsigned long long>(ms / kMillisecondsPerHour),
                      minutes % 60, seconds);
    return text;
}

std::string fileSizeText(std::uint64_t bytes, char decimalSeparator) {
    std::string text = formatted("%3.2f", double(bytes) / kBytesPerMegabyte);
    // snprintf follows the C locale of the process, so the separator may come out as a point or a
    // comma; either one is replaced. 3670016 bytes with ',' give "3,50 MB".
    for (char& c : text)
        if (c == '.' || c == ',') c = decimalSeparator;
    return text + " MB";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value texts and the rating record

std::string WmaRatingRecord(std::int32_t rating, const std::string& groups) {
    // ParseWmaRatingRecord looks for the groups at a fixed position, so the two only agree for a
    // rating of one digit.
    return "WENDRIX" + std::string(kRecordSeparator) + std::to_string(rating) + kRecordSeparator +
           groups;
}

WmaRatingRecordFields ParseWmaRatingRecord(const std::string& text) {
    WmaRatingRecordFields fields;
    // The positions are characters, while "¡" takes two bytes in UTF-8; indexing the bytes would
    // miss the digit.
    std::u16string units = Utf8ToUtf16(text);
    // Nine units are the minimum: mark, separator and rating. Anything else returns with isRecord
    // false, and the caller then keeps the text as a raw tag.
    if (units.size() <= kRecordRatingChar || units.compare(0, kRecordMark.size(), kRecordMark) != 0)
        return fields;
    fields.isRecord = true;
    char16_t digit = units[kRecordRatingChar];
    if (digit >= u'0' && digit <= u'9') fields.rating = digit - u'0';
    // "WENDRIX¡3¡" has exactly 10 units, so groups stays unset rather than becoming an empty text.
    if (units.size() > kRecordGroupsChar)
        fields.groups = Utf16ToUtf8(std::u16string_view(units).substr(kRecordGroupsChar));
    return fields;
}

std::uint32_t WmaSharedUserRating(std::int32_t rating) {
    // The range check also guards the array index below: 4 stars read entry 3 and give 75, while 0
    // or 6 give 0.
    if (rating < 1 || rating > 5) return 0;
    return kSharedUserRatings[size_t(rating - 1)];
}

std::optional<std::int32_t> WmaRatingOfSharedUserRating(std::uint32_t value) {
    // Only exact values match: 50 gives 3 stars, 60 gives nothing.
    for (size_t i = 0; i < kSharedUserRatings.size(); ++i)
        if (kSharedUserRatings[i] == value) return std::int32_t(i + 1);
    return std::nullopt;
}

std::string WmaValueText(const std::string& upperName, WMT_ATTR_DATATYPE type,
                         const TBytes& value, char decimalSeparator) {
    std::uint64_t number = WMNumberOf(value);
    switch (type) {
        case WMT_TYPE_DWORD:
            // The number is cut to the width of its type, 32 bits here and 16 for WORD.
            number &= 0xFFFFFFFFu;
            // 128000 divided by 1024 gives "125 kBit".
            if (upperName == kBitrate)
                return formatted("%3.0f", double(number) / kBytesPerKilobit) + " kBit";
            return std::to_string(number);
        case WMT_TYPE_STRING: return WMStringOf(value);
        case WMT_TYPE_BOOL: return number != 0 ? "Ja" : "Nein";
        case WMT_TYPE_QWORD:
            if (upperName == kFileSize) return fileSizeText(number, decimalSeparator);
            if (upperName == kDuration) return durationText(number);
            return std::to_string(number);
        case WMT_TYPE_WORD: return std::to_string(number & 0xFFFFu);
        case WMT_TYPE_BINARY:
        case WMT_TYPE_GUID: break;
    }
    return {};
}

char UserDecimalSeparator() {
    char separator = '.';
    // An own locale object reads the user's settings without changing the locale of the process.
    if (locale_t locale = newlocale(LC_NUMERIC_MASK, "", locale_t(0))) {
        const char* radix = nl_langinfo_l(RADIXCHAR, locale);
        // The result is a single char, so a separator of several bytes is passed over and '.'
        // stays. The character is copied before freelocale, because radix points into the locale's
        // data.
        if (radix && radix[0] != '\0' && radix[1] == '\0') separator = radix[0];
        freelocale(locale);
    }
    return separator;
}

std::optional<std::uint32_t> WmaTrackNumber(const std::string& track) {
    size_t pos = 0;
    while (pos < track.size() && (track[pos] == ' ' || track[pos] == '\t')) ++pos;
    bool negative = false;
    if (pos < track.size() && (track[pos] == '+' || track[pos] == '-')) negative = track[pos++] == '-';
    // Reached for an empty text, for blanks alone and for a sign with no digit after it.
    if (pos == track.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kLimit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    for (; pos < track.size(); ++pos) {
        char c = track[pos];
        // Any other character rejects the whole text, so "3/12" and "7 " give nothing, while " 7"
        // gives 7.
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + std::uint64_t(c - '0');
        if (magnitude > kLimit) return std::nullopt;
    }
    // A magnitude of 2^63 fits a signed 64-bit value only with a minus sign.
    if (!negative && magnitude == kLimit) return std::nullopt;
    // Negation in two's complement: "-1" becomes 64 one bits, and the low 32 bits are 4294967295.
    std::uint64_t value = negative ? ~magnitude + 1 : magnitude;
    return std::uint32_t(value & 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------------------------
// TAdvancedWMA

TAdvancedWMA::TAdvancedWMA(TAdvancedDatahandler& dataHandler) : fDataHandler(&dataHandler) {
    // This return and the next one leave the editor null without raising. The object can still be
    // built, and each later load or save fails with kNoEditorText.
    if (IsWine()) return;
    if (!LoadWMVCore()) {
        UnloadWMVCore();
        return;
    }
    HRESULT hr = WMCreateEditor(fWMMetadataEditor);
    if (WMFailed(hr)) {
        char text[96];
        std::snprintf(text, sizeof text, "WMMetaDataEditor konnte nicht geladen werden ($%X).",
                      static_cast<unsigned>(hr));
        throw Exception(text);
    }
    if (!fWMMetadataEditor) throw Exception(kNoEditorText);
}

// Takes over the ownership of the editor.
TAdvancedWMA::TAdvancedWMA(TAdvancedDatahandler& dataHandler,
                           std::unique_ptr<IWMMetadataEditor> editor)
    : fDataHandler(&dataHandler), fWMMetadataEditor(std::move(editor)) {}

TAdvancedWMA::~TAdvancedWMA() = default;

bool TAdvancedWMA::loadfromfile_wma(const std::string& filename, RTagtyp tagtyp_) {
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.BeginLoad(tagtyp_);
    try {
        if (!fWMMetadataEditor) throw Exception(kNoEditorText);
        if (WMFailed(fWMMetadataEditor->Open(filename)))
            throw Exception(filename + " konnte nicht geöffnet werden!");
        // From here the file is open, so both ways out must close it. The inner handler also
        // catches what is no std::exception, closes and passes it on.
        try {
            readAttributes();
        } catch (...) {
            fWMMetadataEditor->Close();
            throw;
        }
        fWMMetadataEditor->Close();
        return true;
    } catch (const std::exception& e) {
        // Fields filled before the failure are not cleared here.
        handler.fError = e.what() + std::string(kLoadSuffix);
        return false;
    }
}

void TAdvancedWMA::readAttributes() {
    TAdvancedDatahandler& handler = *fDataHandler;
    RAdvancedTags& tags = handler.fTags;
    std::uint16_t count = 0;
    HRESULT hr = fWMMetadataEditor->GetAttributeCountEx(kWMAllStreams, count);
    if (WMFailed(hr)) throw Exception(hresultText("GetAttributeCountEx", hr));
    // Set as soon as the attributes can be counted, even when the count is 0.
    handler.ftagpresent = true;
    const char separator = UserDecimalSeparator();
    for (std::uint16_t index = 0; index < count; ++index) {
        WMAttribute attribute;
        hr = fWMMetadataEditor->GetAttributeByIndexEx(kWMAllStreams, index, attribute);
        if (WMFailed(hr)) throw Exception(hresultText("GetAttributeByIndexEx", hr));
        // Texts always have a value (their terminator, in the header's own form); other kinds
        // without value bytes, like nameless attributes, carry nothing to read.
        if (attribute.name.empty() || (attribute.value.empty() && attribute.type != WMT_TYPE_STRING))
            continue;
        const std::string name = UpperCase(attribute.name);
        const std::string text = WmaValueText(name, attribute.type, attribute.value, separator);
        // Stays false for an attribute that no field takes; only those reach fMoreTags below.
        bool setField = false;
        // The type counts as well as the name: a track number stored as a string goes to the raw
        // tags.
        if (attribute.type == WMT_TYPE_DWORD && name == kTrackNumber) {
            tags.Track = text;
            setField = true;
        } else if (attribute.type == WMT_TYPE_DWORD && name == kSharedUserRating) {
            // A value outside the five, such as 60, leaves v_rating alone, yet the attribute
            // counts as handled. The RATING record fills the same field, so the later of the two
            // in index order decides.
            if (auto stars = WmaRatingOfSharedUserRating(std::uint32_t(WMNumberOf(attribute.value))))
                tags.v_rating = *stars;
            setField = true;
        } else if (attribute.type == WMT_TYPE_STRING) {
            for (const TextAttribute& a : kTextAttributesRead)
                if (name == a.name) {
                    tags.*(a.field) = text;
                    setField = true;
                }
            if (name == kRating) {
                WmaRatingRecordFields record = ParseWmaRatingRecord(text);
                if (record.rating) tags.v_rating = *record.rating;
                if (record.groups) tags.v_groups = *record.groups;
                // A RATING text of another form is not lost; it becomes a raw tag.
                setField = record.isRecord;
            }
        }
        if (setField) continue;
        // Only name and text are kept, so binary data and GUIDs appear with an empty text and
        // framewertraw stays empty.
        RAdvancedRawTag raw;
        raw.frametype = RTagtyp::tt_wma;
        raw.framename = name;
        raw.framewertString = text;
        handler.fMoreTags.push_back(std::move(raw));
    }
}

bool TAdvancedWMA::savetofile_wma(const std::string& filename, bool /*keintag*/) {
    TAdvancedDatahandler& handler = *fDataHandler;
    // Clears the text of an earlier call, so that after a success fError is empty.
    handler.fError.clear();
    try {
        if (!fWMMetadataEditor) throw Exception(kNoEditorText);
        if (WMFailed(fWMMetadataEditor->Open(filename)))
            throw Exception(filename + " konnte nicht geöffnet werden!");
        try {
            writeAttributes();
        } catch (...) {
            // Edits made before the failure are flushed too, so a failed save can leave some
            // attributes changed. The result is ignored because the first error is the one to
            // report.
            fWMMetadataEditor->Flush();
            fWMMetadataEditor->Close();
            throw;
        }
        // A flush that fails has written nothing: the save must not report success.
        HRESULT hr = fWMMetadataEditor->Flush();
        // Closing comes before the check, so the file is also closed when the flush failed.
        fWMMetadataEditor->Close();
        if (WMFailed(hr)) throw Exception(hresultText("Flush", hr));
        return true;
    } catch (const std::exception& e) {
        handler.fError = e.what() + std::string(kSaveSuffix);
        return false;
    }
}

// Touches only the attributes named here; the entries of fMoreTags are not written.
void TAdvancedWMA::writeAttributes() {
    const RAdvancedTags& tags = fDataHandler->fTags;
    for (const TextAttribute& a : kTextAttributesWritten) setText(std::string(a.name), tags.*(a.field));
    // This text is never empty, so the record is stored even without rating and groups, as
    // "WENDRIX¡0¡".
    setText(kRating, WmaRatingRecord(tags.v_rating, tags.v_groups));
    // An empty track removes the attribute through the value 0. A text that is no integer, such as
    // "3/12", calls nothing and leaves the stored number as it is.
    if (tags.Track.empty()) {
        setNumber(kTrackNumber, 0);
    } else if (std::optional<std::uint32_t> track = WmaTrackNumber(tags.Track)) {
        setNumber(kTrackNumber, *track);
    }
    setNumber(kSharedUserRating, WmaSharedUserRating(tags.v_rating));
}

// Emptiness is judged by the text itself and not by its encoded bytes, which may hold a
// terminator.
void TAdvancedWMA::setText(const std::string& name, const std::string& value) {
    setAttribute(name, WMT_TYPE_STRING, WMStringValue(value), value.empty());
}

// Zero means "no value" and deletes the attribute.
void TAdvancedWMA::setNumber(const std::string& name, std::uint32_t value) {
    setAttribute(name, WMT_TYPE_DWORD, WMDWordValue(value), value == 0);
}

// Brings one attribute to the wanted state: change or delete the stored one, or add it when
// missing. Any failing step raises and so ends the whole save.
void TAdvancedWMA::setAttribute(const std::string& name, WMT_ATTR_DATATYPE type,
                                const TBytes& value, bool empty) {
    std::vector<std::uint16_t> indices;
    HRESULT hr = fWMMetadataEditor->GetAttributeIndices(kWMAllStreams, name, indices);
    if (WMFailed(hr)) throw Exception(kEditFailedText);
    // Some writers store a field twice (ffmpeg: "title" beside "Title"). Reading takes the last
    // one, so the others go: the value saved must be the value read back.
    for (size_t i = indices.size(); i-- > 1;)
        if (WMFailed(fWMMetadataEditor->DeleteAttribute(0, indices[i])))
            throw Exception(kEditFailedText);
    // At most the first index is left here: of three hits, indices[2] and then indices[1] were
    // deleted above.
    if (!indices.empty()) {
        hr = empty ? fWMMetadataEditor->DeleteAttribute(0, indices.front())
                   : fWMMetadataEditor->ModifyAttribute(0, indices.front(), type, 0, value);
    } else if (!empty) {
        std::uint16_t index = 0;
        hr = fWMMetadataEditor->AddAttribute(0, name, index, type, 0, value);
    }
    // With nothing stored and nothing to store, hr still holds the success of the lookup.
    if (WMFailed(hr)) throw Exception(kEditFailedText);
}

}  // namespace melvane
