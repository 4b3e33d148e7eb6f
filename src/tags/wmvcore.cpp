/*
 * Implements the Windows Media attribute editor on top of TagLib's ASF file class. WMCreateEditor
 * hands out an editor, and Open must succeed before attributes can be listed or changed. The
 * editor flattens file properties, content description texts and the remaining attributes into one
 * indexed list, and methods look entries up there but apply changes to the TagLib tag. After each
 * change the list is built again, so indices obtained earlier may no longer fit. Changes reach the
 * disk only through Flush. The free functions at the end convert between values and their
 * little-endian byte layout.
 */
#include "tags/wmvcore.h"

#include <taglib/asffile.h>
#include <taglib/asfproperties.h>
#include <taglib/asftag.h>

#include <array>
#include <iterator>
#include <optional>

#include "tags/textenc_unit.h"

namespace melvane {
namespace {

// Attributes of the content description object; the file keeps them apart from the others.
enum class DescriptionField { Title, Author, Copyright, Description, Rating };
// The order matters: rebuild lists the description texts in this order, so it decides their
// indices.
constexpr std::array<std::pair<std::string_view, DescriptionField>, 5> kDescriptionNames = {{
    {"Title", DescriptionField::Title},
    {"Author", DescriptionField::Author},
    {"Copyright", DescriptionField::Copyright},
    {"Description", DescriptionField::Description},
    {"Rating", DescriptionField::Rating},
}};

// The usual spelling of the attributes this program writes; a new attribute takes it whatever
// case its name is given in, so that other programs find it under the name they expect.
constexpr std::array<std::string_view, 13> kCanonicalNames = {
    "WM/Genre",         "WM/Composer",         "WM/AuthorURL",  "WM/BeatsPerMinute",
    "WM/EncodedBy",     "WM/OriginalArtist",   "WM/AlbumTitle", "WM/Year",
    "WM/TrackNumber",   "WM/SharedUserRating", "WM/Publisher",  "WM/AlbumArtist",
    "WM/PartOfSet"};

bool SameName(std::string_view a, std::string_view b) { return UpperCase(a) == UpperCase(b); }

std::optional<DescriptionField> DescriptionFieldOf(const std::string& name) {
    for (const auto& [text, field] : kDescriptionNames)
        if (SameName(text, name)) return field;
    return std::nullopt;
}

// A name outside the table is returned as given, while "wm/genre" becomes "WM/Genre".
std::string CanonicalName(const std::string& name) {
    for (std::string_view canonical : kCanonicalNames)
        if (SameName(canonical, name)) return std::string(canonical);
    return name;
}

TagLib::String ToTagLib(const std::string& utf8) { return TagLib::String(utf8, TagLib::String::UTF8); }
// The true argument asks for UTF-8; without it TagLib would return Latin-1.
std::string FromTagLib(const TagLib::String& text) { return text.to8Bit(true); }

// Lowest byte first: 258 in four bytes is 02 01 00 00. The size must not exceed 8, because a shift
// by 64 bits or more is undefined for this type.
TBytes LittleEndian(std::uint64_t value, size_t size) {
    TBytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = std::uint8_t(value >> (8 * i));
    return out;
}

TBytes FromByteVector(const TagLib::ByteVector& bytes) {
    return TBytes(bytes.begin(), bytes.end());
}

// Copies one TagLib attribute into the editor's form, turning numbers into fixed-width bytes. The
// stream number has no place in WMAttribute, so rebuild stores it in the Entry instead.
WMAttribute FromTagLib(const std::string& name, const TagLib::ASF::Attribute& attribute) {
    using A = TagLib::ASF::Attribute;
    WMAttribute out;
    out.name = name;
    out.language = std::uint16_t(attribute.language());
    switch (attribute.type()) {
        case A::UnicodeType:
            out.type = WMT_TYPE_STRING;
            out.value = WMStringValue(FromTagLib(attribute.toString()));
            break;
        case A::BytesType:
            out.type = WMT_TYPE_BINARY;
            out.value = FromByteVector(attribute.toByteVector());
            break;
        case A::BoolType:
            out.type = WMT_TYPE_BOOL;
            // A BOOL takes four bytes here, the same width as a DWORD.
            out.value = LittleEndian(attribute.toBool() ? 1 : 0, 4);
            break;
        case A::DWordType:
            out.type = WMT_TYPE_DWORD;
            out.value = LittleEndian(attribute.toUInt(), 4);
            break;
        case A::QWordType:
            out.type = WMT_TYPE_QWORD;
            out.value = LittleEndian(attribute.toULongLong(), 8);
            break;
        case A::WordType:
            out.type = WMT_TYPE_WORD;
            out.value = LittleEndian(attribute.toUShort(), 2);
            break;
        case A::GuidType:
            out.type = WMT_TYPE_GUID;
            out.value = FromByteVector(attribute.toByteVector());
            break;
    }
    return out;
}

// The reverse of the conversion above, except that GUID values give nullopt, which the callers
// report as WM_E_INVALIDARG. Numbers are cut to the width of their type: 70000 given as a WORD is
// stored as 4464. Language and stream are not set here; callers add them before storing the
// attribute.
std::optional<TagLib::ASF::Attribute> ToTagLib(WMT_ATTR_DATATYPE type, const TBytes& value) {
    using A = TagLib::ASF::Attribute;
    switch (type) {
        case WMT_TYPE_STRING: return A(ToTagLib(WMStringOf(value)));
        case WMT_TYPE_BINARY:
            return A(TagLib::ByteVector(reinterpret_cast<const char*>(value.data()),
                                        static_cast<unsigned int>(value.size())));
        case WMT_TYPE_BOOL: return A(WMNumberOf(value) != 0);
        case WMT_TYPE_DWORD: return A(static_cast<unsigned int>(WMNumberOf(value)));
        case WMT_TYPE_QWORD: return A(static_cast<unsigned long long>(WMNumberOf(value)));
        case WMT_TYPE_WORD: return A(static_cast<unsigned short>(WMNumberOf(value)));
        case WMT_TYPE_GUID: break;  // TagLib cannot create GUID attributes
    }
    return std::nullopt;
}

// Owns the open TagLib file and a flat list describing its attributes. Each entry remembers where
// its attribute came from, which decides how it is changed or deleted and whether that is allowed
// at all. A method that alters the tag has to call rebuild before it returns, otherwise the keys
// and positions in the list no longer match the tag.
class TagLibAsfEditor final : public IWMMetadataEditor {
public:
    HRESULT Open(const std::string& fileName) override {
        // Closing first means that a failed Open leaves the editor with no file, not with the
        // previous one.
        Close();
        auto file = std::make_unique<TagLib::ASF::File>(fileName.c_str(), true);
        // Checking tag() here lets the other methods use it without a null test of their own.
        if (!file->isValid() || !file->tag()) return WM_E_FILE_OPEN_FAILED;
        fFile = std::move(file);
        rebuild();
        return WM_S_OK;
    }

    // Drops changes that Flush has not saved. Calling it with no file open is harmless and
    // succeeds.
    HRESULT Close() override {
        fFile.reset();
        fEntries.clear();
        return WM_S_OK;
    }

    HRESULT Flush() override {
        if (!fFile) return WM_E_UNEXPECTED;
        if (!fFile->save()) return WM_E_FILE_WRITE;
        // Saving can change the file's length, which is listed as the FileSize entry.
        rebuild();
        return WM_S_OK;
    }

    // The result for a single stream is no upper bound for indices, since those run over the whole
    // list: if only the entry at index 7 belongs to stream 2, the count for stream 2 is 1.
    // Properties and description texts count as stream 0.
    HRESULT GetAttributeCountEx(std::uint16_t stream, std::uint16_t& count) override {
        if (!fFile) return WM_E_UNEXPECTED;
        count = 0;
        for (const Entry& e : fEntries)
            if (inStream(e, stream)) ++count;
        return WM_S_OK;
    }

    HRESULT GetAttributeByIndexEx(std::uint16_t stream, std::uint16_t index,
                                  WMAttribute& attribute) override {
        const Entry* entry = find(stream, index);
        // With no file open the list is empty and the lookup fails as well, so fFile tells a
        // closed editor from a bad index.
        if (!entry) return fFile ? WM_E_INVALIDARG : WM_E_UNEXPECTED;
        attribute = entry->attribute;
        return WM_S_OK;
    }

    // Indices come out in ascending order, which AddAttribute relies on. Finding nothing is a
    // success with an empty list.
    HRESULT GetAttributeIndices(std::uint16_t stream, const std::string& name,
                                std::vector<std::uint16_t>& indices) override {
        if (!fFile) return WM_E_UNEXPECTED;
        indices.clear();
        for (size_t index = 0; index < fEntries.size(); ++index) {
            const Entry& e = fEntries[index];
            if (inStream(e, stream) && SameName(e.attribute.name, name))
                indices.push_back(std::uint16_t(index));
        }
        return WM_S_OK;
    }

    // Type and source are checked before anything is altered, so a refused call leaves the tag as
    // it was. The language is used only for listed attributes; description texts have none.
    HRESULT ModifyAttribute(std::uint16_t stream, std::uint16_t index, WMT_ATTR_DATATYPE type,
                            std::uint16_t language, const TBytes& value) override {
        const Entry* entry = find(stream, index);
        if (!entry) return fFile ? WM_E_INVALIDARG : WM_E_UNEXPECTED;
        switch (entry->source) {
            case Source::Property: return WM_E_ATTRIBUTE_READ_ONLY;
            case Source::Description:
                if (type != WMT_TYPE_STRING) return WM_E_INVALIDARG;
                // An empty text makes the entry disappear at the next rebuild, and the later
                // indices move down by one.
                setDescription(entry->field, WMStringOf(value));
                break;
            case Source::Listed: {
                std::optional<TagLib::ASF::Attribute> attribute = ToTagLib(type, value);
                if (!attribute) return WM_E_INVALIDARG;
                TagLib::ASF::AttributeList& list = fFile->tag()->attributeListMap()[entry->key];
                attribute->setLanguage(language);
                // The replacement starts without the old stream number, so it is copied over
                // before the old attribute is overwritten. A change therefore never moves an
                // attribute to another stream, whatever stream the caller names.
                attribute->setStream(list[entry->position].stream());
                list[entry->position] = *attribute;
                break;
            }
        }
        // The entry pointer refers into fEntries and is invalid from here on.
        rebuild();
        return WM_S_OK;
    }

    HRESULT AddAttribute(std::uint16_t stream, const std::string& name, std::uint16_t& index,
                         WMT_ATTR_DATATYPE type, std::uint16_t language,
                         const TBytes& value) override {
        if (!fFile) return WM_E_UNEXPECTED;
        if (name.empty()) return WM_E_INVALIDARG;
        std::optional<DescriptionField> field = DescriptionFieldOf(name);
        // A description text can hold neither a stream nor a language. "Title" with stream 0 and
        // language 0 therefore replaces the existing title, while "Title" with language 1 is added
        // as an ordinary attribute.
        if (field && stream == 0 && language == 0) {
            if (type != WMT_TYPE_STRING) return WM_E_INVALIDARG;
            setDescription(*field, WMStringOf(value));
        } else {
            std::optional<TagLib::ASF::Attribute> attribute = ToTagLib(type, value);
            if (!attribute) return WM_E_INVALIDARG;
            attribute->setLanguage(language);
            attribute->setStream(stream);
            // TagLib appends to the values already stored under that key instead of replacing
            // them.
            fFile->tag()->addAttribute(ToTagLib(CanonicalName(name)), *attribute);
        }
        rebuild();
        std::vector<std::uint16_t> indices;
        // The position is known only after the rebuild. The search ignores case, so it also finds
        // a name that CanonicalName has respelled.
        GetAttributeIndices(kWMAllStreams, name, indices);
        if (indices.empty()) return WM_E_FAIL;  // an empty description text is no attribute
        // Takes the highest match: when a key has values at 9 and 10, the appended third one is at
        // 11.
        index = indices.back();
        return WM_S_OK;
    }

    HRESULT DeleteAttribute(std::uint16_t stream, std::uint16_t index) override {
        const Entry* entry = find(stream, index);
        if (!entry) return fFile ? WM_E_INVALIDARG : WM_E_UNEXPECTED;
        switch (entry->source) {
            case Source::Property: return WM_E_ATTRIBUTE_READ_ONLY;
            // Description texts cannot be removed from the tag as entries; emptying one has that
            // effect because rebuild skips empty texts.
            case Source::Description: setDescription(entry->field, ""); break;
            case Source::Listed: {
                TagLib::ASF::AttributeListMap& map = fFile->tag()->attributeListMap();
                TagLib::ASF::AttributeList& list = map[entry->key];
                list.erase(std::next(list.begin(), entry->position));
                // Removes the key along with its last value, so no empty list stays in the tag.
                // The list reference must not be used after this.
                if (list.isEmpty()) map.erase(entry->key);
                break;
            }
        }
        rebuild();
        return WM_S_OK;
    }

private:
    // Property entries are read-only values computed from the file, Description entries are the
    // five fixed texts, and Listed entries come from the tag's attribute map.
    enum class Source { Property, Description, Listed };
    // Which members count depends on source: field is used only for Description, key and position
    // only for Listed. The stream stays 0 for the other two sources.
    struct Entry {
        Source source = Source::Listed;
        DescriptionField field = DescriptionField::Title;
        TagLib::String key;
        // Index within the list stored under key, not within fEntries.
        unsigned int position = 0;
        int stream = 0;
        WMAttribute attribute;
    };

    // With 0xFFFF every attribute counts; otherwise those of that stream (0: the file itself).
    static bool inStream(const Entry& e, std::uint16_t stream) {
        return stream == kWMAllStreams || e.stream == stream;
    }

    // Indices count over all attributes whatever stream is named, so that an index found by
    // name can be passed on to a change.
    const Entry* find(std::uint16_t /*stream*/, std::uint16_t index) const {
        return index < fEntries.size() ? &fEntries[index] : nullptr;
    }

    // Needs an open file. Author and Description are called artist and comment in TagLib.
    TagLib::String description(DescriptionField field) const {
        TagLib::ASF::Tag* tag = fFile->tag();
        switch (field) {
            case DescriptionField::Title: return tag->title();
            case DescriptionField::Author: return tag->artist();
            case DescriptionField::Copyright: return tag->copyright();
            case DescriptionField::Description: return tag->comment();
            case DescriptionField::Rating: return tag->rating();
        }
        return {};
    }

    // Changes only the tag; the caller has to rebuild the list afterwards.
    void setDescription(DescriptionField field, const std::string& utf8) {
        TagLib::ASF::Tag* tag = fFile->tag();
        TagLib::String text = ToTagLib(utf8);
        switch (field) {
            case DescriptionField::Title: tag->setTitle(text); break;
            case DescriptionField::Author: tag->setArtist(text); break;
            case DescriptionField::Copyright: tag->setCopyright(text); break;
            case DescriptionField::Description: tag->setComment(text); break;
            case DescriptionField::Rating: tag->setRating(text); break;
        }
    }

    void addProperty(const char* name, WMT_ATTR_DATATYPE type, TBytes value) {
        Entry e;
        e.source = Source::Property;
        e.attribute = {name, type, 0, std::move(value)};
        fEntries.push_back(std::move(e));
    }

    // The list in the order the Windows Media header shows it: the read-only values of the
    // file first, then the content description, then the other attributes.
    void rebuild() {
        // Invalidates every Entry pointer handed out by find.
        fEntries.clear();
        // Without audio properties these three entries are left out and the list starts with
        // FileSize, so a property has no fixed index.
        if (const TagLib::ASF::Properties* p = fFile->audioProperties()) {
            constexpr std::uint64_t kUnitsPerMillisecond = 10000;  // 100-nanosecond units
            constexpr std::uint32_t kBitsPerKilobit = 1000;
            // A length of 180,000 ms is listed as 1,800,000,000 units.
            addProperty("Duration", WMT_TYPE_QWORD,
                        WMQWordValue(std::uint64_t(p->lengthInMilliseconds()) * kUnitsPerMillisecond));
            // TagLib gives kilobits per second, so 128 is listed as 128,000.
            addProperty("Bitrate", WMT_TYPE_DWORD,
                        WMDWordValue(std::uint32_t(p->bitrate()) * kBitsPerKilobit));
            addProperty("Is_Protected", WMT_TYPE_BOOL, WMDWordValue(p->isEncrypted() ? 1 : 0));
        }
        addProperty("FileSize", WMT_TYPE_QWORD, WMQWordValue(std::uint64_t(fFile->length())));
        for (const auto& [name, field] : kDescriptionNames) {
            TagLib::String text = description(field);
            // Absent texts take no index, so filling one in moves the entries behind it up by one.
            if (text.isEmpty()) continue;
            Entry e;
            e.source = Source::Description;
            e.field = field;
            e.attribute = {std::string(name), WMT_TYPE_STRING, 0, WMStringValue(FromTagLib(text))};
            fEntries.push_back(std::move(e));
        }
        // TagLib's map is sorted by key, so these attributes appear in key order rather than in
        // the order they were added. A new attribute can land in the middle and shift the indices
        // after it.
        for (const auto& [key, list] : fFile->tag()->attributeListMap()) {
            for (unsigned int i = 0; i < list.size(); ++i) {
                Entry e;
                e.key = key;
                e.position = i;
                e.stream = list[i].stream();
                e.attribute = FromTagLib(FromTagLib(key), list[i]);
                fEntries.push_back(std::move(e));
            }
        }
    }

    // Null while no file is open; the public methods test this to return WM_E_UNEXPECTED.
    std::unique_ptr<TagLib::ASF::File> fFile;
    std::vector<Entry> fEntries;
};

}  // namespace

bool LoadWMVCore() { return true; }
void UnloadWMVCore() {}

HRESULT WMCreateEditor(std::unique_ptr<IWMMetadataEditor>& editor) {
    editor = std::make_unique<TagLibAsfEditor>();
    return WM_S_OK;
}

TBytes WMDWordValue(std::uint32_t value) { return LittleEndian(value, 4); }
TBytes WMQWordValue(std::uint64_t value) { return LittleEndian(value, 8); }

// Writes two bytes per UTF-16 code unit, low byte first and without a terminator. A character
// above U+FFFF takes two units: U+1F600 becomes 3D D8 00 DE.
TBytes WMStringValue(const std::string& utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    TBytes out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(std::uint8_t(u));
        out.push_back(std::uint8_t(u >> 8));
    }
    return out;
}

// Accepts values of any length: 02 01 gives 258, an empty value gives 0, and bytes after the
// eighth are ignored because they would be shifted out of range.
std::uint64_t WMNumberOf(const TBytes& value) {
    std::uint64_t out = 0;
    for (size_t i = 0; i < value.size() && i < 8; ++i) out |= std::uint64_t(value[i]) << (8 * i);
    return out;
}

// Stops at the first zero unit, so texts stored with or without a terminator read alike: 41 00 00
// 00 42 00 gives "A". The i + 1 bound ignores a trailing odd byte.
std::string WMStringOf(const TBytes& value) {
    std::u16string units;
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
        char16_t u = char16_t(value[i] | value[i + 1] << 8);
        if (u == 0) break;
        units.push_back(u);
    }
    return Utf16ToUtf8(units);
}

}  // namespace melvane
