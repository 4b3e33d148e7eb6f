// Ogg Opus files for TAdvancedVORBIS: the comment header "OpusTags" is a Vorbis comment with
// another signature and no framing bit, and pictures are METADATA_BLOCK_PICTURE items.
//
// Layout (RFC 7845): the first page holds only the identification header "OpusHead"; the comment
// header starts on the second page, and its last page holds nothing else, so the audio starts on
// a page of its own. A save writes the first page unchanged, the new comment header on pages of
// its own, then the rest of the file with the pages of the stream renumbered when the comment
// takes more or fewer pages than before.
#include <algorithm>
#include <string_view>

#include "platform/exception.h"
#include "tags/ogg_page_format.h"
#include "tags/tag_advanced_vorbis_unit.h"
#include "tags/tag_file_replacement.h"
#include "tags/vorbis_comment_format.h"

namespace melvane {

namespace {

constexpr std::string_view kOpusHead = "OpusHead";
constexpr std::string_view kOpusTags = "OpusTags";
// Data behind the items whose first byte has its lowest bit set is to be kept by editors.
constexpr uint8_t kKeepTrailingData = 0x01;
// The progress of the renumbering copy is reported in steps of this many bytes.
constexpr int64_t kProgressStep = 5 << 20;

bool StartsWith(std::span<const uint8_t> data, std::string_view text) {
    return data.size() >= text.size() &&
           std::equal(text.begin(), text.end(), data.begin(), [](char c, uint8_t b) { return uint8_t(c) == b; });
}

// The header packets of an Ogg Opus stream as a save needs them.
struct OpusHeaders {
    uint32_t serial = 0;
    size_t firstPageEnd = 0;  // the identification header's page
    size_t audioStart = 0;    // after the comment header's last page
    uint32_t headerPages = 0;
    ogg::Bytes comment;       // the comment header without its signature
};

OpusHeaders LocateHeaders(std::span<const uint8_t> data, const std::string& filename) {
    const std::vector<ogg::Packet> packets = ogg::AssemblePackets(data, 2);
    if (packets.size() < 2 || !StartsWith(packets[0].data, kOpusHead) ||
        !StartsWith(packets[1].data, kOpusTags))
        throw Exception(filename + " is no Ogg Opus file");
    if (!packets[1].complete)
        throw Exception(filename + ": Opus comment header larger than the work buffer");
    const ogg::Packet& head = packets[0];
    const ogg::Packet& tags = packets[1];
    // Pages laid out otherwise would put other data on the pages that are rewritten.
    if (head.pagesOfStream != 1 || !head.endsItsPage || !tags.endsItsPage || tags.otherStreamBefore)
        throw Exception(filename + ": Ogg Opus header pages not as RFC 7845 lays them out");
    OpusHeaders headers;
    headers.serial = ogg::ReadPage(data, 0)->serial;
    headers.firstPageEnd = head.endPage;
    headers.audioStart = tags.endPage;
    headers.headerPages = uint32_t(tags.pagesOfStream);
    headers.comment.assign(tags.data.begin() + kOpusTags.size(), tags.data.end());
    return headers;
}

// Copies the pages from `from` to the end; pages of the stream get their sequence number moved
// by `shift` (and a new CRC). Bytes that are no page are copied as they are.
void CopyRenumbered(TTagFileStream& source, TTagFileStream& target, int64_t from, uint32_t serial,
                    uint32_t shift, const PcbTagUserProcess& progress) {
    const int64_t total = source.size();
    int64_t position = from, reported = -kProgressStep;
    ogg::Bytes page;
    while (position < total) {
        if (position - reported >= kProgressStep) {
            ReportTagProgress(progress, total, position, "CopyAudioData");
            reported = position;
        }
        page.resize(ogg::kPageHeaderSize + ogg::kMaxSegments);
        source.seek(position);
        const size_t header = source.read(page.data(), ogg::kPageHeaderSize);
        std::optional<ogg::Page> read;
        if (header == ogg::kPageHeaderSize) {
            const size_t segments = page[ogg::kSegmentCountOffset];
            if (source.read(page.data() + ogg::kPageHeaderSize, segments) == segments)
                read = ogg::ReadPage(std::span<const uint8_t>(page.data(), ogg::kPageHeaderSize + segments), 0);
        }
        if (!read || position + int64_t(read->end()) > total) {
            // Not a whole page: the rest goes over unchanged.
            source.seek(position);
            page.resize(size_t(total - position));
            source.readBuffer(page.data(), page.size());
            target.writeBuffer(page.data(), page.size());
            return;
        }
        page.resize(read->end());
        source.readBuffer(page.data() + read->dataOffset, read->dataLength);
        if (read->serial == serial) ogg::Renumber(page, read->sequence + shift);
        target.writeBuffer(page.data(), page.size());
        position += int64_t(page.size());
    }
}

}  // namespace

void TAdvancedVORBIS::loadOpus(TTagFileStream& file) {
    TAdvancedDatahandler& handler = *fDataHandler;
    const int64_t fileSize = file.size();
    const size_t count = size_t(std::min<int64_t>(fileSize, int64_t(handler.bufRW.size())));
    file.readBuffer(handler.bufRW.data(), count);
    file.close();
    const std::vector<ogg::Packet> packets =
        ogg::AssemblePackets(std::span<const uint8_t>(handler.bufRW.data(), count), 2);
    if (packets.size() < 2 || !StartsWith(packets[0].data, kOpusHead) ||
        !StartsWith(packets[1].data, kOpusTags))
        return;
    handler.ftagpresent = true;
    if (!packets[1].complete) handler.MarkNotReadWhole("Opus comment error [>buffer]");
    parseComment(std::span<const uint8_t>(packets[1].data).subspan(kOpusTags.size()), true);
}

void TAdvancedVORBIS::saveOpus(const std::string& filename, bool keintag,
                               const PcbTagUserProcess& userprocesspointer) {
    TAdvancedDatahandler& handler = *fDataHandler;
    TTagFileStream source = TTagFileStream::openRead(filename);
    const int64_t sourceSize = source.size();
    if (sourceSize <= kMinFileSize) throw Exception(filename + " < " + "512");
    if (!keintag) handler.CheckReadWhole();
    const size_t count = size_t(std::min<int64_t>(sourceSize, int64_t(handler.bufRW.size())));
    source.readBuffer(handler.bufRW.data(), count);
    const OpusHeaders headers =
        LocateHeaders(std::span<const uint8_t>(handler.bufRW.data(), count), filename);

    // The vendor names the encoder and stays; so does data behind the items marked to be kept.
    const vorbis::CommentItems old = vorbis::ReadCommentItems(headers.comment);
    const std::string vendor(headers.comment.begin() + old.vendor.offset,
                             headers.comment.begin() + old.vendor.offset + old.vendor.length);
    ogg::Bytes packet(kOpusTags.begin(), kOpusTags.end());
    if (keintag) {
        const TBytes empty = vorbis::BuildComment(vendor, {});
        packet.insert(packet.end(), empty.begin(), empty.end());
    } else {
        ReportTagProgress(userprocesspointer, 0, 0, "CreateTagFrame");
        const TBytes comment = buildComment(vendor, true);
        packet.insert(packet.end(), comment.begin(), comment.end());
    }
    if (old.whole && old.end < headers.comment.size() && (headers.comment[old.end] & kKeepTrailingData) != 0)
        packet.insert(packet.end(), headers.comment.begin() + old.end, headers.comment.end());
    const std::vector<ogg::Bytes> pages = ogg::PacketPages(packet, headers.serial, 1, 0);

    TTagFileReplacement replacement(filename);
    TTagFileStream& target = replacement.stream();
    ReportTagProgress(userprocesspointer, 0, 0, "CopyMetaBlockData");
    target.writeBuffer(handler.bufRW.data(), headers.firstPageEnd);
    for (const ogg::Bytes& page : pages) target.writeBuffer(page.data(), page.size());
    const uint32_t shift = uint32_t(1 + pages.size()) - headers.headerPages;
    ReportTagProgress(userprocesspointer, 0, 0, "CopyAudioData");
    if (shift == 0)
        handler.FIO_copyfiledata(source, target, "CopyAudioData", userprocesspointer,
                                 int64_t(headers.audioStart), 0);
    else
        CopyRenumbered(source, target, int64_t(headers.audioStart), headers.serial, shift,
                       userprocesspointer);
    source.close();
    ReportTagProgress(userprocesspointer, 0, 0, "movefile");
    replacement.commit();
}

}  // namespace melvane
