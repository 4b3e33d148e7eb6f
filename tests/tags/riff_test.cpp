// RIFF chunk walk and INFO list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tag_test_files.h"
#include "tags/riff_info_format.h"
#include "tags/tag_advanced_wav_unit.h"

namespace melvane::riff {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first: 0x1234 becomes 34 12 00 00.
void PutLE32(Bytes& out, uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(v >> s));
}

// A chunk with `data`; `pad` adds the pad byte after odd lengths.
void AppendChunk(Bytes& out, std::string_view id, const Bytes& data, bool pad = true) {
    out.insert(out.end(), id.begin(), id.end());
    // The length written leaves out the pad byte. Three bytes of data give a length of 3 but take
    // up 8 + 3 + 1 = 12 bytes with padding and 11 without, and a reader has to cope with both.
    PutLE32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (pad && data.size() % 2) out.push_back(0);
}

// Takes the length from the view, so zero bytes inside are kept if the caller passes a string of
// known length. A plain literal would end at its first zero byte.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Without items this gives the four bytes "INFO", the shortest list that still tells its type.
Bytes Info(const std::vector<std::pair<std::string, Bytes>>& items, bool pad = true) {
    Bytes list = Text("INFO");
    for (const auto& [id, value] : items) AppendChunk(list, id, value, pad);
    return list;
}

Bytes Wave(const std::vector<std::pair<std::string, Bytes>>& chunks, bool pad = true) {
    Bytes body = Text("WAVE");
    for (const auto& [id, data] : chunks) AppendChunk(body, id, data, pad);
    Bytes file = Text("RIFF");
    // Counts "WAVE" and the chunks but not the eight bytes in front. The first chunk therefore
    // starts at offset 12, which the expected offsets below build on.
    PutLE32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The function returned refers to the file and does not copy it, so the file has to outlive it.
// Near the end it gives fewer bytes than asked for, and behind the end none.
ByteReader Reader(const Bytes& file) {
    return [&file](uint64_t offset, uint8_t* out, size_t n) -> size_t {
        if (offset >= file.size()) return 0;
        size_t take = std::min<size_t>(n, file.size() - offset);
        std::memcpy(out, file.data() + offset, take);
        return take;
    };
}

// The parser returns positions within the list data and no texts. The texts are cut out here, so
// an offset or length that is off by one shows up as a wrong string.
std::vector<std::pair<std::string, std::string>> Values(const Bytes& listData) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const InfoValue& v : ReadInfoList(listData).values)
        out.emplace_back(v.id, std::string(listData.begin() + v.offset,
                                           listData.begin() + v.offset + v.length));
    return out;
}

TEST(RiffListSearch, FindsTheListBehindOddChunksWithOrWithoutPadByte) {
    for (bool pad : {true, false}) {
        Bytes file = Wave({{"fmt ", Bytes(16, 1)}, {"data", Bytes(3, 2)}, {"LIST", Info({})}},
                          pad);
        // The size given is 600 bytes more than the data holds. The walk goes by that size, while
        // the reader still stops at the real end.
        ListSearch search = FindFirstList(file.size() + 600, Reader(file));
        ASSERT_EQ(search.result, ListSearchResult::ListFound) << "pad " << pad;
        // 12 bytes of file header, 24 of the format chunk, 8 of the data header and 3 of data make
        // 47, or 48 with the pad byte. The offset is that of the chunk's header, and the length is
        // that of its data, here only "INFO".
        EXPECT_EQ(search.chunk.offset, 12u + 24 + 8 + 3 + (pad ? 1 : 0));
        EXPECT_EQ(search.chunk.length, 4u);
    }
}

TEST(RiffListSearch, ListIdComparedWithoutCaseAndBlanks) {
    Bytes file = Wave({{"fmt ", Bytes(16, 1)}, {"list", Info({})}});
    EXPECT_EQ(FindFirstList(file.size() + 600, Reader(file)).result,
              ListSearchResult::ListFound);
    // Ignoring blanks does not turn a wrong name into a right one: without its blank this is
    // "LIS", which is not "LIST".
    Bytes spaced = Wave({{" LIS", Info({})}});
    EXPECT_EQ(FindFirstList(spaced.size() + 600, Reader(spaced)).result,
              ListSearchResult::NoList);
}

TEST(RiffListSearch, ZeroLengthChunkIsAnError) {
    Bytes file = Wave({{"fmt ", Bytes(16, 1)}, {"data", Bytes{}}, {"LIST", Info({})}});
    ListSearch search = FindFirstList(file.size() + 600, Reader(file));
    ASSERT_EQ(search.result, ListSearchResult::BadLength);
    // The text names the offset of the faulty chunk, 12 + 24 = 36, and its id. The list behind it
    // is not looked for any further.
    EXPECT_EQ(BadLengthText(search.chunk), "framelen0 at frame 36/data");
}

TEST(RiffListSearch, OtherFilesAndFilesWithoutList) {
    Bytes file = Wave({{"fmt ", Bytes(16, 1)}, {"data", Bytes(100, 0)}});
    EXPECT_EQ(FindFirstList(file.size(), Reader(file)).result, ListSearchResult::NoList);
    Bytes avi = file;
    // Bytes 8 to 11 hold the form type. The outer "RIFF" stays, so this shows that both names are
    // checked.
    std::memcpy(avi.data() + 8, "AVI ", 4);
    EXPECT_EQ(FindFirstList(avi.size(), Reader(avi)).result, ListSearchResult::NotRiffWave);
    Bytes rifx = file;
    rifx[3] = 'X';
    EXPECT_EQ(FindFirstList(rifx.size(), Reader(rifx)).result, ListSearchResult::NotRiffWave);
    // A chunk whose end lies within the last 8 bytes of the file ends the walk.
    Bytes tail = Wave({{"fmt ", Bytes(16, 1)}, {"LIST", Info({})}});
    // The size given is 44, so the format chunk ends at 36, which is exactly 8 before the end. The
    // walk stops there although the reader could still deliver the list.
    EXPECT_EQ(FindFirstList(12 + 24 + 8, Reader(tail)).result, ListSearchResult::NoList);
}

TEST(RiffInfoList, ValuesWithoutTerminatorAfterOddAndEvenLengths) {
    for (bool pad : {true, false}) {
        // "Ab\0" has an odd length: the pad byte follows it in files of every common writer.
        Bytes list = Info({{"INAM", Text(std::string("Title\0", 6))},
                           {"IART", Text(std::string("Ab\0", 3))},
                           {"ICMT", Text(std::string("Comment\0", 8))},
                           {"IGNR", Text(std::string("Pop\0", 4))}},
                          pad);
        // "Ab" with its zero byte is 3 long, so the next sub-chunk starts 12 bytes behind the
        // start of this one with padding and 11 without. One wrong step there would lose both
        // values that follow.
        EXPECT_EQ(Values(list), (std::vector<std::pair<std::string, std::string>>{
                                    {"INAM", "Title"}, {"IART", "Ab"}, {"ICMT", "Comment"},
                                    {"IGNR", "Pop"}}))
            << "pad " << pad;
    }
}

TEST(RiffInfoList, ValueStopsAtTheFirstZeroByte) {
    // Padded to an even length with a second zero byte, as ffmpeg writes it.
    Bytes list = Info({{"INAM", Text(std::string("Four\0\0", 6))},
                       {"ISFT", Text(std::string("Lavf\0", 5))}});
    // The first value is 6 bytes long with two zeros, so cutting off just the last byte would
    // leave one in the text. The second has 5 bytes and is followed by a pad byte.
    EXPECT_EQ(Values(list), (std::vector<std::pair<std::string, std::string>>{
                                {"INAM", "Four"}, {"ISFT", "Lavf"}}));
}

TEST(RiffInfoList, BlanksKeptAndEmptySubChunksSkipped) {
    Bytes list = Info({{"INAM", Text(std::string(" x \0", 4))}, {"IART", Bytes{}},
                       {"ICMT", Text(std::string("\0", 1))}});
    // A sub-chunk of length 0 is left out and the reading goes on, while the same length ends the
    // search over chunks with an error. One that holds only a zero byte counts as a value, an
    // empty one.
    EXPECT_EQ(Values(list), (std::vector<std::pair<std::string, std::string>>{
                                {"INAM", " x "}, {"ICMT", ""}}));
}

TEST(RiffInfoList, OtherListTypesAndCutData) {
    Bytes adtl = Text("adtl");
    AppendChunk(adtl, "labl", Text("xxxx"));
    EXPECT_FALSE(ReadInfoList(adtl).isInfo);
    EXPECT_TRUE(ReadInfoList(adtl).values.empty());
    Bytes list = Info({{"INAM", Text(std::string("Whole\0", 6))},
                       {"IART", Text(std::string("Cut off here\0", 13))}});
    // The last value takes 13 bytes and a pad byte. Seven of these 14 are removed, so 7 characters
    // are left, "Cut off", although its header still says 13. What is there is delivered.
    list.resize(list.size() - 7);
    EXPECT_EQ(Values(list), (std::vector<std::pair<std::string, std::string>>{
                                {"INAM", "Whole"}, {"IART", "Cut off"}}));
    // Three bytes are too short even for the list type.
    EXPECT_TRUE(ReadInfoList(Text("INF")).values.empty());
}

TEST(RiffChunkId, PlausibleIds) {
    EXPECT_TRUE(IsPlausibleChunkId(Text("fmt ")));
    EXPECT_TRUE(IsPlausibleChunkId(Text("LIST")));
    EXPECT_TRUE(IsPlausibleChunkId(Text("id3 ")));
    // The first byte must not be zero or a blank, though a blank at the end is fine, as in "fmt ".
    // A byte of 0x80 or above and a length other than four are refused as well.
    EXPECT_FALSE(IsPlausibleChunkId(Bytes{0, 'I', 'N', 'A'}));
    EXPECT_FALSE(IsPlausibleChunkId(Text(" abc")));
    EXPECT_FALSE(IsPlausibleChunkId(Bytes{'a', 'b', 0x80, 'c'}));
    EXPECT_FALSE(IsPlausibleChunkId(Text("abc")));
}

// --- Reading WAV files --------------------------------------------------------------------------

struct WavFixture : testing::Test {
    tagtest::TempDir dir;
    TAdvancedDatahandler handler;
    TAdvancedWav reader{handler};
    std::string name = dir.file("song.wav");

    bool load(const Bytes& file) {
        tagtest::writeFile(name, file);
        // Clears the fields so that a title from an earlier load in the same test can't pass for a
        // new one. The other members of the handler are not reset here.
        handler.fTags = {};
        return reader.loadfromfile_wav(name, RTagtyp::tt_wav);
    }
};

// Mostly there for its length: files below 512 bytes are refused, and these samples bring a test
// file over that border.
Bytes Samples(size_t n) { return Bytes(n, 0x10); }

// A value with its terminating zero byte.
Bytes Z(std::string_view text) {
    Bytes b = Text(text);
    b.push_back(0);
    return b;
}

TEST_F(WavFixture, EveryInfoFieldAfterOddLengthValues) {
    std::vector<std::pair<std::string, Bytes>> items;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"ITRK", "7"}, {"INAM", "Title"}, {"IART", "Art"}, {"IALB", "Album"},
        {"IYER", "2001"}, {"IGNR", "Pop"}, {"ICMT", "Hi"}, {"ICOM", "Comp"},
        {"IURL", "http://x"}, {"BCPR", "(c)"}, {"ISFT", "Lavf"}, {"IPBM", "120"},
        {"IXYZ", "unknown"}};
    // The zero byte is added as a string of length 1, since appending the literal "\0" would add
    // nothing.
    for (const auto& [id, text] : values) items.push_back({id, Text(text + std::string(1, '\0'))});
    // The 1001 samples are an odd length too, so a pad byte comes before the list as well as
    // inside it. The last item has an id no field belongs to, and it must neither fail the load
    // nor leave an error text.
    ASSERT_TRUE(load(Wave({{"fmt ", Bytes(16, 1)}, {"data", Samples(1001)},
                           {"LIST", Info(items)}})));
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagtyp, RTagtyp::tt_wav);
    const RAdvancedTags& t = handler.fTags;
    EXPECT_EQ(std::vector<std::string>({t.Track, t.Title, t.Artist, t.Album, t.Year, t.genre,
                                        t.comment, t.composer, t.url, t.copyright, t.encoder,
                                        t.bpm}),
              std::vector<std::string>({"7", "Title", "Art", "Album", "2001", "Pop", "Hi", "Comp",
                                        "http://x", "(c)", "Lavf", "120"}));
    EXPECT_EQ(handler.fError, "");
}

TEST_F(WavFixture, ValuesAreUtf8) {
    // The literal is split in front of the "e", which would otherwise be read as a further digit
    // of the hex escape.
    ASSERT_TRUE(load(Wave({{"fmt ", Bytes(16, 1)}, {"data", Samples(1000)},
                           {"LIST", Info({{"INAM", Z("Gr\xC3\xBC\xC3\x9F" "e")}})}})));
    EXPECT_EQ(handler.fTags.Title, "Grüße");
}

TEST_F(WavFixture, AssociatedDataListFirstReadsNothing) {
    Bytes adtl = Text("adtl");
    AppendChunk(adtl, "labl", Text("xxxx"));
    ASSERT_TRUE(load(Wave({{"fmt ", Bytes(16, 1)}, {"data", Samples(1000)}, {"LIST", adtl},
                           {"LIST", Info({{"INAM", Z("Late")}})}})));
    // Only the first list is looked at. It is of another type, so the title in the second one is
    // not read, and the load still counts as successful.
    EXPECT_FALSE(handler.ftagpresent);
    EXPECT_EQ(handler.fTags.Title, "");
}

TEST_F(WavFixture, FailuresKeepTheErrorTextEmpty) {
    // The chunk of length 0 stops the walk before the list is reached. The load reports this by
    // its return value alone.
    EXPECT_FALSE(load(Wave({{"fmt ", Bytes(16, 1)}, {"junk", Bytes{}}, {"data", Samples(1000)},
                            {"LIST", Info({{"INAM", Z("T")}})}})));
    EXPECT_EQ(handler.fError, "");
    EXPECT_EQ(handler.fTags.Title, "");
    Bytes small = Wave({{"fmt ", Bytes(16, 1)}, {"LIST", Info({{"INAM", Z("T")}})}});
    // The file is filled up with zeros to one byte below the smallest size accepted. One byte more
    // and the same list is read, which puts the border at exactly 512.
    small.resize(511, 0);
    EXPECT_FALSE(load(small));
    EXPECT_EQ(handler.fError, "");
    small.resize(512, 0);
    EXPECT_TRUE(load(small));
    EXPECT_EQ(handler.fTags.Title, "T");
}

TEST_F(WavFixture, OtherFilesReadNothing) {
    Bytes avi = Wave({{"fmt ", Bytes(16, 1)}, {"LIST", Info({{"INAM", Z("T")}})}});
    std::memcpy(avi.data() + 8, "AVI ", 4);
    // Long enough to pass the size limit, so the result comes from the form type. A file of
    // another kind is no failure: the load returns true and finds no tag.
    avi.resize(1000, 0);
    EXPECT_TRUE(load(avi));
    EXPECT_FALSE(handler.ftagpresent);
    EXPECT_TRUE(load(Wave({{"fmt ", Bytes(16, 1)}, {"data", Samples(1000)}})));
    EXPECT_FALSE(handler.ftagpresent);
}

}  // namespace
}  // namespace melvane::riff
