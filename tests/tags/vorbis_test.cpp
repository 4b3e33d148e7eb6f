// Vorbis comment layout and the Ogg pages that carry it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tag_test_files.h"
#include "tags/tag_advanced_vorbis_unit.h"
#include "tags/ogg_page_format.h"
#include "tags/vorbis_comment_format.h"

namespace melvane::vorbis {
namespace {

// Copies the bytes unchanged, without a terminator or length. Because it takes a string_view, a
// text built with a zero byte inside keeps it if the caller passes a std::string.
Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Appends the lowest byte first, whatever the byte order of the machine: 0x80000001 becomes 01 00
// 00 80. The cast to uint8_t cuts off the higher bits that the shift leaves.
void PutLE32(Bytes& out, uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(v >> s));
}

// A comment whose item count and item lengths are written as given, so that broken counts and
// lengths can be built.
Bytes RawComment(uint32_t count, const std::vector<std::pair<uint32_t, std::string>>& items) {
    // The vendor text is fixed to the three letters "ven", so the item count stands at offset 7
    // and the first item length at offset 11. BuildComment is no help here because it derives
    // count and lengths from its items.
    Bytes out;
    PutLE32(out, 3);
    for (char c : std::string("ven")) out.push_back(uint8_t(c));
    PutLE32(out, count);
    for (const auto& [length, text] : items) {
        // The length comes from the case and not from text.size(). {40, "C=d"} writes 40 and then
        // just three bytes, which is how an item that runs past the comment is made.
        PutLE32(out, length);
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

// Turns the ranges found by ReadCommentItems back into texts. Offsets count from the start of the
// comment, so the same bytes must be passed to both steps, and a range reaching beyond them would
// make the iterators invalid.
std::vector<std::string> ItemTexts(const Bytes& comment) {
    std::vector<std::string> texts;
    for (const ByteRange& r : ReadCommentItems(comment).items)
        texts.emplace_back(comment.begin() + r.offset, comment.begin() + r.offset + r.length);
    return texts;
}

TEST(VorbisCommentItems, ReadsEveryItemAndSumsTheirSizes) {
    Bytes comment = BuildComment("vendor", {ToBytes("TITLE=Foo"), ToBytes("artist=Bar"),
                                            ToBytes("XYZ=1")});
    CommentItems items = ReadCommentItems(comment);
    EXPECT_EQ(ItemTexts(comment), (std::vector<std::string>{"TITLE=Foo", "artist=Bar", "XYZ=1"}));
    // Each item counts with its text and its four-byte length field: 13 + 14 + 9 = 36. The vendor
    // text, its length and the item count are not part of the sum.
    EXPECT_EQ(items.tagSize, (9 + 4) + (10 + 4) + (5 + 4));
}

TEST(VorbisCommentItems, BuildWritesLittleEndianLengths) {
    // Vendor length 2, "vn", item count 1, item length 3, "A=b". No framing bit follows, since
    // BuildComment writes just the comment body; CommentPacket below adds that byte.
    Bytes expected = {2, 0, 0, 0, 'v', 'n', 1, 0, 0, 0, 3, 0, 0, 0, 'A', '=', 'b'};
    EXPECT_EQ(BuildComment("vn", {ToBytes("A=b")}), expected);
    // Without vendor and items the two 32-bit fields remain, both zero: the vendor length and the
    // item count.
    Bytes empty = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(BuildComment("", {}), empty);
}

// One input for RawComment with the texts that reading it must give. The count and the lengths in
// the pairs are the announced ones and may disagree with the items and texts that really follow.
struct CountCase {
    uint32_t count;
    std::vector<std::pair<uint32_t, std::string>> items;
    std::vector<std::string> expected;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of CountCase. It names a failing case by its count instead of dumping the bytes of the struct.
void PrintTo(const CountCase& c, std::ostream* os) {
    *os << "count " << c.count << ", " << c.items.size() << " items";
}

class VorbisCommentLimits : public testing::TestWithParam<CountCase> {};

TEST_P(VorbisCommentLimits, StopsWhereTheLayoutSays) {
    const CountCase& c = GetParam();
    EXPECT_EQ(ItemTexts(RawComment(c.count, c.items)), c.expected);
}

// A count above 250 rejects the whole list, even the valid first item, while a bad item length
// merely ends the list and keeps what was read before it. After a length of 0 the well-formed
// "C=d" is no longer reached. With the top bit dropped, 0x80000001 announces one item.
INSTANTIATE_TEST_SUITE_P(
    Cases, VorbisCommentLimits,
    testing::Values(
        CountCase{0, {{3, "A=b"}}, {}},                       // no items announced
        CountCase{251, {{3, "A=b"}}, {}},                     // more than 250 announced
        CountCase{250, {{3, "A=b"}}, {"A=b"}},                // 250 is allowed; data end first
        CountCase{3, {{3, "A=b"}, {0, ""}, {3, "C=d"}}, {"A=b"}},  // length 0 ends the list
        CountCase{2, {{3, "A=b"}, {1048576, "C=d"}}, {"A=b"}},     // over 1,048,575 ends it
        CountCase{2, {{3, "A=b"}, {40, "C=d"}}, {"A=b"}},          // runs past the comment
        CountCase{0x80000001u, {{3, "A=b"}}, {"A=b"}}));      // top bit of the count dropped

// The vendor length says 100 but 10 bytes follow, so there is no place to look for the count. The
// second input is shorter than the four-byte vendor length itself.
TEST(VorbisCommentItems, VendorRunningPastTheDataGivesNothing) {
    Bytes comment;
    PutLE32(comment, 100);
    comment.insert(comment.end(), 10, 'x');
    EXPECT_TRUE(ReadCommentItems(comment).items.empty());
    EXPECT_TRUE(ReadCommentItems(Bytes{1, 0}).items.empty());
}

// The expected parts of one item. When hasEquals is false, name and value are both expected empty:
// the text is not handed back as a name.
struct SplitCase {
    std::string text;
    bool hasEquals;
    std::string name;
    std::string value;
};

class VorbisItemSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(VorbisItemSplit, NameUpperCasedAndBothTrimmed) {
    ItemParts parts = SplitItem(GetParam().text);
    EXPECT_EQ(parts.hasEquals, GetParam().hasEquals);
    EXPECT_EQ(parts.name, GetParam().name);
    EXPECT_EQ(parts.value, GetParam().value);
}

// The first '=' separates, so "a=b=c" has the value "b=c". An empty name or value is still a
// split. Upper-casing touches ASCII letters alone: the bytes C3 A4 of "ä" stay as they are, where
// "Ä" would be C3 84.
INSTANTIATE_TEST_SUITE_P(
    Cases, VorbisItemSplit,
    testing::Values(SplitCase{"TITLE=Foo", true, "TITLE", "Foo"},
                    SplitCase{" artist \t= Bar \n", true, "ARTIST", "Bar"},
                    SplitCase{"a=b=c", true, "A", "b=c"},
                    SplitCase{"NOEQUALS", false, "", ""},
                    SplitCase{"=value", true, "", "value"},
                    SplitCase{"NAME=  ", true, "NAME", ""},
                    SplitCase{"t\xC3\xA4g=x", true, "T\xC3\xA4G", "x"}));

// --- Ogg pages --------------------------------------------------------------------------------

// Pages of one stream: each packet is laced into 255-byte segments; a page takes at most
// `segmentsPerPage` segments, and a packet that does not fit continues on the next page.
Bytes OggPages(uint32_t serial, const std::vector<Bytes>& packets, size_t segmentsPerPage = 255) {
    // A piece of one packet, at most 255 bytes long: the index of the packet, and the start and
    // size of the piece inside it.
    struct Segment {
        size_t packet, offset, length;
    };
    std::vector<Segment> segments;
    for (size_t p = 0; p < packets.size(); ++p) {
        size_t size = packets[p].size(), offset = 0;
        // A segment shorter than 255 marks the end of a packet, so the loop runs until it has
        // written one. 600 bytes give 255, 255, 90; 510 bytes give 255, 255, 0; an empty packet
        // gives a single 0. Stopping at offset == size would leave the 510-byte packet without an
        // end.
        for (;;) {
            size_t length = std::min<size_t>(255, size - offset);
            segments.push_back({p, offset, length});
            offset += length;
            if (length < 255) break;
        }
    }
    Bytes out;
    uint32_t sequence = 0;
    for (size_t first = 0; first < segments.size(); first += segmentsPerPage) {
        size_t count = std::min(segmentsPerPage, segments.size() - first);
        // A full segment at the end of the previous page means its packet is not finished, so this
        // page must carry the continued flag. That also holds when the rest is just the empty
        // closing segment.
        bool continued = first > 0 && segments[first - 1].length == 255;
        // Capture pattern, version 0 and the header type: 1 for a continued packet, 2 for the
        // first page of the stream, 0 otherwise. Each call starts a stream anew, with flag 2 on
        // its first page and sequence number 0.
        Bytes page = {'O', 'g', 'g', 'S', 0, uint8_t(continued ? 1 : (first == 0 ? 2 : 0))};
        page.insert(page.end(), 8, 0);  // granule position
        PutLE32(page, serial);
        PutLE32(page, sequence++);
        PutLE32(page, 0);  // CRC, not checked by the reader
        // The count is stored in one byte, so segmentsPerPage must not exceed 255. The segment
        // lengths follow as a table, and after it the bytes of the segments in the same order.
        page.push_back(uint8_t(count));
        for (size_t i = 0; i < count; ++i) page.push_back(uint8_t(segments[first + i].length));
        for (size_t i = 0; i < count; ++i) {
            const Segment& s = segments[first + i];
            page.insert(page.end(), packets[s.packet].begin() + s.offset,
                        packets[s.packet].begin() + s.offset + s.length);
        }
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

// Packet type 1 and the codec name, filled with zeros to 30 bytes. In a page of its own this makes
// 27 header bytes, one segment length and 30 data bytes: 58 in total.
Bytes IdentificationPacket() {
    Bytes p = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    p.resize(30, 0);
    return p;
}

Bytes CommentPacket(const std::vector<Bytes>& items) {
    Bytes p = {3, 'v', 'o', 'r', 'b', 'i', 's'};
    Bytes comment = BuildComment("enc", items);
    p.insert(p.end(), comment.begin(), comment.end());
    p.push_back(1);  // framing bit
    return p;
}

// Packet type 5 with filler up to 400 bytes. It is laced as 255 and 145, and gives the comment
// packet a successor in the same stream.
Bytes SetupPacket() {
    Bytes p = {5, 'v', 'o', 'r', 'b', 'i', 's'};
    p.resize(400, 0x55);
    return p;
}

// The identification header alone on the first page, as encoders write it.
Bytes VorbisFile(const std::vector<Bytes>& items, size_t segmentsPerPage = 255) {
    // Both calls use serial 7, which is what ties the pages together as one stream.
    // segmentsPerPage applies to the second part, so the identification packet keeps its own page
    // in any case.
    Bytes first = OggPages(7, {IdentificationPacket()});
    Bytes rest = OggPages(7, {CommentPacket(items), SetupPacket()}, segmentsPerPage);
    // Page sequence numbers are not checked; renumbering is not needed.
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::vector<std::string> OggItems(const Bytes& file) {
    std::optional<Bytes> comment = FindOggComment(file);
    if (!comment) return {"<none>"};
    return ItemTexts(*comment);
}

TEST(OggComment, FoundBehindTheIdentificationPage) {
    Bytes file = VorbisFile({ToBytes("TITLE=Foo"), ToBytes("artist=Bar")});
    EXPECT_EQ(OggItems(file), (std::vector<std::string>{"TITLE=Foo", "artist=Bar"}));
}

TEST(OggComment, ItemsAcrossPageBordersAreJoined) {
    // A long item forces the comment packet over several pages; the page headers between its
    // parts must not end up inside the values.
    std::string longValue(3000, 'v');
    // The comment packet has 3050 bytes and so 12 segments, which fill three pages of four. The
    // long value therefore runs through two page borders.
    Bytes file = VorbisFile({ToBytes("DESCRIPTION=" + longValue), ToBytes("TITLE=After")},
                            /*segmentsPerPage=*/4);
    std::vector<std::string> items = OggItems(file);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "DESCRIPTION=" + longValue);
    EXPECT_EQ(items[1], "TITLE=After");
}

TEST(OggComment, PagesOfAnotherStreamAreSkipped) {
    Bytes file = OggPages(7, {IdentificationPacket()});
    // The foreign packet starts with the bytes of a comment header and lies before the real one.
    // Following the serial number 7 of the first page is what leads past it; a plain search for
    // the pattern would stop here.
    Bytes other = OggPages(99, {ToBytes("\x03vorbis-not-ours")});
    Bytes rest = OggPages(7, {CommentPacket({ToBytes("TITLE=Mine")})});
    file.insert(file.end(), other.begin(), other.end());
    file.insert(file.end(), rest.begin(), rest.end());
    EXPECT_EQ(OggItems(file), (std::vector<std::string>{"TITLE=Mine"}));
}

TEST(OggComment, DataCutInsideTheCommentGiveTheCompleteItems) {
    Bytes file = VorbisFile({ToBytes("TITLE=Foo"), ToBytes("ALBUM=" + std::string(600, 'a'))});
    // Keep the first item and half of the second.
    size_t titleEnd = std::string(file.begin(), file.end()).find("TITLE=Foo") + 9;
    // The 300 bytes after the title hold the four length bytes of the second item and 296 of its
    // 606 text bytes. The page header still announces the full size, so the reader has to work
    // with less data than promised.
    file.resize(titleEnd + 300);
    EXPECT_EQ(OggItems(file), (std::vector<std::string>{"TITLE=Foo"}));
}

TEST(OggComment, NotAVorbisStreamHasNoComment) {
    Bytes opus = OggPages(1, {ToBytes("OpusHead0123456789"), ToBytes("OpusTags")});
    EXPECT_FALSE(FindOggComment(opus).has_value());
    EXPECT_FALSE(FindOggComment(ToBytes("RIFF....WAVEfmt ")).has_value());
    EXPECT_FALSE(FindOggComment(Bytes{}).has_value());
    Bytes shortFile = VorbisFile({ToBytes("A=b")});
    // 30 bytes end two bytes into the identification packet, behind the page header of 28 bytes,
    // so the stream cannot be recognised.
    shortFile.resize(30);
    EXPECT_FALSE(FindOggComment(shortFile).has_value());
}

TEST(OggComment, BrokenSecondPageFallsBackToThePatternSearch) {
    Bytes file = VorbisFile({ToBytes("TITLE=Foo")});
    // The search starts at 4 to pass the "OggS" of the first page; adding 4 turns the result back
    // into a position in the file.
    size_t second = std::string(file.begin() + 4, file.end()).find("OggS") + 4;
    file[second] = 'X';  // the page chain breaks, the comment header is still there
    EXPECT_EQ(OggItems(file), (std::vector<std::string>{"TITLE=Foo"}));
}

TEST(OggPackets, AssemblesPacketsSpanningPages) {
    Bytes big(1000, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    Bytes exact(510, 9);  // a multiple of 255 ends with an empty segment
    // Two segments per page put the nine segments on five pages. big touches three pages and ends
    // on the page where exact begins, so packets that share a page are covered too.
    Bytes file = OggPages(3, {ToBytes("one"), big, exact, ToBytes("four")}, 2);
    std::vector<ogg::Packet> packets = ogg::AssemblePackets(file, 10);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[1].data, big);
    EXPECT_EQ(packets[2].data, exact);
    EXPECT_EQ(packets[3].data, ToBytes("four"));
    EXPECT_TRUE(packets[3].complete);
    // The second argument limits how many packets are returned: 2 cuts the four packets of this
    // file to the first two.
    EXPECT_EQ(ogg::AssemblePackets(file, 2).size(), 2u);
}

// --- Reading Ogg files ------------------------------------------------------------------------

struct OggFixture : testing::Test {
    // Members are built in the order written: name needs dir, and reader keeps working on handler,
    // so both must stand before their users.
    tagtest::TempDir dir;
    TAdvancedDatahandler handler;
    TAdvancedVORBIS reader{handler};
    std::string name = dir.file("song.ogg");

    // Clears the fields and the kept items first, so that values from an earlier load in the same
    // test cannot pass for new ones.
    bool load(const Bytes& file) {
        tagtest::writeFile(name, file);
        handler.fTags = {};
        handler.fMoreTags.clear();
        return reader.loadfromfile_vorbis(name, RTagtyp::tt_vorbis);
    }
};

// Adds a page of 831 bytes with the serial of VorbisFile, which lifts a short test file above the
// 512-byte limit of the reader.
Bytes WithAudioPages(Bytes file) {
    Bytes audio = OggPages(7, {Bytes(800, 0x44)});
    file.insert(file.end(), audio.begin(), audio.end());
    return file;
}

TEST_F(OggFixture, FieldsAndKeptItemsFromTheComment) {
    ASSERT_TRUE(load(WithAudioPages(VorbisFile({ToBytes("TITLE=Foo"), ToBytes("artist=Bar"),
                                                ToBytes("XYZ=1"), ToBytes("COMMENT"),
                                                ToBytes("GENRE="), ToBytes("performer=P"),
                                                ToBytes("bpm= 120 ")}))));
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagtyp, RTagtyp::tt_vorbis);
    EXPECT_EQ(handler.fTags.Title, "Foo");
    EXPECT_EQ(handler.fTags.Artist, "Bar");
    EXPECT_EQ(handler.fTags.orgartist, "P");
    EXPECT_EQ(handler.fTags.bpm, "120");
    EXPECT_EQ(handler.fTags.comment, "");
    EXPECT_EQ(handler.fTags.genre, "");
    ASSERT_EQ(handler.fMoreTags.size(), 1u);
    EXPECT_EQ(handler.fMoreTags[0].framename, "XYZ");
    EXPECT_EQ(handler.fMoreTags[0].frametype, RTagtyp::tt_vorbis);
    // One summand per item, text plus four length bytes, 85 in total. "COMMENT" without '=' (11)
    // and the empty "GENRE=" (10) count as well, although neither fills a field nor is kept in
    // fMoreTags.
    EXPECT_EQ(handler.ftagsize, 13 + 14 + 9 + 11 + 10 + 15 + 13);
}

TEST_F(OggFixture, InvalidUtf8BecomesReplacementCharacters) {
    ASSERT_TRUE(load(WithAudioPages(VorbisFile({ToBytes("TITLE=a\xFF\xC3")}))));
    // Each of the two bad bytes gets its own U+FFFD: FF cannot occur in UTF-8, and C3 lacks the
    // byte that should follow it.
    EXPECT_EQ(handler.fTags.Title, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(OggFixture, CommentBehindTheFirst100KiBIsNotSearched) {
    Bytes file = OggPages(7, {IdentificationPacket()});
    // 120,000 bytes of a foreign stream push the comment behind the first 102,400 bytes. Loading
    // still succeeds and just reports no tag.
    Bytes filler = OggPages(99, {Bytes(60000, 1), Bytes(60000, 2)});
    Bytes rest = OggPages(7, {CommentPacket({ToBytes("TITLE=Far")})});
    file.insert(file.end(), filler.begin(), filler.end());
    file.insert(file.end(), rest.begin(), rest.end());
    ASSERT_TRUE(load(file));
    EXPECT_FALSE(handler.ftagpresent);
    EXPECT_EQ(handler.fTags.Title, "");
}

TEST_F(OggFixture, OtherStreamsAndSmallFiles) {
    ASSERT_TRUE(load(WithAudioPages(OggPages(1, {ToBytes("OpusHead0123456789"),
                                                 ToBytes("OpusTagsxxxxxxxxx")}))));
    EXPECT_FALSE(handler.ftagpresent);
    Bytes small = VorbisFile({ToBytes("TITLE=x")});
    // The file would have 518 bytes; cut to exactly 512 it is still refused, so the limit itself
    // counts as too small despite the "<" in the text.
    small.resize(512, 0);
    EXPECT_FALSE(load(small));
    EXPECT_EQ(handler.fError, name + " < 512 (loadfromfile_vorbis)");
}

}  // namespace
}  // namespace melvane::vorbis
