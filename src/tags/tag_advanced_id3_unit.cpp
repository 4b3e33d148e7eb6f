/*
 * Loads the ID3v2 tag at the start of a file into the data handler and builds a 2.3 tag from it
 * again. A load reads the tag into the handler's bufRW and walks it frame by frame: what a rule
 * takes becomes a field or a picture, and other frames of 2.3 and 2.4 tags are copied into
 * fMoreTags. A save reuses bufRW to build the new tag from fields, pictures and kept frames, in
 * that order, and then copies the audio behind it into a replacement file that is committed last.
 * Exceptions end in the public methods, which put the message into fError and return false.
 */
#include "tags/tag_advanced_id3_unit.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/exception.h"
#include "tags/bufhelper_unit.h"
#include "tags/tag_advanced_id3_fields.h"
#include "tags/tag_advanced_id3_frames.h"
#include "tags/tag_advanced_id3_v24.h"
#include "tags/tag_file_replacement.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

using id3::FrameRead;

// Puts one frame into the fields or the pictures; false when no rule took it.
bool applyFrame(TAdvancedDatahandler& handler, const FrameRead& frame)
{
    // The bytes of such a frame do not have the layout the rules parse. Returning false lets the
    // reader keep them as they are.
    if (frame.compressedOrEncrypted)
        return false;
    if (const id3::FieldFrame* row = id3::FieldFrameReading(frame.id))
        return row->apply(*row, handler.fTags, frame);
    if (frame.id == "APIC") {
        if (frame.raw.size() < id3::kMinPictureFrameSize)
            return false;
        const auto picture = id3::ParsePicture(frame.raw);
        if (!picture)
            return false;
        RCover cover;
        cover.CoverType = picture->type;
        cover.CoverTypeText = CoverTypeName(picture->type);
        // Copies the picture out, because raw is only a view of bufRW, which the next save
        // overwrites.
        cover.CoverStream =
            std::make_shared<TBytes>(frame.raw.begin() + picture->dataOffset, frame.raw.end());
        cover.CoverMime = picture->mime;
        handler.fCovers.push_back(std::move(cover));
        return true;
    }
    return false;
}

// Walks the frames of the tag data (the bytes after the tag header), puts them into the fields
// and keeps the others, within the limits of what a save can write back.
class Id3FrameReader {
public:
    Id3FrameReader(TAdvancedDatahandler& handler, std::uint8_t version, bool readbinaryobjects)
        : fHandler(handler), fVersion(version), fReadBinary(readbinaryobjects)
    {
    }

    // data starts behind the tag header, so positions here are 10 lower than in the file. An
    // extended header that fills or exceeds the data leaves no frames to read.
    void walk(std::uint8_t flags, std::span<const std::uint8_t> data)
    {
        const std::size_t headerSize = fVersion < 3 ? id3::kFrameHeaderSize22 : id3::kFrameHeaderSize;
        const std::uint64_t extended = id3::ExtendedHeaderLength(fVersion, flags, data);
        if (extended >= data.size())
            return;
        std::size_t pos = static_cast<std::size_t>(extended);
        // The condition ensures that a whole frame header lies in data, so readFrame can read the
        // flag bytes at pos + 8 and pos + 9 unchecked. The next position is at least headerSize
        // further on, so the loop ends.
        while (pos + headerSize <= data.size()) {
            const std::optional<std::uint64_t> next = readFrame(data, pos, headerSize);
            if (!next || *next > data.size())
                break;
            pos = static_cast<std::size_t>(*next);
        }
    }

private:
    // Reads the frame whose header is at pos; the position after it, none at the end of the frames.
    std::optional<std::uint64_t> readFrame(std::span<const std::uint8_t> data, std::size_t pos,
                                           std::size_t headerSize)
    {
        FrameRead frame;
        frame.id = id3::FrameId(data, pos, fVersion < 3 ? 3 : 4);
        // Without an ID there is no frame here and no size to find a next one, so the walk stops.
        if (frame.id.empty())
            return std::nullopt;
        const std::uint64_t size = id3::FrameSize(fVersion, data, pos);
        if (fVersion >= 3) {
            frame.flags = {data[pos + 8], data[pos + 9]};
            const std::uint8_t format = data[pos + 9];
            // 2.3 and 2.4 use different bits of the second flag byte for the same two properties,
            // so the version has to pick the masks.
            frame.compressedOrEncrypted =
                fVersion == 3 ? (format & (id3::kFlag23Compressed | id3::kFlag23Encrypted)) != 0
                              : (format & (id3::kFlag24Compressed | id3::kFlag24Encrypted)) != 0;
        }
        const std::size_t dataStart = pos + headerSize;
        frame.headerOffset = static_cast<std::int64_t>(id3::kTagHeaderSize + pos);
        // A frame that reaches past the data is not used. The position returned for it is then
        // beyond data.size(), which ends the walk.
        if (dataStart + size <= data.size()) {
            frame.raw = data.subspan(dataStart, static_cast<std::size_t>(size));
            const bool binary = id3::IsBinaryFrame(frame.id);
            const std::size_t skip = id3::TextSkip(frame.id, frame.raw);
            // The comparison with skip comes first because size is unsigned: with size 1 and skip
            // 4, size - skip would wrap to a huge number. A frame that is not used is still
            // stepped over by its full size.
            const bool used = size > skip &&
                              static_cast<std::int64_t>(size - skip) <= id3::kMaxFrameDataSize &&
                              (!binary || fReadBinary);
            if (used) {
                if (!binary)
                    frame.text = id3::FrameText(frame.id, frame.raw, skip);
                const bool applied = applyFrame(fHandler, frame);
                // A recording time gives the year; a save writes its date from the kept frame.
                const bool moreThanApplied = frame.id == "TDRC" && frame.text.size() > 4;
                // An applied TDRC of "2004" is not kept, but "2004-05-17" is, since the year field
                // alone would lose day and month. Frames of 2.2 tags are not kept, as their
                // three-letter IDs do not fit the four-letter ID of a 2.3 frame.
                if ((!applied || moreThanApplied) && fVersion >= 3 && frame.id.size() == 4)
                    keep(frame);
            }
        }
        return dataStart + size;
    }

    // Copies a frame into fMoreTags with its flags and tag version; keptFramesFor23 later uses the
    // version to decide whether it must be converted.
    void keep(const FrameRead& frame)
    {
        const auto bytes = static_cast<std::int64_t>(id3::kFrameHeaderSize + frame.raw.size());
        // Both limits are tested before anything is added, so a refused frame changes neither the
        // list nor fKeptBytes. After the byte limit refused a large frame, a smaller one may still
        // be kept.
        if (fHandler.fMoreTags.size() >= id3::kMaxKeptFrames ||
            fKeptBytes + bytes > id3::kMaxKeptFrameBytes) {
            fHandler.MarkNotReadWhole(fHandler.fMoreTags.size() >= id3::kMaxKeptFrames
                             ? "ID3v2-Tag frame count error [>" + std::to_string(id3::kMaxKeptFrames) + "]"
                             : "ID3v2-Tag frame size error [>" + std::to_string(id3::kMaxKeptFrameBytes) + "]");
            return;
        }
        fKeptBytes += bytes;
        RAdvancedRawTag item;
        item.frametype = RTagtyp::tt_id3v2;
        item.framename = frame.id;
        item.frameflags = frame.flags;
        item.frameiscompressedorencryped = frame.compressedOrEncrypted;
        // An own copy is needed, because savetofile_id3v2 clears bufRW before it writes the kept
        // frames.
        item.framewertraw.assign(frame.raw.begin(), frame.raw.end());
        item.framewertString = frame.text;
        item.DebugFrameOffset = static_cast<std::int32_t>(frame.headerOffset);
        item.DebugFrameLen = static_cast<std::int32_t>(frame.raw.size());
        item.frameversion = fVersion;
        fHandler.fMoreTags.push_back(std::move(item));
    }

    TAdvancedDatahandler& fHandler;
    std::uint8_t fVersion;
    bool fReadBinary;
    // Bytes kept in this walk, each frame counted with its header as a save would write it.
    std::int64_t fKeptBytes = 0;
};

// Builds a 2.3 tag in a buffer: the header, then frame after frame, then the padding.
class Id3TagWriter {
public:
    explicit Id3TagWriter(std::span<std::uint8_t> buffer)
        : fBuffer(buffer),
          // The frames must fit into the buffer together with their headers and the padding.
          fLimit(static_cast<std::int64_t>(std::min<std::size_t>(buffer.size(), id3::kMaxTagSizeWritten)))
    {
        // The last four bytes are the tag size, which is known only at the end; finish() fills
        // them in.
        const std::uint8_t header[] = {'I', 'D', '3', id3::kVersionWritten, 0, 0, 0, 0, 0, 0};
        BytesToBuf(header, fBuffer, fPosition, 0, 0);
    }

    // ID (4) | size (4, big-endian) | flags (2) | data; nothing for empty data.
    void addFrame(const std::string& id, std::span<const std::uint8_t> flags,
                  std::span<const std::uint8_t> data)
    {
        if (data.empty())
            return;
        // Room for the padding is demanded with each frame, so finish() can write it without a
        // check of its own. A first frame with 100 bytes of data needs 10 + 10 + 100 bytes plus
        // the padding.
        const auto needed = fPosition + static_cast<std::int64_t>(id3::kFrameHeaderSize) +
                            static_cast<std::int64_t>(data.size()) +
                            static_cast<std::int64_t>(id3::kPaddingWritten);
        // Throwing, rather than leaving the frame out, makes the whole save fail instead of
        // silently dropping part of the tag.
        if (needed > fLimit)
            throw Exception("TagSize error " + id);
        const auto size = WriteUInt32BE(static_cast<std::uint32_t>(data.size()));
        if (!StringToBuf(id, fBuffer, fPosition, 4, 0))
            throw Exception("StringToBuf() error");
        if (!BytesToBuf(size, fBuffer, fPosition, 0, 0) || !BytesToBuf(flags, fBuffer, fPosition, 2, 0) ||
            !BytesToBuf(data, fBuffer, fPosition, 0, 0))
            throw Exception("BytesToBuf() error");
        ++fFrames;
    }
    void addFrame(const std::string& id, std::span<const std::uint8_t> data)
    {
        static const std::uint8_t kNoFlags[2] = {0, 0};
        addFrame(id, kNoFlags, data);
    }

    // The tag's length with the padding and the size in its header; 0 when no frame was added.
    std::int64_t finish(bool padding)
    {
        // A header without frames is not offered as a tag. savetofile_id3v2 then writes nothing in
        // front of the audio.
        if (fFrames == 0)
            return 0;
        // Zeros are written explicitly, as bufRW may still hold bytes of a loaded tag when
        // createtagbuf is called on its own.
        if (padding) {
            std::fill_n(fBuffer.begin() + fPosition, id3::kPaddingWritten, 0);
            fPosition += static_cast<std::int64_t>(id3::kPaddingWritten);
        }
        // The size counts the padding but not the 10 header bytes, with seven bits in each byte. A
        // tag of 267 bytes has size 257, stored as 0, 0, 2, 1.
        const auto size = WriteSynchsafe(static_cast<std::uint32_t>(fPosition - id3::kTagHeaderSize));
        std::copy(size.begin(), size.end(), fBuffer.begin() + id3::kSizeOffset);
        return fPosition;
    }

private:
    std::span<std::uint8_t> fBuffer;
    std::int64_t fLimit;
    std::int64_t fPosition = 0;
    std::int64_t fFrames = 0;
};

// Rows whose built data is empty add no frame, because addFrame ignores empty data.
void writeFieldFrames(Id3TagWriter& writer, const RAdvancedTags& tags, const id3::TextEncoding& encoding)
{
    for (const id3::FieldFrame& row : id3::FieldFrames())
        writer.addFrame(std::string(row.written), row.build(row, tags, encoding));
}

// encoding 0 | MIME | 0 | picture type | empty description 0 | picture; only pictures with data
// and a MIME type.
void writePictureFrames(Id3TagWriter& writer, const RCovers& covers)
{
    // Counts written pictures only; a cover skipped for missing data or MIME type does not use up
    // the limit.
    std::size_t pictures = 0;
    for (const RCover& cover : covers) {
        if (pictures >= id3::kMaxPicturesWritten)
            break;
        if (!cover.CoverStream || cover.CoverStream->empty() || cover.CoverMime.empty())
            continue;
        TBytes data{id3::kEncodingLatin1};
        const TBytes mime = StringToLowBytes(cover.CoverMime);
        data.insert(data.end(), mime.begin(), mime.end());
        data.push_back(0);
        data.push_back(cover.CoverType);
        data.push_back(0);
        data.insert(data.end(), cover.CoverStream->begin(), cover.CoverStream->end());
        writer.addFrame("APIC", data);
        ++pictures;
    }
}

// The IDs that the conversion from 2.4 can generate itself. They may therefore meet a second one,
// for example when a tag holds two TDRC frames or an older TDAT beside a TDRC.
bool keepsFirstOnly(std::string_view id)
{
    return id == "TDAT" || id == "TIME" || id == "TORY" || id == "IPLS";
}

// The kept frames as the 2.3 tag holds them. A frame that a field's frame replaces is left out,
// so that it never contradicts the field; frames of a 2.4 tag are converted to 2.3 frames.
std::vector<id3::Frame23> keptFramesFor23(const RAdvancedRawTags& kept, const RAdvancedTags& tags)
{
    std::vector<id3::Frame23> frames;
    std::vector<std::string> people;  // TIPL and TMCL become one IPLS
    std::optional<std::size_t> peopleAt;
    std::size_t considered = 0;
    for (const RAdvancedRawTag& item : kept) {
        if (considered >= id3::kMaxKeptFramesWritten)
            break;
        if (item.frametype != RTagtyp::tt_id3v2 || item.framename.size() != 4 ||
            item.frameflags.size() != 2)
            continue;
        // Counted before the frame is examined further, so frames that are then left out or
        // converted to nothing also use up the limit.
        ++considered;
        const std::string& id = item.framename;
        if (id3::FieldFrameReplacing(id))
            continue;
        // Frames from a 2.3 tag already have the right layout and keep their flags and bytes; the
        // branches below deal with 2.4 frames.
        if (item.frameversion < 4) {
            frames.push_back({id, {item.frameflags[0], item.frameflags[1]}, item.framewertraw});
        } else if (id == "TDRC") {
            // The year written is passed along, so that day and month are dropped when the Year
            // field no longer matches the recording time.
            for (id3::Frame23& frame : id3::DateFramesOf(item.framewertString, tags.Year))
                frames.push_back(std::move(frame));
        } else if (id == "TDOR") {
            if (auto frame = id3::OriginalYearFrameOf(item.framewertString))
                frames.push_back(std::move(*frame));
        } else if (id == "TIPL" || id == "TMCL") {
            if (item.frameiscompressedorencryped)
                continue;
            for (std::string& text : id3::TextValues(item.framewertraw))
                people.push_back(std::move(text));
            // Remembers the place of the first people frame. If two frames precede it, this stays
            // 2 whatever follows, and since the loop only appends, the index is still right when
            // IPLS is inserted afterwards.
            peopleAt = peopleAt.value_or(frames.size());
        } else if (auto frame = id3::ConvertFrameTo23(id, item.frameflags, item.framewertraw)) {
            frames.push_back(std::move(*frame));
        }
    }
    if (peopleAt && !people.empty())
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(*peopleAt), id3::InvolvedPeopleFrame(people));
    std::vector<std::string> seen;
    // The first frame of each such ID stays and later ones go. seen is captured by reference, so
    // the IDs met so far are shared between the calls.
    std::erase_if(frames, [&](const id3::Frame23& frame) {
        if (!keepsFirstOnly(frame.id))
            return false;
        if (std::find(seen.begin(), seen.end(), frame.id) != seen.end())
            return true;
        seen.push_back(frame.id);
        return false;
    });
    return frames;
}

void writeKeptFrames(Id3TagWriter& writer, const RAdvancedRawTags& kept, const RAdvancedTags& tags)
{
    for (const id3::Frame23& frame : keptFramesFor23(kept, tags))
        writer.addFrame(frame.id, frame.flags, frame.data);
}

}  // namespace

bool TAdvancedID3::loadfromfile_id3v2(const std::string& filename, RTagtyp tagtyp_,
                                      bool readbinaryobjects)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.BeginLoad(tagtyp_);
    // Selects the ending of the error text: errors while frames are walked are marked without a
    // space before the bracket, earlier ones with a space.
    bool walking = false;
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        if (file.size() <= id3::kMinFileSize)
            throw Exception(filename + " < " + "512");
        std::uint8_t header[id3::kTagHeaderSize];
        file.readBuffer(header, sizeof header);
        // A file without a tag is a successful load, so nothing is put into fError.
        if (std::memcmp(header, "ID3", 3) != 0)
            return true;
        handler.ftagpresent = true;
        handler.ftagvers = header[3];
        // The stored size leaves out the tag header, which is added here; a stored size of 0 is
        // thus rejected by the next check.
        std::int64_t tagSize = ReadSynchsafe(header + id3::kSizeOffset) + id3::kTagHeaderSize;
        if (tagSize <= static_cast<std::int64_t>(id3::kTagHeaderSize))
            throw Exception("id3v2 header len error [<10Bytes]");
        // Only the first part of an oversized tag is read. The walk ends at the frame that crosses
        // the cut, and the handler is told that the tag is incomplete.
        if (tagSize > id3::kMaxTagSizeRead) {
            tagSize = id3::kMaxTagSizeRead;
            handler.MarkNotReadWhole("ID3v2-Tag header len error [>buffer]");
        }
        handler.ftagsize = static_cast<std::int32_t>(tagSize);
        const auto dataSize = static_cast<std::size_t>(tagSize) - id3::kTagHeaderSize;
        file.readBuffer(handler.bufRW.data(), dataSize);
        file.close();
        handler.fMoreTags.clear();
        walking = true;
        Id3FrameReader(handler, header[3], readbinaryobjects)
            .walk(header[5], std::span<const std::uint8_t>(handler.bufRW.data(), dataSize));
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string(e.what()) + (walking ? "(loadfromfileid3v2)" : " (loadfromfileid3v2)");
        return false;
    }
}

// A tagLength of 0 also accompanies a failure, so callers must look at the result first. Trimming
// changes the field texts in the handler itself, not a copy.
bool TAdvancedID3::createtagbuf(std::int64_t& tagLength, bool padding, bool writeunicode)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    tagLength = 0;
    try {
        RAdvancedTags& tags = handler.fTags;
        TrimFieldTexts(tags);
        Id3TagWriter writer(handler.bufRW.span());
        writeFieldFrames(writer, tags, id3::TextEncodingOf(writeunicode));
        writePictureFrames(writer, handler.fCovers);
        writeKeptFrames(writer, handler.fMoreTags, tags);
        tagLength = writer.finish(padding);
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
    try {
        ReportTagProgress(userprocesspointer, 0, 0, "Preset");
        // This wipes the bytes of a loaded tag; fields, pictures and kept frames survive because
        // they hold their own data.
        handler.bufRW.zeroFill();
        TTagFileStream source = TTagFileStream::openRead(filename);
        const std::int64_t sourceSize = source.size();
        if (sourceSize <= id3::kMinFileSize)
            throw Exception(filename + " < " + "512");
        std::uint8_t header[id3::kTagHeaderSize];
        source.readBuffer(header, sizeof header);
        std::int64_t oldTagLength = 0;
        if (std::memcmp(header, "ID3", 3) == 0) {
            // The number of bytes at the start of the source that the copy leaves out; it stays 0
            // for a file without a tag.
            oldTagLength = ReadSynchsafe(header + id3::kSizeOffset) + id3::kTagHeaderSize;
            // A 2.4 footer belongs to the tag, not to the audio behind it.
            if (header[3] == 4 && (header[5] & id3::kFlagFooter) != 0)
                oldTagLength += id3::kFooterSize;
            if (oldTagLength <= static_cast<std::int64_t>(id3::kTagHeaderSize))
                oldTagLength = 0;
        }
        // There is no tag to remove, so the file is left untouched and this counts as success.
        if (keintag && oldTagLength == 0)
            return true;
        // Its result is not used, so it can stop the save only by throwing. It runs before the
        // replacement is opened and is not needed when the tag is merely removed.
        if (!keintag)
            handler.CheckReadWhole();

        // The new content goes to a separate stream while the source is still being read. An
        // exception before commit() skips the commit.
        TTagFileReplacement replacement(filename);
        TTagFileStream& target = replacement.stream();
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
        // Closed before the commit, because some platforms refuse to replace a file that is still
        // open.
        source.close();
        ReportTagProgress(userprocesspointer, 0, 0, "movefile");
        replacement.commit();
        return true;
    } catch (const std::exception& e) {
        // A failure in createtagbuf arrives here with its own text, giving for example
        // "savtofileid3v2: TagSize error APIC (createtagbuf)".
        handler.fError = std::string("savtofileid3v2: ") + e.what();
        return false;
    }
}

}  // namespace melvane
