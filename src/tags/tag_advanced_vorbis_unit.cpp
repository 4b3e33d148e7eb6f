/*
 * Reads Vorbis comments and FLAC pictures into the shared data handler and writes them back into
 * FLAC metadata blocks. A load reads the start of the file into bufRW, finds the comment there,
 * then sorts its items into known fields, pictures or raw items kept for the next save. A FLAC
 * save checks the whole chain of blocks first, then writes a replacement file: kept blocks, new
 * comment, pictures, padding, audio. Helpers signal errors by throwing, and the two public entry
 * points for files turn that into false plus fError.
 */
#include "tags/tag_advanced_vorbis_unit.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/exception.h"
#include "tags/bufhelper_unit.h"
#include "tags/flac_metadata_format.h"
#include "tags/tag_file_replacement.h"
#include "tags/textenc_unit.h"
#include "tags/vorbis_comment_format.h"

namespace melvane {
namespace {

// Field names in the order a save writes them; reading maps every name to its field as well,
// so the composer is read from either ORGANIZATION or COMPOSER (the later item wins).
struct FieldName {
    std::string_view name;
    std::string RAdvancedTags::*field;
};
// The member pointers let one table serve both reading and writing. The size must match the number
// of entries: a larger one would leave rows with a null member pointer, which buildComment would
// then use.
constexpr std::array<FieldName, 13> kFieldNames = {{
    {"TITLE", &RAdvancedTags::Title},
    {"ARTIST", &RAdvancedTags::Artist},
    {"ALBUM", &RAdvancedTags::Album},
    {"TRACKNUMBER", &RAdvancedTags::Track},
    {"GENRE", &RAdvancedTags::genre},
    {"DATE", &RAdvancedTags::Year},
    {"COPYRIGHT", &RAdvancedTags::copyright},
    {"PERFORMER", &RAdvancedTags::orgartist},
    {"ORGANIZATION", &RAdvancedTags::composer},
    {"COMMENT", &RAdvancedTags::comment},
    {"BPM", &RAdvancedTags::bpm},
    {"ENCODER", &RAdvancedTags::encoder},
    {"COMPOSER", &RAdvancedTags::composer},
}};
// Read as the encoder too; never written.
constexpr std::string_view kEncodedUsing = "ENCODED_USING";

// Returns a null member pointer for a name that has no field; parseComment then treats the item as
// a picture or a raw item.
std::string RAdvancedTags::*FieldOf(const std::string& name) {
    if (name == kEncodedUsing) return &RAdvancedTags::encoder;
    for (const FieldName& f : kFieldNames)
        if (name == f.name) return f.field;
    return nullptr;
}

// The 512 repeats kMinFileSize as text, so the two have to change together.
std::string tooSmallText(const std::string& filename) { return filename + " < " + "512"; }

void writeBlockHeader(TTagFileStream& target, uint8_t type, bool last, size_t length) {
    // A FLAC block header stores the length in 24 bits, so a longer block, such as one with a very
    // large picture, cannot be described and has to stop the save.
    if (length > flac::kMaxBlockLength)
        throw Exception("metadata block of " + std::to_string(length) +
                        " bytes exceeds the FLAC limit");
    auto header = flac::EncodeBlockHeader(type, last, uint32_t(length));
    target.writeBuffer(header.data(), header.size());
}

// The returned reader holds a reference to the stream, so it must not outlive it. A short read
// gives false instead of an exception, which tells the walk that no full header is there.
flac::HeaderReader fileHeaderReader(TTagFileStream& file) {
    return [&file](uint64_t offset, std::span<uint8_t, flac::kBlockHeaderSize> out) {
        file.seek(int64_t(offset));
        return file.read(out.data(), out.size()) == out.size();
    };
}

}  // namespace

bool TAdvancedVORBIS::loadfromfile_vorbis(const std::string& filename, RTagtyp tagtyp_) {
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.BeginLoad(tagtyp_);
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        if (file.size() <= kMinFileSize) throw Exception(tooSmallText(filename));
        if (tagtyp_ == RTagtyp::tt_flac)
            loadFlac(file);
        else if (tagtyp_ == RTagtyp::tt_opus)
            loadOpus(file);
        else
            loadOgg(file);
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string(e.what()) + " (loadfromfile_vorbis)";
        return false;
    }
}

void TAdvancedVORBIS::loadOgg(TTagFileStream& file) {
    TAdvancedDatahandler& handler = *fDataHandler;
    size_t count = size_t(std::min(file.size(), kOggReadSize));
    file.readBuffer(handler.bufRW.data(), count);
    file.close();
    std::optional<vorbis::Bytes> comment =
        vorbis::FindOggComment(std::span<const uint8_t>(handler.bufRW.data(), count));
    // No comment in the part that was read counts as a file without a tag, not as a failed load.
    if (!comment) return;
    handler.ftagpresent = true;
    parseComment(*comment);
}

void TAdvancedVORBIS::loadFlac(TTagFileStream& file) {
    TAdvancedDatahandler& handler = *fDataHandler;
    const int64_t fileSize = file.size();
    // bufRW must have room for kFlacReadSize bytes, since up to that many are read into it in one
    // go.
    size_t count = size_t(std::min(fileSize, kFlacReadSize));
    file.readBuffer(handler.bufRW.data(), count);
    std::span<const uint8_t> data(handler.bufRW.data(), count);
    if (!flac::HasMarker(data)) return;

    // The walk goes on in the file where the read data end, so that pictures behind the first
    // 5 MB are read too and a later save keeps them.
    flac::BlockWalk walk = flac::WalkBlocks(uint64_t(fileSize), [&](uint64_t offset, auto out) {
        // A header is copied from memory only if all of it was read. With count 5241857, a 4-byte
        // header at offset 5241855 would end at 5241859, so it is read from the file instead.
        if (offset + out.size() <= count) {
            std::copy_n(data.begin() + offset, out.size(), out.begin());
            return true;
        }
        return fileHeaderReader(file)(offset, out);
    });
    std::optional<flac::Block> comment;
    std::vector<flac::Block> pictures;
    for (const flac::Block& block : walk.blocks) {
        // If there are several comment blocks, the last one is used; pictures are all collected in
        // file order.
        if (block.header.type == flac::kBlockVorbisComment) comment = block;
        if (block.header.type == flac::kBlockPicture) pictures.push_back(block);
    }
    if (!comment && pictures.empty()) return;
    handler.ftagpresent = true;

    // Hands over a block's data from bufRW if it lies there completely, otherwise from a buffer
    // read from the file. With count 5241857, a block ending at 5400000 takes the second way.
    // Empty blocks and blocks that run past the end of the file are passed over. The stream has to
    // stay open until the last picture is done.
    auto withBlockData = [&](const flac::Block& block, auto&& use) {
        if (block.header.length == 0) return;
        if (block.end() <= count) {
            use(data.subspan(size_t(block.dataOffset()), block.header.length));
        } else if (block.end() <= uint64_t(fileSize)) {
            TBytes bytes(block.header.length);
            file.seek(int64_t(block.dataOffset()));
            file.readBuffer(bytes.data(), bytes.size());
            use(std::span<const uint8_t>(bytes));
        }
    };
    if (comment) withBlockData(*comment, [this](auto bytes) { parseComment(bytes); });
    for (const flac::Block& block : pictures)
        withBlockData(block, [this](auto bytes) { parsePicture(bytes); });
    file.close();
}

void TAdvancedVORBIS::parseComment(std::span<const uint8_t> comment, bool picturesInItems) {
    TAdvancedDatahandler& handler = *fDataHandler;
    vorbis::CommentItems items = vorbis::ReadCommentItems(comment);
    // The items found up to the break are still taken over, so they can be shown, while the mark
    // makes CheckReadWhole refuse a later save.
    if (!items.whole) handler.MarkNotReadWhole("Vorbis comment error [not read whole]");
    for (const vorbis::ByteRange& range : items.items) {
        std::string text = BufToString(comment, int64_t(range.offset), int64_t(range.length),
                                       CP_UTF8);
        vorbis::ItemParts parts = vorbis::SplitItem(text);
        // Items without a name, an equals sign or a value are not kept, so a later save does not
        // write them.
        if (!parts.hasEquals || parts.name.empty() || parts.value.empty()) continue;
        if (auto field = FieldOf(parts.name)) {
            handler.fTags.*field = parts.value;
            continue;
        }
        // An item whose picture cannot be parsed falls through and is kept as a raw item, so a
        // save still writes it back.
        if (picturesInItems && parts.name == vorbis::kPictureItem &&
            parsePicture(vorbis::DecodePictureItem(parts.value)))
            continue;
        RAdvancedRawTag raw;
        raw.frametype = RTagtyp::tt_vorbis;
        raw.framename = parts.name;
        // The raw bytes hold the whole item, name included: for LABEL=X that is 7 bytes, while
        // framewertString is just X. buildComment writes these bytes back as they are.
        raw.framewertraw.assign(comment.begin() + range.offset,
                                comment.begin() + range.offset + range.length);
        raw.framewertString = parts.value;
        handler.fMoreTags.push_back(std::move(raw));
    }
    handler.ftagsize += items.tagSize;
}

bool TAdvancedVORBIS::parsePicture(std::span<const uint8_t> blockData) {
    std::optional<flac::PictureFields> picture = flac::ParsePicture(blockData);
    if (!picture) return false;
    RCover cover;
    cover.CoverType = picture->type;
    cover.CoverTypeText = CoverTypeName(picture->type);
    // The picture bytes are copied because blockData may point into bufRW, which is reused, or
    // into a buffer that ends with the call.
    cover.CoverStream = std::make_shared<TBytes>(
        blockData.begin() + picture->dataOffset,
        blockData.begin() + picture->dataOffset + picture->dataLength);
    cover.CoverMime = BufToLatin1(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(picture->mime.data()),
                                      picture->mime.size()),
                                  0, int64_t(picture->mime.size()));
    fDataHandler->fCovers.push_back(std::move(cover));
    return true;
}

// The form for FLAC, where pictures go into blocks of their own and not into the comment.
TBytes TAdvancedVORBIS::buildComment() const { return buildComment(vorbis::kVendor, false); }

TBytes TAdvancedVORBIS::buildComment(std::string_view vendor, bool picturesInItems) const {
    const TAdvancedDatahandler& handler = *fDataHandler;
    std::vector<vorbis::Bytes> items;
    // Empty fields produce no item. The composer stands in the table twice, so the value Bach is
    // written as both ORGANIZATION=Bach and COMPOSER=Bach, and reading either gives the same
    // field.
    for (const FieldName& f : kFieldNames) {
        const std::string& value = handler.fTags.*(f.field);
        if (value.empty()) continue;
        items.push_back(StringToBytes(std::string(f.name) + "=" + value, CP_UTF8, false));
    }
    // The frametype test keeps raw items that came from another tag format out of the comment.
    for (const RAdvancedRawTag& raw : handler.fMoreTags)
        if (raw.frametype == RTagtyp::tt_vorbis && !raw.framewertraw.empty())
            items.push_back(raw.framewertraw);
    if (picturesInItems)
        for (size_t i = 0; i < handler.fCovers.size(); ++i)
            if (handler.fCovers[i].CoverStream && !handler.fCovers[i].CoverStream->empty())
                items.push_back(vorbis::EncodePictureItem(pictureBlockData(i)));
    return vorbis::BuildComment(vendor, items);
}

TBytes TAdvancedVORBIS::pictureBlockData(size_t i) const {
    const TAdvancedDatahandler& handler = *fDataHandler;
    const RCover& cover = handler.fCovers[i];
    static const TBytes kNoPicture;
    const TBytes& bytes = cover.CoverStream ? *cover.CoverStream : kNoPicture;
    flac::PictureGeometry geometry;
    // If the cover cannot be decoded, the geometry keeps its default values and the picture is
    // still written.
    if (std::unique_ptr<TCoverPicture> decoded = handler.GetNewCoverInstance(int32_t(i))) {
        geometry.width = uint32_t(decoded->width);
        geometry.height = uint32_t(decoded->height);
        geometry.depth = uint32_t(decoded->colourDepth);
    }
    return flac::BuildPictureData(cover.CoverType, StringToLowBytes(cover.CoverMime), geometry, bytes);
}

void TAdvancedVORBIS::writePictures(TTagFileStream& target) const {
    const TAdvancedDatahandler& handler = *fDataHandler;
    for (size_t i = 0; i < handler.fCovers.size(); ++i) {
        TBytes data = pictureBlockData(i);
        writeBlockHeader(target, flac::kBlockPicture, false, data.size());
        target.writeBuffer(data.data(), data.size());
    }
}

bool TAdvancedVORBIS::savetofile_vorbis(const std::string& filename, bool keintag,
                                        RTagtyp tagtyp_,
                                        const PcbTagUserProcess& userprocesspointer) {
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.fError.clear();
    try {
        // This changes the shared fields themselves, so the getters return the trimmed texts after
        // a save.
        TrimFieldTexts(handler.fTags);
        ReportTagProgress(userprocesspointer, 0, 0, "Preset");
        handler.bufRW.zeroFill();
        if (tagtyp_ == RTagtyp::tt_opus)
            saveOpus(filename, keintag, userprocesspointer);
        else
            saveFlac(filename, keintag, userprocesspointer);
        return true;
    } catch (const std::exception& e) {
        handler.fError = std::string("savtofileid3v2: ") + e.what();
        return false;
    }
}

void TAdvancedVORBIS::saveFlac(const std::string& filename, bool keintag,
                               const PcbTagUserProcess& userprocesspointer) {
    TAdvancedDatahandler& handler = *fDataHandler;
    TTagFileStream source = TTagFileStream::openRead(filename);
    const int64_t sourceSize = source.size();
    if (sourceSize <= kMinFileSize) throw Exception(tooSmallText(filename));
    // Saving a tag that was read only in part would lose the rest; when the tag is being removed,
    // that does not matter.
    if (!keintag) handler.CheckReadWhole();
    std::array<uint8_t, flac::kMarkerSize> marker{};
    source.readBuffer(marker.data(), marker.size());
    // Walking anything else as metadata blocks would write a broken file.
    if (!flac::HasMarker(marker)) throw Exception(filename + " has no FLAC marker");
    flac::BlockWalk walk = flac::WalkBlocks(uint64_t(sourceSize), fileHeaderReader(source));
    // All blocks are checked before the replacement is created, so a damaged chain is refused
    // before anything is written.
    for (const flac::Block& block : walk.blocks)
        if (block.end() > uint64_t(sourceSize))
            throw Exception(filename + ": metadata block beyond the end of the file");

    TTagFileReplacement replacement(filename);
    TTagFileStream& target = replacement.stream();
    ReportTagProgress(userprocesspointer, 0, 0, "CopyMetaBlockData");
    target.writeBuffer(marker.data(), marker.size());
    // Kept blocks stay in their order and come before the new ones, so STREAMINFO, which FLAC
    // requires first, remains first. Old padding, comments and pictures are dropped here, which is
    // all that a removal needs.
    for (const flac::Block& block : walk.blocks) {
        uint8_t type = block.header.type;
        if (type == flac::kBlockPadding || type == flac::kBlockVorbisComment ||
            type == flac::kBlockPicture)
            continue;
        // The last flag is cleared even on the block that carried it, because more blocks follow;
        // only the closing padding block may end the metadata.
        writeBlockHeader(target, type, false, block.header.length);
        // A length of 0 would make the copy take the rest of the file.
        if (block.header.length > 0)
            handler.FIO_copyfiledata(source, target, "CopyMetaBlockData", userprocesspointer,
                                     int64_t(block.dataOffset()), block.header.length);
    }
    if (!keintag) {
        ReportTagProgress(userprocesspointer, 0, 0, "CreateTagFrame");
        TBytes comment = buildComment();
        writeBlockHeader(target, flac::kBlockVorbisComment, false, comment.size());
        target.writeBuffer(comment.data(), comment.size());
        ReportTagProgress(userprocesspointer, 0, 0, "CreateCoverFrame");
        writePictures(target);
    }
    TBytes padding = flac::BuildLastPaddingBlock();
    target.writeBuffer(padding.data(), padding.size());
    ReportTagProgress(userprocesspointer, 0, 0, "CopyAudioData");
    // Here the length of 0 is intended: it copies everything from the first audio byte to the end
    // of the file.
    handler.FIO_copyfiledata(source, target, "CopyAudioData", userprocesspointer,
                             int64_t(walk.audioStart), 0);
    // The source is the file about to be replaced, so it is closed before the commit. The commit
    // comes last so that an exception in any earlier step skips it.
    source.close();
    ReportTagProgress(userprocesspointer, 0, 0, "movefile");
    replacement.commit();
}

}  // namespace melvane
