// Ogg pages and the comment header of Ogg Opus files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tags/filetype_unit.h"
#include "tags/ogg_page_format.h"
#include "tags/tag_advanced_unit.h"
#include "tags/vorbis_comment_format.h"
#include "tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

// The CRC of Ogg pages as its definition states it, bit by bit.
uint32_t CrcByDefinition(const Bytes& data)
{
    // Starts at zero, takes the highest bit first and inverts nothing at the end, so empty data
    // gives 0. For the single byte 0x01 the first seven steps only shift the bit up to the top;
    // the eighth shifts it out and leaves the polynomial, 0x04C11DB7. Kept separate from ogg::Crc
    // so that one can check the other.
    uint32_t crc = 0;
    for (uint8_t byte : data) {
        crc ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The caller has to make sure that four bytes are there from this position. Each byte is widened
// before its shift, since a value of 0x80 or more shifted by 24 would not fit into a signed int.
uint32_t Le32(const Bytes& data, size_t at)
{
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
}

// Every page of the data: its CRC is right, and the pages of `serial` are numbered 0, 1, 2, ...
void ExpectValidPages(const Bytes& data, uint32_t serial)
{
    size_t offset = 0;
    uint32_t expected = 0;
    // Each page has to begin where the one before ends, so stray bytes between pages or behind the
    // last one fail the check as well.
    while (offset < data.size()) {
        const auto page = ogg::ReadPage(data, offset);
        ASSERT_TRUE(page) << "no page at " << offset;
        ASSERT_LE(page->end(), data.size());
        // Works on a copy because the checksum is defined over the page with its own four bytes
        // set to zero.
        Bytes bytes(data.begin() + offset, data.begin() + page->end());
        const uint32_t stored = Le32(bytes, ogg::kCrcOffset);
        std::fill(bytes.begin() + ogg::kCrcOffset, bytes.begin() + ogg::kCrcOffset + 4, 0);
        EXPECT_EQ(stored, CrcByDefinition(bytes)) << "page at " << offset;
        // Pages of other streams still have their checksum tested, but they count on their own.
        // Numbers of this stream must start at 0 and leave no gap.
        if (page->serial == serial) {
            EXPECT_EQ(page->sequence, expected++) << "page at " << offset;
        }
        offset = page->end();
    }
}

TEST(OggPages, CrcIsTheDefinedOne)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (size_t size : {0u, 1u, 27u, 300u, 4096u}) {
        Bytes data(size);
        for (auto& b : data)
            b = uint8_t(random());
        EXPECT_EQ(ogg::Crc(data), CrcByDefinition(data)) << size;
    }
}

TEST(OggPages, PacketsOfEverySizeComeBackWhole)
{
    // The sizes lie around the borders of the segment table. A packet ends with a segment shorter
    // than 255, so 255 bytes need the segments 255 and 0. A page has at most 255 segments: 65024
    // bytes just fit, as 254 * 255 + 254, while 65025 bytes fill all of them and need a second
    // page for the closing 0 alone.
    for (size_t size : {0u, 1u, 254u, 255u, 510u, 65024u, 65025u, 65026u, 200000u}) {
        const Bytes packet = audioBytes(size, unsigned(size) + 1);
        const std::vector<ogg::Bytes> pages = ogg::PacketPages(packet, 77, 5, 1234);
        Bytes file;
        for (const auto& page : pages)
            file = file + page;
        const auto packets = ogg::AssemblePackets(file, 2);
        // Exactly one packet has to come back, for the empty packet too. A lost closing segment
        // would leave it incomplete, and a surplus one would add an empty packet.
        ASSERT_EQ(packets.size(), 1u) << size;
        EXPECT_TRUE(packets[0].complete);
        EXPECT_EQ(packets[0].data, packet) << size;
        EXPECT_TRUE(packets[0].endsItsPage);
        EXPECT_EQ(packets[0].pagesOfStream, pages.size());
        size_t offset = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            const auto page = ogg::ReadPage(file, offset);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->sequence, 5 + i);
            EXPECT_EQ(page->serial, 77u);
            // Only the page on which the packet ends has a position. The pages before it, on which
            // no packet ends, have the value for "none", and every page but the first is marked as
            // continuing a packet.
            EXPECT_EQ(page->granule, i + 1 == pages.size() ? 1234u : ogg::kNoGranule);
            EXPECT_EQ(page->headerType, i == 0 ? 0 : ogg::kContinued);
            EXPECT_LE(page->lacing.size(), ogg::kMaxSegments);
            Bytes bytes(pages[i]);
            std::fill(bytes.begin() + ogg::kCrcOffset, bytes.begin() + ogg::kCrcOffset + 4, 0);
            EXPECT_EQ(Le32(pages[i], ogg::kCrcOffset), CrcByDefinition(bytes));
            offset = page->end();
        }
    }
}

// An Ogg Opus file: the identification header alone on its page, the comment header on pages of
// its own, then audio packets on pages of a few packets each.
Bytes OpusHead()
{
    // These are 8 + 11 = 19 bytes. With the 27 bytes of a page header and one segment length the
    // first page has 47 bytes, the number the tests use for where the comment pages begin.
    return bytesOf("OpusHead") + Bytes{1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
}

// Trailing bytes go directly behind the last item, inside the same packet.
Bytes OpusTags(const std::vector<std::string>& items, const Bytes& trailing = {})
{
    std::vector<vorbis::Bytes> encoded;
    for (const std::string& item : items)
        encoded.push_back(bytesOf(item));
    return bytesOf("OpusTags") + vorbis::BuildComment("libopus test", encoded) + trailing;
}

// The packets are kept beside the file made of them, so that a test can compare the audio of a
// saved file with what went in, whatever the pages look like by then.
struct OpusFile {
    Bytes bytes;
    std::vector<Bytes> audio;  // the audio packets
};

OpusFile MakeOpusFile(const Bytes& tags, uint32_t serial = 9, const Bytes& otherStreamPage = {})
{
    OpusFile file;
    uint32_t sequence = 0;
    // Moves the sequence number on by the number of pages added, so a comment of several pages
    // still leaves the audio pages with the right numbers.
    auto add = [&](const std::vector<ogg::Bytes>& pages) {
        for (const auto& page : pages)
            file.bytes = file.bytes + page;
        sequence += uint32_t(pages.size());
    };
    add(ogg::PacketPages(OpusHead(), serial, sequence, 0));
    // Byte 5 of a page holds its flags. This works only while the first page is the only content,
    // as does the call below, which gives it the number 0 it already has and brings the checksum
    // up to date.
    file.bytes[5] = ogg::kBeginOfStream;
    ogg::Renumber(file.bytes, 0);  // CRC again after the flag
    add(ogg::PacketPages(tags, serial, sequence, 0));
    // Does not go through the lambda, so a page of another stream uses up no number of this one.
    file.bytes = file.bytes + otherStreamPage;
    // Every packet has its own length, from 700 to 1107 bytes, and its own content, so a lost,
    // swapped or cut one is noticed. Each gets a page to itself, with positions 960, 1920 and so
    // on.
    for (int i = 0; i < 12; ++i) {
        file.audio.push_back(audioBytes(700 + 37 * size_t(i), unsigned(i) + 20));
        add(ogg::PacketPages(file.audio.back(), serial, sequence, uint64_t(960) * (i + 1)));
    }
    return file;
}

std::vector<Bytes> AudioPackets(const Bytes& file)
{
    std::vector<Bytes> audio;
    for (const auto& packet : ogg::AssemblePackets(file, 100))
        audio.push_back(packet.data);
    // The first two packets are the identification and comment headers. Both have to be present,
    // or the range to erase would run past the end.
    audio.erase(audio.begin(), audio.begin() + 2);
    return audio;
}

class OpusTest : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    TempDir dir;
    TAdvancedTag tag;
    // Initialised from the directory above, which therefore has to stay declared before it.
    std::string path = dir.file("song.opus");
};

TEST_F(OpusTest, FieldsAndPicturesRoundTripWithTheAudioUnchanged)
{
    // MOOD has no field of its own in the facade. It has to turn up in the list of further items,
    // while the other three fill fields.
    const OpusFile original = MakeOpusFile(OpusTags({"TITLE=Alt", "ARTIST=Artist", "MOOD=calm", "DATE=2001"}));
    writeFile(path, original.bytes);
    ASSERT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
    EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_opus);
    EXPECT_TRUE(tag.TagPresent());
    EXPECT_EQ(tag.Title(), "Alt");
    EXPECT_EQ(tag.Year(), "2001");
    ASSERT_EQ(tag.moretags().size(), 1u);
    EXPECT_EQ(tag.moretags()[0].framename, "MOOD");

    // A picture of 200 KB makes the comment take several pages more: the audio pages move on.
    const Bytes png = Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + audioBytes(200000, 6);
    tag.setTitle("Neu \xC3\xB6");
    tag.setComposer("Komponist");
    tag.dataHandler().fCovers.push_back(RCover{4, "", std::make_shared<TBytes>(png), "image/png"});
    ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();
    Bytes saved = readFile(path);
    // The picture needs at least four pages, as one holds no more than 65025 bytes. All audio
    // pages behind them get new numbers and with these new checksums, while the packets in them
    // must stay the same.
    ExpectValidPages(saved, 9);
    EXPECT_EQ(AudioPackets(saved), original.audio);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 47), Bytes(original.bytes.begin(), original.bytes.begin() + 47))
        << "the identification page stays";

    ASSERT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
    EXPECT_EQ(tag.Title(), "Neu \xC3\xB6");
    EXPECT_EQ(tag.Artist(), "Artist");
    EXPECT_EQ(tag.Composer(), "Komponist");
    ASSERT_EQ(tag.Covers().size(), 1u);
    EXPECT_EQ(tag.Covers()[0].CoverType, 4);
    EXPECT_EQ(tag.Covers()[0].CoverMime, "image/png");
    EXPECT_EQ(*tag.Covers()[0].CoverStream, png);
    const auto packets = ogg::AssemblePackets(saved, 2);
    // The eight bytes of "OpusTags" are cut off before parsing, so the offsets found count from
    // behind them. That is why 8 is added again when the vendor text is taken from the packet.
    const auto items = vorbis::ReadCommentItems(std::span<const uint8_t>(packets[1].data).subspan(8));
    EXPECT_EQ(std::string(packets[1].data.begin() + 8 + items.vendor.offset,
                          packets[1].data.begin() + 8 + items.vendor.offset + items.vendor.length),
              "libopus test")
        << "the vendor names the encoder and stays";

    // And back to a comment of one page: the pages move back.
    tag.ClearCovers();
    ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();
    saved = readFile(path);
    ExpectValidPages(saved, 9);
    EXPECT_EQ(AudioPackets(saved), original.audio);
    ASSERT_TRUE(tag.kill(path, nullptr)) << tag.Error();
    ASSERT_TRUE(tag.loadfromfile(path, true));
    EXPECT_EQ(tag.Title(), "");
    EXPECT_TRUE(tag.moretags().empty());
    // The helper drops two packets before it compares. The audio can only match if kill leaves a
    // comment header in place, emptied of its items.
    EXPECT_EQ(AudioPackets(readFile(path)), original.audio);
    EXPECT_EQ(dir.names().size(), 1u);
}

TEST_F(OpusTest, DataBehindTheItemsIsKeptWhenMarkedSo)
{
    for (const bool keep : {true, false}) {
        // The first byte behind the items decides: with its lowest bit set the rest is kept
        // through a save, and without it the data is dropped.
        const Bytes trailing = Bytes{uint8_t(keep ? 0x01 : 0x00)} + bytesOf("extra");
        writeFile(path, MakeOpusFile(OpusTags({"TITLE=A"}, trailing)).bytes);
        ASSERT_TRUE(tag.loadfromfile(path, true));
        tag.setTitle("B");
        ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();
        const auto packets = ogg::AssemblePackets(readFile(path), 2);
        const Bytes& header = packets[1].data;
        // The length is tested first, because a header shorter than the trailing data would put
        // the start of the range before the packet.
        const bool kept = header.size() >= trailing.size() &&
                          Bytes(header.end() - trailing.size(), header.end()) == trailing;
        EXPECT_EQ(kept, keep);
    }
}

TEST_F(OpusTest, PagesOfOtherStreamsBehindTheHeadersAreNotRenumbered)
{
    // The page numbered 0 belongs to stream 4242. Its 100 bytes fit on one page, so the first page
    // is the whole packet.
    const Bytes other = ogg::PacketPages(audioBytes(100, 2), 4242, 0, 5).front();
    const OpusFile original = MakeOpusFile(OpusTags({"TITLE=A"}), 9, other);
    writeFile(path, original.bytes);
    ASSERT_TRUE(tag.loadfromfile(path, true));
    // 90000 bytes don't fit on one page, so the comment grows by at least a page and the pages of
    // stream 9 have to be renumbered. With a small change nothing would move and the test would
    // show nothing.
    tag.dataHandler().fCovers.push_back(RCover{3, "", std::make_shared<TBytes>(audioBytes(90000, 3)), "image/jpeg"});
    ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();
    const Bytes saved = readFile(path);
    ExpectValidPages(saved, 9);
    // The whole page is searched for, with its header, so a changed number or checksum would be
    // noticed too.
    EXPECT_NE(std::search(saved.begin(), saved.end(), other.begin(), other.end()), saved.end())
        << "the other stream's page is copied as it was";
}

TEST_F(OpusTest, FilesLaidOutOtherwiseOrCutAreNotSaved)
{
    // The identification and comment headers on one page: rewriting the pages would break it.
    Bytes together = OpusHead() + OpusTags({"TITLE=A"});
    // A page put together by hand, because PacketPages gives each packet pages of its own. Each
    // segment length here is a single byte, which works only while both headers are shorter than
    // 255 bytes. The checksum stays zero until the call below fills it in.
    Bytes onePage = bytesOf("OggS") + Bytes{0, ogg::kBeginOfStream} + Bytes(8, 0) + Bytes{9, 0, 0, 0} + Bytes(4, 0) +
                    Bytes(4, 0) + Bytes{2, uint8_t(OpusHead().size()), uint8_t(OpusTags({"TITLE=A"}).size())} + together;
    ogg::Renumber(onePage, 0);
    const Bytes layouts[] = {onePage + audioBytes(600, 3)};
    for (const Bytes& file : layouts) {
        writeFile(path, file);
        // Such a file can be read, and its title is found. Only the save refuses it, and it leaves
        // the bytes as they were.
        ASSERT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
        EXPECT_EQ(tag.Title(), "A");
        tag.setTitle("B");
        EXPECT_FALSE(tag.savetofile(path, nullptr, true));
        EXPECT_EQ(tag.Error(), "savtofileid3v2: " + path + ": Ogg Opus header pages not as RFC 7845 lays them out");
        EXPECT_EQ(readFile(path), file);
    }

    // The comment header cut off by the end of the file: not read whole, not saved.
    Bytes cut = MakeOpusFile(OpusTags({"TITLE=A", "ARTIST=" + std::string(3000, 'x')})).bytes;
    // Keeps the first page of 47 bytes and 1500 bytes behind it. The cut falls into the 3000
    // characters of the artist, behind the title.
    cut.resize(47 + 1500);
    cut.resize(std::max<size_t>(cut.size(), 600));
    writeFile(path, cut);
    ASSERT_TRUE(tag.loadfromfile(path, true));
    EXPECT_EQ(tag.Title(), "A");
    // The title in front of the cut is still delivered, but the tag is marked as not read whole.
    // Writing it back would replace the cut artist with nothing, so the save has to fail.
    EXPECT_FALSE(tag.TagReadWhole());
    tag.setTitle("B");
    EXPECT_FALSE(tag.savetofile(path, nullptr, true));
    EXPECT_EQ(readFile(path), cut);
    EXPECT_EQ(dir.names().size(), 1u);
}

}  // namespace
}  // namespace melvane
