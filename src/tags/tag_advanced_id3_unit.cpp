#include "tags/tag_advanced_id3_unit.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"
#include "tags/bufhelper_unit.h"
#include "tags/tag_advanced_id3_frames.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

bool fileExists(const std::string& name)
{
    struct stat st {};
    return stat(name.c_str(), &st) == 0;
}

// Which field a text frame fills (both the 2.3+ and the 2.2 ID of a row).
std::string* textField(RAdvancedTags& tags, const std::string& id)
{
    struct Row {
        const char* id;
        const char* id22;
        std::string RAdvancedTags::*field;
    };
    static const Row kRows[] = {
        {"TIT2", "TT2", &RAdvancedTags::Title},     {"TPE1", "TP1", &RAdvancedTags::Artist},
        {"TALB", "TAL", &RAdvancedTags::Album},     {"TYER", "TYE", &RAdvancedTags::Year},
        {"TCON", "TCO", &RAdvancedTags::genre},     {"TRCK", "TRK", &RAdvancedTags::Track},
        {"TOPE", "TOA", &RAdvancedTags::orgartist}, {"TCOM", "TCM", &RAdvancedTags::composer},
        {"WXXX", "WXX", &RAdvancedTags::url},       {"WOAR", "WOAR", &RAdvancedTags::url},
        {"COMM", "COM", &RAdvancedTags::comment},   {"TCOP", "WCP", &RAdvancedTags::copyright},
        {"TENC", "TEN", &RAdvancedTags::encoder},   {"TBPM", "TBPM", &RAdvancedTags::bpm},
    };
    for (const Row& row : kRows)
        if (id == row.id || id == row.id22)
            return &(tags.*row.field);
    return nullptr;
}

struct FrameRead {
    std::string id;
    std::span<const std::uint8_t> raw;
    TBytes flags;
    bool compressedOrEncrypted = false;
    std::string text;
    std::int64_t headerOffset = 0;  // in the file
};

// Puts one frame into the fields or the pictures; false when no rule took it.
bool applyFrame(TAdvancedDatahandler& handler, const FrameRead& frame)
{
    if (frame.compressedOrEncrypted)
        return false;
    RAdvancedTags& tags = handler.fTags;
    if (std::string* field = textField(tags, frame.id)) {
        *field = frame.text;
        return true;
    }
    if (frame.id == "POSS") {
        if (frame.raw.size() != id3::kPossSize || frame.raw[0] != id3::kPossMilliseconds)
            return false;
        tags.v_synchpos = static_cast<std::int32_t>(ReadUInt31BE(frame.raw.data() + 1));
        return true;
    }
    if (frame.id == "POPM") {
        if (frame.raw.size() <= 1)
            return false;
        const auto zero = std::find(frame.raw.begin(), frame.raw.end(), 0);
        const bool hasRating = zero != frame.raw.end() && zero + 1 != frame.raw.end();
        tags.v_rating = hasRating ? id3::RatingFromPopm(*(zero + 1)) : 0;
        return true;
    }
    if (frame.id == "PRIV") {
        const auto record = id3::ParsePrivateRecord(frame.text);
        if (!record)
            return false;
        if (record->rating)
            tags.v_rating = *record->rating;
        if (record->groups)
            tags.v_groups = *record->groups;
        return true;
    }
    if (frame.id == "APIC") {
        if (frame.raw.size() < id3::kMinPictureFrameSize)
            return false;
        const auto picture = id3::ParsePicture(frame.raw);
        if (!picture)
            return false;
        RCover cover;
        cover.CoverType = picture->type;
        cover.CoverTypeText = CoverTypeName(picture->type);
        cover.CoverStream =
            std::make_shared<TBytes>(frame.raw.begin() + picture->dataOffset, frame.raw.end());
        cover.CoverMime = picture->mime;
        handler.fCovers.push_back(std::move(cover));
        return true;
    }
    return false;
}

void keepFrame(TAdvancedDatahandler& handler, const FrameRead& frame)
{
    RAdvancedRawTag item;
    item.frametype = RTagtyp::tt_id3v2;
    item.framename = frame.id;
    item.frameflags = frame.flags;
    item.frameiscompressedorencryped = frame.compressedOrEncrypted;
    item.framewertraw.assign(frame.raw.begin(), frame.raw.end());
    item.framewertString = frame.text;
    item.DebugFrameOffset = static_cast<std::int32_t>(frame.headerOffset);
    item.DebugFrameLen = static_cast<std::int32_t>(frame.raw.size());
    handler.fMoreTags.push_back(std::move(item));
}

// Walks the frames of the tag data (the bytes after the tag header).
void readFrames(TAdvancedDatahandler& handler, std::uint8_t version, std::uint8_t flags,
                std::span<const std::uint8_t> data, bool readbinaryobjects)
{
    const std::size_t headerSize = version < 3 ? id3::kFrameHeaderSize22 : id3::kFrameHeaderSize;
    const std::size_t idLength = version < 3 ? 3 : 4;
    const std::uint64_t extended = id3::ExtendedHeaderLength(version, flags, data);
    if (extended >= data.size())
        return;
    std::size_t pos = static_cast<std::size_t>(extended);
    while (pos + headerSize <= data.size()) {
        FrameRead frame;
        frame.id = id3::FrameId(data, pos, idLength);
        if (frame.id.empty())
            break;
        const std::uint64_t size = id3::FrameSize(version, data, pos);
        if (version >= 3) {
            frame.flags = {data[pos + 8], data[pos + 9]};
            const std::uint8_t format = data[pos + 9];
            frame.compressedOrEncrypted =
                version == 3 ? (format & (id3::kFlag23Compressed | id3::kFlag23Encrypted)) != 0
                             : (format & (id3::kFlag24Compressed | id3::kFlag24Encrypted)) != 0;
        }
        const std::size_t dataStart = pos + headerSize;
        frame.headerOffset = static_cast<std::int64_t>(id3::kTagHeaderSize + pos);
        const bool inside = dataStart + size <= data.size();
        const bool binary = id3::IsBinaryFrame(frame.id);
        if (inside) {
            frame.raw = data.subspan(dataStart, static_cast<std::size_t>(size));
            const std::size_t skip = id3::TextSkip(frame.id, frame.raw);
            const bool used = size > skip &&
                              static_cast<std::int64_t>(size - skip) <= id3::kMaxFrameDataSize &&
                              (!binary || readbinaryobjects);
            if (used) {
                if (!binary)
                    frame.text = id3::FrameText(frame.id, frame.raw, skip);
                if (!applyFrame(handler, frame) && version >= 3 && frame.id.size() == 4)
                    keepFrame(handler, frame);
            }
        }
        const std::uint64_t next = dataStart + size;
        if (next > data.size())
            break;
        pos = static_cast<std::size_t>(next);
    }
}

}  // namespace

bool TAdvancedID3::loadfromfile_id3v2(const std::string& filename, RTagtyp tagtyp_,
                                      bool readbinaryobjects)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.fError.clear();
    handler.ftagtyp = tagtyp_;
    handler.ftagvers = 0;
    handler.ftagsize = 0;
    handler.ftagpresent = false;
    bool walking = false;
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        if (file.size() <= id3::kMinFileSize)
            throw Exception(filename + " < " + "512");
        std::uint8_t header[id3::kTagHeaderSize];
        file.readBuffer(header, sizeof header);
        if (std::memcmp(header, "ID3", 3) != 0)
            return true;
        handler.ftagpresent = true;
        handler.ftagvers = header[3];
        std::int64_t tagSize = ReadSynchsafe(header + id3::kSizeOffset) + id3::kTagHeaderSize;
        if (tagSize <= static_cast<std::int64_t>(id3::kTagHeaderSize))
            throw Exception("id3v2 header len error [<10Bytes]");
        if (tagSize > id3::kMaxTagSizeRead) {
            tagSize = id3::kMaxTagSizeRead;
            handler.fError = "ID3v2-Tag header len error [>buffer]";
        }
        handler.ftagsize = static_cast<std::int32_t>(tagSize);
        const auto dataSize = static_cast<std::size_t>(tagSize) - id3::kTagHeaderSize;
        file.readBuffer(handler.bufRW.data(), dataSize);
        file.close();
        handler.fMoreTags.clear();
        walking = true;
        readFrames(handler, header[3], header[5],
                   std::span<const std::uint8_t>(handler.bufRW.data(), dataSize),
                   readbinaryobjects);
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string(e.what()) + (walking ? "(loadfromfileid3v2)" : " (loadfromfileid3v2)");
        return false;
    }
}

bool TAdvancedID3::createtagbuf(std::int64_t& tagLength, bool padding, bool writeunicode)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    tagLength = 0;
    try {
        const int codePage = writeunicode ? CP_UTF16LE : CP_WINDOWS1252;
        const std::uint8_t encoding = writeunicode ? id3::kEncodingUtf16 : id3::kEncodingLatin1;
        RAdvancedTags& tags = handler.fTags;
        for (std::string* text : {&tags.Track, &tags.Title, &tags.Artist, &tags.Album, &tags.Year,
                                  &tags.genre, &tags.comment, &tags.orgartist, &tags.composer,
                                  &tags.url, &tags.copyright, &tags.encoder, &tags.bpm})
            *text = Trim(*text);

        const std::span<std::uint8_t> buffer = handler.bufRW.span();
        // The frames must fit into the work buffer together with their headers and the padding.
        const auto limit = static_cast<std::int64_t>(
            std::min<std::size_t>(buffer.size(), id3::kMaxTagSizeWritten));
        std::int64_t position = 0;
        std::int64_t framesWritten = 0;
        const std::uint8_t header[] = {'I', 'D', '3', id3::kVersionWritten, 0, 0, 0, 0, 0, 0};
        BytesToBuf(header, buffer, position, 0, 0);

        auto writeFrame = [&](const std::string& id, std::span<const std::uint8_t> flags,
                              std::span<const std::uint8_t> data) {
            if (data.empty())
                return;
            const auto needed = position + static_cast<std::int64_t>(id3::kFrameHeaderSize) +
                                static_cast<std::int64_t>(data.size()) +
                                static_cast<std::int64_t>(id3::kPaddingWritten);
            if (needed > limit)
                throw Exception("TagSize error " + id);
            const auto size = WriteUInt32BE(static_cast<std::uint32_t>(data.size()));
            if (!StringToBuf(id, buffer, position, 4, 0))
                throw Exception("StringToBuf() error");
            if (!BytesToBuf(size, buffer, position, 0, 0) || !BytesToBuf(flags, buffer, position, 2, 0) ||
                !BytesToBuf(data, buffer, position, 0, 0))
                throw Exception("BytesToBuf() error");
            ++framesWritten;
        };
        static const std::uint8_t kNoFlags[2] = {0, 0};
        auto textFrame = [&](const char* id, const std::string& value) {
            const TBytes text = StringToBytes(value, codePage, true);
            if (!text.empty())
                writeFrame(id, kNoFlags, AddByte(encoding, text, 0));
        };

        textFrame("TIT2", tags.Title);
        textFrame("TPE1", tags.Artist);
        textFrame("TALB", tags.Album);
        textFrame("TYER", tags.Year);
        textFrame("TCON", tags.genre);
        textFrame("TRCK", tags.Track);
        textFrame("TOPE", tags.orgartist);
        textFrame("TCOM", tags.composer);
        // URL frames hold ISO-8859-1 by definition, whatever the other texts use.
        writeFrame("WOAR", kNoFlags, id3::Latin1Bytes(tags.url));
        const TBytes comment = StringToBytes(tags.comment, codePage, true);
        if (!comment.empty()) {
            // encoding | language (3) | empty description with its terminator | text
            TBytes data{encoding};
            const std::string language = SystemLanguageCode();
            data.insert(data.end(), language.begin(), language.end());
            if (writeunicode)
                data.insert(data.end(), {0xFF, 0xFE, 0x00, 0x00});
            else
                data.push_back(0);
            data.insert(data.end(), comment.begin(), comment.end());
            writeFrame("COMM", kNoFlags, data);
        }
        textFrame("TCOP", tags.copyright);
        textFrame("TENC", tags.encoder);
        textFrame("TBPM", tags.bpm);
        const bool rated = tags.v_rating >= 1 && tags.v_rating <= 5;
        if (rated || !tags.v_groups.empty())
            writeFrame("PRIV", kNoFlags, id3::BuildPrivateRecord(tags.v_rating, tags.v_groups));
        if (rated) {
            TBytes data(std::begin(id3::kPopmEmail), std::end(id3::kPopmEmail));  // with its zero
            data.push_back(id3::PopmFromRating(tags.v_rating));
            writeFrame("POPM", kNoFlags, data);
        }
        if (tags.v_synchpos > 0) {
            TBytes data{id3::kPossMilliseconds};
            const auto value = WriteUInt32BE(static_cast<std::uint32_t>(tags.v_synchpos));
            data.insert(data.end(), value.begin(), value.end());
            writeFrame("POSS", kNoFlags, data);
        }
        std::size_t pictures = 0;
        for (const RCover& cover : handler.fCovers) {
            if (pictures >= id3::kMaxPicturesWritten)
                break;
            if (!cover.CoverStream || cover.CoverStream->empty() || cover.CoverMime.empty())
                continue;
            // encoding 0 | MIME | 0 | picture type | empty description 0 | picture
            TBytes data{id3::kEncodingLatin1};
            const TBytes mime = StringToLowBytes(cover.CoverMime);
            data.insert(data.end(), mime.begin(), mime.end());
            data.push_back(0);
            data.push_back(cover.CoverType);
            data.push_back(0);
            data.insert(data.end(), cover.CoverStream->begin(), cover.CoverStream->end());
            writeFrame("APIC", kNoFlags, data);
            ++pictures;
        }
        std::size_t kept = 0;
        for (const RAdvancedRawTag& item : handler.fMoreTags) {
            if (kept >= id3::kMaxKeptFramesWritten)
                break;
            if (item.frametype != RTagtyp::tt_id3v2 || item.framename.size() != 4 ||
                item.frameflags.size() != 2)
                continue;
            writeFrame(item.framename, item.frameflags, item.framewertraw);
            ++kept;
        }

        if (framesWritten == 0)
            return true;
        if (padding) {
            std::fill_n(buffer.begin() + position, id3::kPaddingWritten, 0);
            position += static_cast<std::int64_t>(id3::kPaddingWritten);
        }
        tagLength = position;
        const auto size = WriteSynchsafe(static_cast<std::uint32_t>(tagLength - id3::kTagHeaderSize));
        std::copy(size.begin(), size.end(), buffer.begin() + id3::kSizeOffset);
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string(e.what()) + " (createtagbuf)";
        tagLength = 0;
        return false;
    }
}

bool TAdvancedID3::savetofile_id3v2(const std::string& filename, bool keintag,
                                    const PcbTagUserProcess& userprocesspointer,
                                    bool writeunicode)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.fError.clear();
    std::string tmpName;
    try {
        ReportTagProgress(userprocesspointer, 0, 0, "Preset");
        handler.bufRW.zeroFill();
        TTagFileStream source = TTagFileStream::openRead(filename);
        const std::int64_t sourceSize = source.size();
        if (sourceSize <= id3::kMinFileSize)
            throw Exception(filename + " < " + "512");
        std::uint8_t header[id3::kTagHeaderSize];
        source.readBuffer(header, sizeof header);
        std::int64_t oldTagLength = 0;
        if (std::memcmp(header, "ID3", 3) == 0) {
            oldTagLength = ReadSynchsafe(header + id3::kSizeOffset) + id3::kTagHeaderSize;
            // A 2.4 footer belongs to the tag, not to the audio behind it.
            if (header[3] == 4 && (header[5] & id3::kFlagFooter) != 0)
                oldTagLength += id3::kFooterSize;
            if (oldTagLength <= static_cast<std::int64_t>(id3::kTagHeaderSize))
                oldTagLength = 0;
        }
        if (keintag && oldTagLength == 0)
            return true;

        tmpName = handler.FIO_createtmpfilename(filename);
        TTagFileStream target = handler.FIO_createtmpfilestream(tmpName);
        if (!keintag) {
            ReportTagProgress(userprocesspointer, 0, 0, "tagcreate");
            std::int64_t tagLength = 0;
            if (!createtagbuf(tagLength, true, writeunicode))
                throw Exception(handler.fError);
            if (tagLength > 0)
                target.writeBuffer(handler.bufRW.data(), static_cast<std::size_t>(tagLength));
        }
        ReportTagProgress(userprocesspointer, 0, 0, "copydata");
        handler.FIO_copyfiledata(source, target, "(copy data)", userprocesspointer, oldTagLength, 0);
        source.close();
        target.close();
        if (fileExists(tmpName) && handler.fError.empty()) {
            ReportTagProgress(userprocesspointer, 0, 0, "movefile");
            handler.FIO_movefile(tmpName, filename);
        }
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string("savtofileid3v2: ") + e.what();
        if (!tmpName.empty() && fileExists(tmpName))
            ::unlink(tmpName.c_str());
        return false;
    }
}

}  // namespace melvane
