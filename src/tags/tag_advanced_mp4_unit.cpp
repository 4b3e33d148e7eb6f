/*
 * Moves the items of an MP4 tag into the handler's fields, covers and kept items, and back again.
 * A load checks the box structure first and then passes each item to ItemReader, which hands what
 * no field takes to fMoreTags. A save has ItemWriter edit a copy of the file, reads that copy back
 * and commits it only when the items agree. Both directions share the key tables below, and
 * fMoreTags decides which unmapped items survive, so a save that is to keep them relies on an
 * earlier load into the same handler.
 */
#include "tags/tag_advanced_mp4_unit.h"

#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "platform/exception.h"
#include "tags/mp4_box_format.h"
#include "tags/tag_advanced_id3_v24.h"
#include "tags/tag_file_replacement.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

namespace MP4 = TagLib::MP4;
using Tags = RAdvancedTags;

constexpr char kLoadSuffix[] = " (loadfromfile_mp4)";
constexpr char kSavePrefix[] = "savtofilemp4: ";
constexpr char kBoxesMisfit[] = ": MP4 box sizes do not fit into each other";
constexpr std::size_t kSignatureOffset = 4;
constexpr std::string_view kSignature = "ftyp";

// Item keys: TagLib spells them in Latin-1 ("\251" is "©").
constexpr char kYear[] = "\251day";
constexpr char kTrack[] = "trkn";
constexpr char kBpm[] = "tmpo";
constexpr char kCovers[] = "covr";

struct TextItem {
    const char* key;
    std::string Tags::*field;
};
// Used by ItemReader::read, ItemWriter::write and ItemWriter::mapped alike, so one entry here
// covers all three. Keys that need a conversion (year, track, bpm, covers) stay out, because read
// tests this table first and would store their plain text.
constexpr TextItem kTextItems[] = {
    {"\251nam", &Tags::Title},   {"\251ART", &Tags::Artist},  {"\251alb", &Tags::Album},
    {"\251gen", &Tags::genre},   {"\251cmt", &Tags::comment}, {"\251wrt", &Tags::composer},
    {"cprt", &Tags::copyright},  {"\251too", &Tags::encoder},
};

struct FreeFormText {
    std::string_view name;
    std::string Tags::*field;
};
// Names stand here without the prefix that FreeFormKey adds. Rating and synch position are handled
// apart, since their fields are integers and have a valid range.
constexpr FreeFormText kFreeFormTexts[] = {
    {kMp4FreeFormOrgArtist, &Tags::orgartist},
    {kMp4FreeFormUrl, &Tags::url},
    {kMp4FreeFormGroups, &Tags::v_groups},
};

TagLib::String Key(std::string_view latin1) { return TagLib::String(std::string(latin1), TagLib::String::Latin1); }
TagLib::String FreeFormKey(std::string_view name) { return Key(std::string(kMp4FreeFormPrefix) + std::string(name)); }
TagLib::String Text(const std::string& utf8) { return TagLib::String(utf8, TagLib::String::UTF8); }
// Names in fMoreTags have this UTF-8 form, while the key constants above are Latin-1. Compare a
// TagLib key with Key(...), and a kept name with Utf8(key), or keys with "©" will not match.
std::string Utf8(const TagLib::String& text) { return text.to8Bit(true); }

// Values "A" and "B" give "A; B". The separator depends on the text gathered so far, so empty
// values at the front add none: "" and "B" give "B".
std::string Joined(const TagLib::StringList& values)
{
    std::string out;
    for (const TagLib::String& value : values)
        out += (out.empty() ? "" : "; ") + Utf8(value);
    return out;
}

std::optional<std::int64_t> WholeNumber(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "12a", "", " 12" and values beyond 64 bits all give
    // nothing. A minus sign is accepted, so callers check the range themselves.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "n" or "n/total" (blanks allowed around the parts); nothing for any other text.
std::optional<std::pair<int, int>> TrackNumbers(const std::string& text)
{
    // "3 / 12" gives (3, 12) and "3" gives (3, 0), where total 0 means that none is stated. "3/",
    // "/12" and "1/2/3" give nothing, because each part must be a number by itself.
    const auto slash = text.find('/');
    const auto number = WholeNumber(Trim(text.substr(0, slash)));
    const auto total = slash == std::string::npos ? std::optional<std::int64_t>(0)
                                                   : WholeNumber(Trim(text.substr(slash + 1)));
    if (!number || !total || *number < 0 || *total < 0 || *number > 0xFFFF || *total > 0xFFFF)
        return std::nullopt;
    return std::pair<int, int>(static_cast<int>(*number), static_cast<int>(*total));
}

std::string TrackText(const MP4::Item::IntPair& pair)
{
    // Counterpart of TrackNumbers: (3, 12) becomes "3/12" and (3, 0) becomes "3", so a loaded
    // track text parses back to the same pair.
    return pair.second > 0 ? std::to_string(pair.first) + "/" + std::to_string(pair.second)
                           : std::to_string(pair.first);
}

std::string MimeOf(MP4::CoverArt::Format format, const TagLib::ByteVector& data)
{
    switch (format) {
    case MP4::CoverArt::JPEG: return "image/jpeg";
    case MP4::CoverArt::PNG: return "image/png";
    case MP4::CoverArt::BMP: return "image/bmp";
    case MP4::CoverArt::GIF: return "image/gif";
    default: break;
    }
    // Some writers leave the type open: the picture's own signature tells.
    if (data.startsWith(TagLib::ByteVector("\xFF\xD8", 2)))
        return "image/jpeg";
    if (data.startsWith(TagLib::ByteVector("\x89PNG", 4)))
        return "image/png";
    if (data.startsWith("BM"))
        return "image/bmp";
    if (data.startsWith("GIF8"))
        return "image/gif";
    // For a cover without a MIME type, this empty result makes FormatOf return nothing, and
    // writePictures then leaves the cover out.
    return {};
}

std::optional<MP4::CoverArt::Format> FormatOf(const std::string& mime, const TBytes& data)
{
    std::string kind = LowerCase(mime);
    // A stated MIME type wins over the data; the signature is consulted only when there is none.
    // Eight bytes are enough for that, as the longest signature MimeOf tests has four.
    if (kind.empty()) {
        const auto head = static_cast<unsigned int>(std::min<std::size_t>(data.size(), 8));
        kind = MimeOf(MP4::CoverArt::Unknown, TagLib::ByteVector(reinterpret_cast<const char*>(data.data()), head));
    }
    if (kind == "image/jpeg" || kind == "image/jpg")
        return MP4::CoverArt::JPEG;
    if (kind == "image/png")
        return MP4::CoverArt::PNG;
    if (kind == "image/bmp" || kind == "image/x-bmp" || kind == "image/x-ms-bmp")
        return MP4::CoverArt::BMP;
    if (kind == "image/gif")
        return MP4::CoverArt::GIF;
    return std::nullopt;
}

// Items that hold numbers, by key, for the text of kept items.
std::string KeptItemText(const std::string& key, const MP4::Item& item)
{
    // An item does not say here which type it holds, so anything without texts is read by the type
    // its key stands for. The result is only informative: a save looks at the kept item's name and
    // leaves the value in the file untouched.
    if (!item.toStringList().isEmpty())
        return Joined(item.toStringList());
    if (key == "disk")
        return TrackText(item.toIntPair());
    static constexpr std::string_view kBooleans[] = {"cpil", "pgap", "pcst", "hdvd", "shwm"};
    static constexpr std::string_view kBytes[] = {"rtng", "stik", "akID"};
    static constexpr std::string_view kUnsigned[] = {"tvsn", "tves", "cnID", "sfID", "atID", "geID", "cmID"};
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), key) != std::end(list); };
    if (in(kBooleans))
        return item.toBool() ? "1" : "0";
    if (in(kBytes))
        return std::to_string(item.toByte());
    if (in(kUnsigned))
        return std::to_string(item.toUInt());
    if (key == "plID")
        return std::to_string(item.toLongLong());
    // An unknown key gets an empty text but is still put among the kept items, so a save does not
    // remove it.
    return {};
}

// Items equal as far as the fields and kept items see them: keys, texts, number pairs, numbers
// and the pictures' data.
bool SameItems(const MP4::ItemMap& a, const MP4::ItemMap& b)
{
    // With equal sizes, finding each key of a in b is enough to show that both maps have the same
    // keys.
    if (a.size() != b.size())
        return false;
    for (const auto& [key, item] : a) {
        if (!b.contains(key))
            return false;
        const MP4::Item& other = b[key];
        if (item.toStringList() != other.toStringList())
            return false;
        if ((key == kTrack || key == "disk") && (item.toIntPair().first != other.toIntPair().first ||
                                                 item.toIntPair().second != other.toIntPair().second))
            return false;
        if (key == kBpm && item.toInt() != other.toInt())
            return false;
        // Pictures are compared in order and by their bytes; a different format mark alone does
        // not count as a difference.
        const MP4::CoverArtList pictures = item.toCoverArtList(), otherPictures = other.toCoverArtList();
        if (pictures.size() != otherPictures.size())
            return false;
        for (auto p = pictures.begin(), q = otherPictures.begin(); p != pictures.end(); ++p, ++q)
            if (p->data() != q->data())
                return false;
    }
    return true;
}

class ItemReader {
public:
    ItemReader(TAdvancedDatahandler& handler, bool readPictures) : fHandler(handler), fReadPictures(readPictures) {}

    void read(const TagLib::String& key, const MP4::Item& item)
    {
        Tags& tags = fHandler.fTags;
        const std::string name = Utf8(key);
        // The order of tests matters: text table, then the converted keys, then free-form names,
        // and only what is left over is kept. An item that landed both in a field and in fMoreTags
        // would be shown twice.
        for (const TextItem& text : kTextItems)
            if (key == Key(text.key)) {
                tags.*text.field = Joined(item.toStringList());
                return;
            }
        if (key == Key(kYear)) {
            // Only the year of a full date reaches the field: "2003-05-01" becomes "2003".
            // ItemWriter::writeYear shortens the stored date the same way before it decides
            // whether to replace it.
            tags.Year = id3::YearOfTimestamp(Joined(item.toStringList()));
        } else if (key == Key(kTrack)) {
            tags.Track = TrackText(item.toIntPair());
        } else if (key == Key(kBpm)) {
            tags.bpm = std::to_string(item.toInt());
        } else if (key == Key(kCovers)) {
            if (fReadPictures)
                readPictures(item.toCoverArtList());
        } else if (!readFreeForm(name, Joined(item.toStringList()))) {
            keep(name, KeptItemText(name, item));
        }
    }

private:
    // Returns true when a field has taken the item, even if its value was out of range. False
    // sends it on to keep(), which also covers unknown names under the same prefix.
    bool readFreeForm(const std::string& key, const std::string& value)
    {
        if (!key.starts_with(kMp4FreeFormPrefix))
            return false;
        const std::string_view name = std::string_view(key).substr(kMp4FreeFormPrefix.size());
        Tags& tags = fHandler.fTags;
        for (const FreeFormText& text : kFreeFormTexts)
            if (name == text.name) {
                tags.*text.field = value;
                return true;
            }
        if (name == kMp4FreeFormRating) {
            const auto rating = WholeNumber(Trim(value));
            // 0 stands for "no rating": "4" gives 4, while "7" or "good" gives 0. ItemWriter
            // removes the item for 0, so such a value does not survive a load followed by a save.
            tags.v_rating = rating && *rating >= 1 && *rating <= 5 ? static_cast<std::int32_t>(*rating) : 0;
            return true;
        }
        if (name == kMp4FreeFormSynchPos) {
            const auto position = WholeNumber(Trim(value));
            tags.v_synchpos = position && *position > 0 && *position <= INT32_MAX ? static_cast<std::int32_t>(*position) : 0;
            return true;
        }
        return false;
    }

    void readPictures(const MP4::CoverArtList& pictures)
    {
        for (const MP4::CoverArt& picture : pictures) {
            const TagLib::ByteVector data = picture.data();
            if (data.isEmpty())
                continue;
            RCover cover;
            cover.CoverType = 3;  // MP4 pictures have no type; they serve as the front cover
            cover.CoverTypeText = CoverTypeName(cover.CoverType);
            cover.CoverStream = std::make_shared<TBytes>(data.begin(), data.end());
            cover.CoverMime = MimeOf(picture.format(), data);
            fHandler.fCovers.push_back(std::move(cover));
        }
    }

    void keep(const std::string& key, const std::string& text)
    {
        RAdvancedRawTag raw;
        // removeItemsNotKept matches on frametype and framename together. If either were set
        // differently here, the next save would drop the item.
        raw.frametype = RTagtyp::tt_mp4;
        raw.framename = key;
        raw.framewertString = text;
        fHandler.fMoreTags.push_back(std::move(raw));
    }

    TAdvancedDatahandler& fHandler;
    bool fReadPictures;
};

// Changes only the tag object in memory; nothing reaches the disk until the caller saves the
// TagLib file. It holds references, so the tag and the handler must outlive it.
class ItemWriter {
public:
    ItemWriter(MP4::Tag& tag, const TAdvancedDatahandler& handler) : fTag(tag), fHandler(handler) {}

    void write()
    {
        const Tags& tags = fHandler.fTags;
        for (const TextItem& text : kTextItems)
            setText(Key(text.key), tags.*text.field);
        writeYear(tags.Year);
        writeTrack(tags.Track);
        writeBpm(tags.bpm);
        for (const FreeFormText& text : kFreeFormTexts)
            setText(FreeFormKey(text.name), tags.*text.field);
        // The same range as in ItemReader; a rating outside 1 to 5 becomes an empty text, which
        // makes setText remove the item.
        const bool rated = tags.v_rating >= 1 && tags.v_rating <= 5;
        setText(FreeFormKey(kMp4FreeFormRating), rated ? std::to_string(tags.v_rating) : "");
        setText(FreeFormKey(kMp4FreeFormSynchPos), tags.v_synchpos > 0 ? std::to_string(tags.v_synchpos) : "");
        writePictures();
        removeItemsNotKept();
    }

private:
    void setText(const TagLib::String& key, const std::string& value)
    {
        // An empty field deletes its item instead of storing an empty text. Otherwise the whole
        // list is replaced by one value, so texts that the load joined to "A; B" are stored as
        // that single text.
        if (value.empty())
            fTag.removeItem(key);
        else
            fTag.setItem(key, TagLib::StringList(Text(value)));
    }

    // A date the file holds stays as long as its year is the year written.
    void writeYear(const std::string& year)
    {
        const TagLib::String key = Key(kYear);
        // With "2003-05-01" in the file, year "2003" leaves the item alone, so month and day
        // survive a load and save. Year "2004" replaces the whole date with "2004".
        if (!year.empty() && fTag.contains(key) &&
            id3::YearOfTimestamp(Joined(fTag.item(key).toStringList())) == year)
            return;
        setText(key, year);
    }

    // A track text that is no number (or pair of numbers) leaves the item as it is.
    void writeTrack(const std::string& track)
    {
        if (track.empty()) {
            fTag.removeItem(Key(kTrack));
        } else if (const auto numbers = TrackNumbers(track)) {
            fTag.setItem(Key(kTrack), MP4::Item(numbers->first, numbers->second));
        }
    }

    void writeBpm(const std::string& bpm)
    {
        // "120" sets the item and an empty text removes it; "120.5" or "70000" leaves the stored
        // value as it is.
        if (bpm.empty()) {
            fTag.removeItem(Key(kBpm));
        } else if (const auto value = WholeNumber(bpm); value && *value >= 0 && *value <= 0xFFFF) {
            fTag.setItem(Key(kBpm), MP4::Item(static_cast<int>(*value)));
        }
    }

    // Pictures of a kind MP4 names (JPEG, PNG, BMP, GIF); others cannot be stored.
    void writePictures()
    {
        // The list is built anew from fCovers and replaces all stored pictures. When no cover can
        // be stored, the item itself is removed, so an empty fCovers clears the pictures.
        MP4::CoverArtList pictures;
        for (const RCover& cover : fHandler.fCovers) {
            if (!cover.CoverStream || cover.CoverStream->empty())
                continue;
            const auto format = FormatOf(cover.CoverMime, *cover.CoverStream);
            if (!format)
                continue;
            const TBytes& bytes = *cover.CoverStream;
            pictures.append(MP4::CoverArt(*format, TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()),
                                                                      static_cast<unsigned int>(bytes.size()))));
        }
        if (pictures.isEmpty())
            fTag.removeItem(Key(kCovers));
        else
            fTag.setItem(Key(kCovers), MP4::Item(pictures));
    }

    // Must answer true for each key that write() sets. Those items are not in fMoreTags, so
    // removeItemsNotKept would otherwise delete what was just written.
    bool mapped(const TagLib::String& key) const
    {
        if (key == Key(kYear) || key == Key(kTrack) || key == Key(kBpm) || key == Key(kCovers))
            return true;
        for (const TextItem& text : kTextItems)
            if (key == Key(text.key))
                return true;
        const std::string name = Utf8(key);
        if (!name.starts_with(kMp4FreeFormPrefix))
            return false;
        const std::string_view own = std::string_view(name).substr(kMp4FreeFormPrefix.size());
        return own == kMp4FreeFormRating || own == kMp4FreeFormSynchPos ||
               std::any_of(std::begin(kFreeFormTexts), std::end(kFreeFormTexts),
                           [&](const FreeFormText& text) { return own == text.name; });
    }

    // Items that no field holds stay when the caller kept them; the others go.
    void removeItemsNotKept()
    {
        // Keys are gathered first, because removing an item inside the loop would change the map
        // being walked.
        std::vector<TagLib::String> gone;
        for (const auto& [key, item] : fTag.itemMap()) {
            if (mapped(key))
                continue;
            const std::string name = Utf8(key);
            const bool kept = std::any_of(fHandler.fMoreTags.begin(), fHandler.fMoreTags.end(),
                                          [&](const RAdvancedRawTag& raw) {
                                              // Kept entries of other tag formats do not count,
                                              // even under the same name. Entries only protect
                                              // items already in the file; a name the file lacks
                                              // is not added.
                                              return raw.frametype == RTagtyp::tt_mp4 && raw.framename == name;
                                          });
            if (!kept)
                gone.push_back(key);
        }
        for (const TagLib::String& key : gone)
            fTag.removeItem(key);
    }

    MP4::Tag& fTag;
    const TAdvancedDatahandler& fHandler;
};

// Raises unless the file's boxes are fit for TagLib (mp4_box_format.h).
void CheckBoxes(const std::string& filename, const std::string& failure)
{
    TTagFileStream file = TTagFileStream::openRead(filename);
    const bool consistent = mp4::BoxesConsistent(
        static_cast<std::uint64_t>(file.size()), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            // Seeking before each read lets the check ask for offsets in any order; the returned
            // count tells it when the file ends early.
            file.seek(static_cast<std::int64_t>(offset));
            return file.read(out.data(), out.size());
        });
    if (!consistent)
        throw Exception(failure);
}

}  // namespace

bool HasMp4Signature(const std::string& filename)
{
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        char head[kSignatureOffset + kSignature.size()];
        // Eight bytes are needed: four of box size, which are not looked at, and the four of
        // "ftyp". A shorter file is simply no match.
        if (file.read(head, sizeof head) != sizeof head)
            return false;
        return std::string_view(head + kSignatureOffset, kSignature.size()) == kSignature;
    } catch (const std::exception&) {
        // A file that cannot be opened or read counts as having no signature; the caller gets no
        // error text.
        return false;
    }
}

bool TAdvancedMP4::loadfromfile_mp4(const std::string& filename, RTagtyp tagtyp_, bool readbinaryobjects)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.BeginLoad(tagtyp_);
    try {
        // Runs before TagLib opens the file, so boxes that do not fit together end the load here
        // with an error.
        CheckBoxes(filename, filename + kBoxesMisfit);
        // The second argument turns off reading of audio properties, as only the tag is needed.
        MP4::File file(filename.c_str(), false);
        if (!file.isValid() || file.tag() == nullptr)
            throw Exception(filename + " konnte nicht geöffnet werden!");
        const MP4::ItemMap& items = file.tag()->itemMap();
        handler.ftagpresent = !items.isEmpty();
        ItemReader reader(handler, readbinaryobjects);
        for (const auto& [key, item] : items)
            reader.read(key, item);
        return true;
    } catch (const std::exception& e) {
        handler.fError = e.what() + std::string(kLoadSuffix);
        return false;
    }
}

bool TAdvancedMP4::savetofile_mp4(const std::string& filename, bool keintag,
                                  const PcbTagUserProcess& userprocesspointer)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.fError.clear();
    try {
        TrimFieldTexts(handler.fTags);
        // With keintag nothing from the handler is written, so an incomplete load does not matter.
        if (!keintag)
            handler.CheckReadWhole();
        ReportTagProgress(userprocesspointer, 0, 0, "Preset");
        TTagFileStream source = TTagFileStream::openRead(filename);
        TTagFileReplacement replacement(filename);
        ReportTagProgress(userprocesspointer, 0, 0, "CopyData");
        handler.FIO_copyfiledata(source, replacement.stream(), "CopyData", userprocesspointer, 0, 0);
        source.close();
        // The boxes are checked in the copy TagLib is about to edit, not in the file, which may
        // change meanwhile.
        CheckBoxes(replacement.reopenPath(), filename + kBoxesMisfit);
        // Declared outside the block so that the list of items outlives the TagLib file. The
        // block's end closes that file, and only then is the copy opened again for the checks.
        MP4::ItemMap written;
        {
            ReportTagProgress(userprocesspointer, 0, 0, "CreateTagFrame");
            MP4::File file(replacement.reopenPath().c_str(), false);
            // Unlike the load, this also refuses a file that TagLib could open only for reading,
            // since the copy has to be changed.
            if (!file.isValid() || file.tag() == nullptr || file.readOnly())
                throw Exception(filename + " konnte nicht geöffnet werden!");
            MP4::Tag& tag = *file.tag();
            if (keintag) {
                std::vector<TagLib::String> keys;
                for (const auto& [key, item] : tag.itemMap())
                    keys.push_back(key);
                for (const TagLib::String& key : keys)
                    tag.removeItem(key);
            } else {
                ItemWriter(tag, handler).write();
            }
            // Taken before save(), so it holds what was meant to be stored and can be compared
            // with what a fresh read finds.
            written = tag.itemMap();
            if (!file.save())
                throw Exception("MP4 save error");
        }
        // Before the copy takes the file's place, it must read back with what was written: in a
        // file of unusual layout TagLib may write items where no reader looks for them.
        CheckBoxes(replacement.reopenPath(), "MP4 save error: the boxes written do not fit into each other");
        MP4::File check(replacement.reopenPath().c_str(), false);
        // Any difference throws here, before commit, and the file keeps its old content.
        if (!check.isValid() || check.tag() == nullptr || !SameItems(written, check.tag()->itemMap()))
            throw Exception("MP4 save error: the items written do not read back");
        ReportTagProgress(userprocesspointer, 0, 0, "movefile");
        // The only step that replaces the named file, so it has to stay behind all checks.
        replacement.commit();
        return true;
    } catch (const std::exception& e) {
        handler.fError = kSavePrefix + std::string(e.what());
        return false;
    }
}

}  // namespace melvane
