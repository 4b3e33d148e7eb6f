// FLAC metadata blocks and picture blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include <algorithm>

#include "tag_test_files.h"
#include "platform/unprivileged.h"
#include "tags/flac_metadata_format.h"
#include "tags/tag_advanced_vorbis_unit.h"
#include "tags/vorbis_comment_format.h"

namespace melvane::flac {
namespace {

// The length in the header comes from the data, so the blocks are consistent when built. Tests
// that need a wrong length or a cut block damage the bytes afterwards.
void AppendBlock(Bytes& out, uint8_t type, bool last, const Bytes& data) {
    auto header = EncodeBlockHeader(type, last, uint32_t(data.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
}

Bytes Marker() { return Bytes(kMarker.begin(), kMarker.end()); }

// The first byte holds the last-block flag in its top bit and the type in the other seven: 0x80 |
// 6 gives 0x86. The length follows as three bytes, highest first, so 0xFFFFFF is the largest one a
// header can carry.
TEST(FlacBlockHeader, LayoutOfFlagTypeAndLength) {
    auto bytes = EncodeBlockHeader(kBlockPicture, true, 0x012345);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0x86, 0x01, 0x23, 0x45}));
    BlockHeader header = DecodeBlockHeader(bytes);
    EXPECT_TRUE(header.last);
    EXPECT_EQ(header.type, kBlockPicture);
    EXPECT_EQ(header.length, 0x012345u);
    auto plain = EncodeBlockHeader(kBlockVorbisComment, false, 0xFFFFFF);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), (Bytes{0x04, 0xFF, 0xFF, 0xFF}));
}

// Offsets count from the start of the file, marker included. The marker takes 4 bytes, STREAMINFO
// 4 + 34 and the seek table 4 + 18, so the comment's header is at 64 and its data at 68. The flag
// on the padding block ends the walk, and the audio starts right behind that block.
TEST(FlacBlockWalk, FollowsBlocksUpToTheLastFlag) {
    Bytes file = Marker();
    AppendBlock(file, kBlockStreamInfo, false, Bytes(34, 1));
    AppendBlock(file, kBlockSeekTable, false, Bytes(18, 2));
    AppendBlock(file, kBlockVorbisComment, false, Bytes(20, 3));
    AppendBlock(file, kBlockPicture, false, Bytes(50, 4));
    AppendBlock(file, kBlockPadding, true, Bytes(10, 0));
    size_t audio = file.size();
    file.insert(file.end(), {0xFF, 0xF8, 0x69, 0x08, 0x00});
    BlockWalk walk = WalkBlocks(file);
    ASSERT_EQ(walk.blocks.size(), 5u);
    std::vector<int> types;
    for (const Block& b : walk.blocks) types.push_back(b.header.type);
    EXPECT_EQ(types, (std::vector<int>{0, 3, 4, 6, 1}));
    EXPECT_EQ(walk.blocks[2].dataOffset(), 4u + 38 + 22 + 4);
    EXPECT_EQ(walk.audioStart, audio);
}

// Both stop sequences have 127 in the low seven bits of their first byte, a type no metadata block
// may have. A walk can therefore find the audio even when no block carries the last flag. The 20
// bytes added behind them make sure that the walk does not end merely for lack of data.
TEST(FlacBlockWalk, StopsAtFrameSyncOrInvalidTypeWithoutTakingThem) {
    for (Bytes stop : {Bytes{0xFF, 0xF9, 0x00, 0x00}, Bytes{0x7F, 0x00, 0x00, 0x00}}) {
        Bytes file = Marker();
        AppendBlock(file, kBlockStreamInfo, false, Bytes(34, 1));  // last flag missing
        size_t audio = file.size();
        file.insert(file.end(), stop.begin(), stop.end());
        file.insert(file.end(), 20, 0x11);
        BlockWalk walk = WalkBlocks(file);
        EXPECT_EQ(walk.blocks.size(), 1u);
        EXPECT_EQ(walk.audioStart, audio);
    }
}

// Two bytes cannot hold a four-byte header, so the audio start stays at 4 + 4 + 34 = 42. In the
// second half, 4 + 4 + 100 gives an end of 108 although only 30 bytes exist. A caller must compare
// a block's end and audioStart with the real size before it slices the data.
TEST(FlacBlockWalk, EndsWhereNoHeaderFits) {
    Bytes file = Marker();
    AppendBlock(file, kBlockStreamInfo, false, Bytes(34, 1));
    file.insert(file.end(), {0x04, 0x00});  // half a header
    BlockWalk walk = WalkBlocks(file);
    EXPECT_EQ(walk.blocks.size(), 1u);
    EXPECT_EQ(walk.audioStart, 42u);
    // A block that announces more data than there are is still walked; its end is past the
    // data and the walk stops there.
    Bytes cut = Marker();
    AppendBlock(cut, kBlockVorbisComment, false, Bytes(100, 0));
    cut.resize(30);
    walk = WalkBlocks(cut);
    ASSERT_EQ(walk.blocks.size(), 1u);
    EXPECT_EQ(walk.audioStart, 108u);
    EXPECT_TRUE(WalkBlocks(Bytes{'f', 'L'}).blocks.empty());
}

TEST(FlacMarker, OnlyTheFourMarkerBytes) {
    EXPECT_TRUE(HasMarker(Marker()));
    EXPECT_FALSE(HasMarker(Bytes{'f', 'L', 'a'}));
    EXPECT_FALSE(HasMarker(Bytes{'I', 'D', '3', 4}));
}

// Eight 32-bit fields surround the variable parts: type, MIME length, description length, width,
// height, depth, colour count and data length. That makes 32 fixed bytes, and with 5 bytes of MIME
// type and 2 of data the block is 39 bytes long. Description length and colour count are written
// as 0.
TEST(FlacPicture, BuildWritesTheFieldsBigEndianWithEmptyDescription) {
    Bytes mime = {'i', 'm', 'g', '/', 'x'};
    Bytes data = {0xDE, 0xAD};
    Bytes built = BuildPictureData(3, mime, {0x100, 0x200, 24}, data);
    Bytes expected = {0, 0, 0, 3, 0, 0, 0, 5, 'i', 'm', 'g', '/', 'x', 0, 0, 0, 0,
                      0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 2, 0xDE, 0xAD};
    EXPECT_EQ(built, expected);
    EXPECT_EQ(built.size(), kPictureFixedSize + mime.size() + data.size());
}

// The description is skipped by its length, so the data offset depends on both texts: 4 + 4 + 10 +
// 4 + 3 + 16 + 4 = 45, counted from the start of the block. The result holds offset and length,
// not a copy, so the block must still be there when the picture bytes are taken.
TEST(FlacPicture, ParseReadsTypeMimeAndDataBehindTheDescription) {
    Bytes block = {0, 0, 1, 4,  // type 0x104: only the low byte counts
                   0, 0, 0, 10, 'i', 'm', 'a', 'g', 'e', '/', 'j', 'p', 'e', 'g',
                   0, 0, 0, 3,  'a', 'b', 'c',  // description
                   0, 0, 0, 1,  0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0, 0,
                   0, 0, 0, 4,  1, 2, 3, 4};
    std::optional<PictureFields> picture = ParsePicture(block);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->type, 4);
    EXPECT_EQ(picture->mime, "image/jpeg");
    EXPECT_EQ(Bytes(block.begin() + picture->dataOffset,
                    block.begin() + picture->dataOffset + picture->dataLength),
              (Bytes{1, 2, 3, 4}));
}

// The good block is 32 + 3 + 3 = 38 bytes long, so every length from 0 to 37 must be refused, the
// last one for a single missing data byte.
TEST(FlacPicture, ParseRejectsFieldsOutsideTheBlock) {
    Bytes good = BuildPictureData(3, Bytes{'a', '/', 'b'}, {1, 1, 8}, Bytes{9, 9, 9});
    ASSERT_TRUE(ParsePicture(good));
    // Every cut of the block leaves some field outside it.
    for (size_t size = 0; size < good.size(); ++size)
        EXPECT_FALSE(ParsePicture(std::span(good).first(size))) << "size " << size;
    // A picture without data can be built but is refused when parsed. The same rule rejects the
    // next case, where the data length counts as 0.
    Bytes empty = BuildPictureData(3, Bytes{'a'}, {}, Bytes{});
    EXPECT_FALSE(ParsePicture(empty));
    Bytes topBit = good;
    const size_t dataLengthOffset = 4 + 4 + 3 + 4 + 16;
    topBit[dataLengthOffset] = 0x80;  // data length 0x80000003 counts as 0
    EXPECT_FALSE(ParsePicture(topBit));
    Bytes hugeMime = good;
    // Offset 4 is the highest byte of the MIME length, which becomes 0x7F000003 and points far
    // beyond the 38 bytes.
    hugeMime[4] = 0x7F;
    EXPECT_FALSE(ParsePicture(hugeMime));
}

// The flag is already set in the first byte (0x80 | 1 = 0x81), so this block has to be written as
// the last one, with the flag clear in all blocks before it. The length 0x000100 is 256, plus 4
// bytes of header.
TEST(FlacPadding, LastBlockOf256ZeroBytes) {
    Bytes padding = BuildLastPaddingBlock();
    ASSERT_EQ(padding.size(), 260u);
    EXPECT_EQ(Bytes(padding.begin(), padding.begin() + 4), (Bytes{0x81, 0x00, 0x01, 0x00}));
    EXPECT_EQ(std::count(padding.begin() + 4, padding.end(), 0), 256);
}

}  // namespace
}  // namespace melvane::flac

// --- Reading and writing FLAC files -------------------------------------------------------------

namespace melvane {
namespace {

using tagtest::TempDir;
using flac::Bytes;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counterpart of AppendBlock for the tests that work on whole files.
void AppendFlacBlock(Bytes& out, uint8_t type, bool last, const Bytes& data) {
    auto header = flac::EncodeBlockHeader(type, last, uint32_t(data.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
}

// A PNG signature and header chunk: enough for the picture's size and depth to be read.
Bytes PngHeader(uint32_t width, uint32_t height, uint8_t depth) {
    // The eight signature bytes are followed by the chunk length 13 and the name IHDR. Width,
    // height and depth then sit at offsets 16, 20 and 24, the first two with the highest byte
    // first.
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(v >> s));
    // The last four bytes stand where the chunk's checksum belongs but are not calculated, so a
    // reader that verifies checksums would refuse this picture.
    png.insert(png.end(), {depth, 2, 0, 0, 0, 0x12, 0x34, 0x56, 0x78});
    // Fills up from 33 to 60 bytes, so that comparisons also cover picture data behind the header.
    png.resize(60, 0x42);
    return png;
}

// The vendor text differs from the one that a save writes, which lets a test see that it was
// replaced.
Bytes CommentBlock(const std::vector<std::string>& items) {
    std::vector<Bytes> raw;
    for (const std::string& item : items) raw.push_back(Text(item));
    return vorbis::BuildComment("some encoder", raw);
}

// Gives the same bytes on every call, so tests can compare a saved file's tail with a fresh copy.
// Its 3000 bytes also lift the built files over the size limit: a file of 512 bytes is refused.
Bytes Audio() { return tagtest::audioBytes(3000, 7); }

// STREAMINFO, SEEKTABLE, comment, picture and padding, then the audio frames.
Bytes FlacFile(const std::vector<std::string>& items, const Bytes& picture = PngHeader(3, 2, 8)) {
    // STREAMINFO and seek table hold filler bytes, not real values; they only have to come through
    // a save unchanged. The picture block states 3 x 2 at depth 8, which fits the default picture
    // but is not adapted when another one is passed.
    Bytes file(flac::kMarker.begin(), flac::kMarker.end());
    AppendFlacBlock(file, flac::kBlockStreamInfo, false, Bytes(34, 0x11));
    AppendFlacBlock(file, flac::kBlockSeekTable, false, Bytes(18, 0x22));
    AppendFlacBlock(file, flac::kBlockVorbisComment, false, CommentBlock(items));
    AppendFlacBlock(file, flac::kBlockPicture, false,
                    flac::BuildPictureData(3, Text("image/png"), {3, 2, 8}, picture));
    AppendFlacBlock(file, flac::kBlockPadding, true, Bytes(100, 0));
    Bytes audio = Audio();
    file.insert(file.end(), audio.begin(), audio.end());
    return file;
}

// The reader works on the handler passed to it: a load leaves its results there and a save takes
// them from there. The handler is declared first so that it exists before the reader is built and
// outlives it.
struct FlacFixture : testing::Test {
    TempDir dir;
    TAdvancedDatahandler handler;
    TAdvancedVORBIS vorbis{handler};
    std::string name = dir.file("song.flac");

    // Resets fields, raw items and covers by hand, because these tests call the reader directly
    // and not through the facade, so each load is judged on its own results.
    bool load() {
        handler.fTags = {};
        handler.fMoreTags.clear();
        handler.ClearCovers();
        return vorbis.loadfromfile_vorbis(name, RTagtyp::tt_flac);
    }
    // The false asks for a normal save; true in its place removes the tag. Without an argument the
    // progress callback is empty.
    bool save(const PcbTagUserProcess& progress = {}) {
        return vorbis.savetofile_vorbis(name, false, RTagtyp::tt_flac, progress);
    }
};

// Item names match in any case, as "artist" shows. An item with an unknown name is kept raw, but
// one without "=" or without a name is neither a field nor a kept item.
TEST_F(FlacFixture, ReadsFieldsKeptItemsAndPictures) {
    tagtest::writeFile(name, FlacFile({"TITLE=Foo", "artist=Bär", "XYZ=1", "ORGANIZATION=Org",
                                       "COMPOSER=Comp", "ENCODED_USING=Enc", "NOEQUALS",
                                       "ALBUM=", "=x"}));
    ASSERT_TRUE(load()) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagtyp, RTagtyp::tt_flac);
    EXPECT_EQ(handler.fTags.Title, "Foo");
    EXPECT_EQ(handler.fTags.Artist, "Bär");
    EXPECT_EQ(handler.fTags.composer, "Comp");  // the later of ORGANIZATION and COMPOSER
    EXPECT_EQ(handler.fTags.encoder, "Enc");
    EXPECT_EQ(handler.fTags.Album, "");
    ASSERT_EQ(handler.fMoreTags.size(), 1u);
    EXPECT_EQ(handler.fMoreTags[0].frametype, RTagtyp::tt_vorbis);
    EXPECT_EQ(handler.fMoreTags[0].framename, "XYZ");
    EXPECT_EQ(handler.fMoreTags[0].framewertraw, Text("XYZ=1"));
    EXPECT_EQ(handler.fMoreTags[0].framewertString, "1");
    // The tag size is the sum of all items plus 4 bytes each for their length, including the items
    // that are not used: "TITLE=Foo" adds 9 + 4 = 13. The vendor text is not counted.
    int32_t expectedSize = 0;
    for (std::string item : {"TITLE=Foo", "artist=Bär", "XYZ=1", "ORGANIZATION=Org",
                             "COMPOSER=Comp", "ENCODED_USING=Enc", "NOEQUALS", "ALBUM=", "=x"})
        expectedSize += int32_t(item.size() + 4);
    EXPECT_EQ(handler.ftagsize, expectedSize);
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(handler.fCovers[0].CoverType, 3);
    EXPECT_EQ(handler.fCovers[0].CoverTypeText, "Cover (front)");
    EXPECT_EQ(handler.fCovers[0].CoverMime, "image/png");
    EXPECT_EQ(*handler.fCovers[0].CoverStream, PngHeader(3, 2, 8));
}

// A save keeps STREAMINFO and seek table, builds comment and pictures from the handler, adds new
// padding and then copies the audio. The fields are written first, in a fixed order, and the kept
// raw items last. The composer fills both ORGANIZATION and COMPOSER, matching the two names
// accepted on reading.
TEST_F(FlacFixture, SaveRebuildsTheMetadataAndKeepsTheAudio) {
    tagtest::writeFile(name, FlacFile({"TITLE=Old", "XYZ=1", "DATE=1999"}));
    ASSERT_TRUE(load());
    handler.fTags.Title = "  New  ";
    handler.fTags.composer = "Comp";
    handler.fTags.url = "http://no.item";  // has no Vorbis item
    ASSERT_TRUE(save()) << handler.fError;
    EXPECT_EQ(handler.fTags.Title, "New");  // trimmed in place

    Bytes file = tagtest::readFile(name);
    flac::BlockWalk walk = flac::WalkBlocks(file);
    std::vector<int> types;
    for (const flac::Block& b : walk.blocks) types.push_back(b.header.type);
    EXPECT_EQ(types, (std::vector<int>{0, 3, 4, 6, 1}));
    // A flag set too early would make a reader take the remaining metadata for audio.
    for (size_t i = 0; i + 1 < walk.blocks.size(); ++i) EXPECT_FALSE(walk.blocks[i].header.last);
    EXPECT_TRUE(walk.blocks.back().header.last);
    EXPECT_EQ(walk.blocks.back().header.length, 256u);
    EXPECT_EQ(Bytes(file.begin() + walk.blocks[0].dataOffset(), file.begin() + walk.blocks[0].end()),
              Bytes(34, 0x11));
    EXPECT_EQ(Bytes(file.begin() + walk.audioStart, file.end()), Audio());

    std::span<const uint8_t> comment(file.data() + walk.blocks[2].dataOffset(),
                                     walk.blocks[2].header.length);
    std::vector<std::string> items;
    // The ranges count from the start of the comment data, not of the file.
    for (const vorbis::ByteRange& r : vorbis::ReadCommentItems(comment).items)
        items.emplace_back(comment.begin() + r.offset, comment.begin() + r.offset + r.length);
    EXPECT_EQ(items, (std::vector<std::string>{"TITLE=New", "DATE=1999", "ORGANIZATION=Comp",
                                               "COMPOSER=Comp", "XYZ=1"}));
    // The vendor text stands behind its own four-byte length and is 29 bytes long.
    EXPECT_EQ(std::string(comment.begin() + 4, comment.begin() + 4 + 29),
              "reference tag_advanced_vorbis");

    std::span<const uint8_t> picture(file.data() + walk.blocks[3].dataOffset(),
                                     walk.blocks[3].header.length);
    Bytes expected = flac::BuildPictureData(3, Text("image/png"), {3, 2, 8}, PngHeader(3, 2, 8));
    EXPECT_EQ(Bytes(picture.begin(), picture.end()), expected);
}

// The second save starts from the output of the first, so equal bytes show that padding and
// comment items are replaced and do not grow. The folder listing shows that no temporary file is
// left behind.
TEST_F(FlacFixture, SavingTwiceGivesTheSameFile) {
    tagtest::writeFile(name, FlacFile({"TITLE=A", "ARTIST=B", "ENCODED_USING=x", "XYZ=1"}));
    ASSERT_TRUE(load());
    ASSERT_TRUE(save());
    Bytes first = tagtest::readFile(name);
    ASSERT_TRUE(load());
    ASSERT_TRUE(save());
    EXPECT_EQ(tagtest::readFile(name), first);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"song.flac"});
}

TEST_F(FlacFixture, ReportsItsSteps) {
    tagtest::writeFile(name, FlacFile({"TITLE=A"}));
    ASSERT_TRUE(load());
    std::vector<std::string> steps;
    ASSERT_TRUE(save([&](int32_t ges, int32_t done, const std::string& inf) {
        // A step announces itself with both counters at 0. Other calls are ignored and repeats of
        // the same name count once, which leaves one entry per step. The failure test further down
        // uses these names to choose where to stop.
        if (ges == 0 && done == 0 && (steps.empty() || steps.back() != inf)) steps.push_back(inf);
    }));
    EXPECT_EQ(steps, (std::vector<std::string>{"Preset", "CopyMetaBlockData", "CreateTagFrame",
                                               "CreateCoverFrame", "CopyAudioData", "movefile"}));
}

// Size and depth are worked out from the picture bytes at save time: 640 x 480 and depth 16 come
// from the PNG header. Data that is not recognised is still saved, with zeros for the geometry. An
// empty stream gives a block without data, which parsing refuses, so two of the three covers come
// back.
TEST_F(FlacFixture, PictureGeometryFromTheDecodedPicture) {
    tagtest::writeFile(name, FlacFile({"TITLE=A"}));
    ASSERT_TRUE(load());
    handler.ClearCovers();
    RCover png{6, "Media (e.g. label side of CD)", std::make_shared<Bytes>(PngHeader(640, 480, 16)),
               "image/png"};
    RCover unknown{0, "Other", std::make_shared<Bytes>(Bytes(50, 0x33)), "image/x-none"};
    RCover empty{4, "Cover (back)", std::make_shared<Bytes>(), ""};
    handler.fCovers = {png, unknown, empty};
    ASSERT_TRUE(save()) << handler.fError;
    Bytes file = tagtest::readFile(name);
    std::vector<Bytes> pictures;
    for (const flac::Block& b : flac::WalkBlocks(file).blocks)
        if (b.header.type == flac::kBlockPicture)
            pictures.emplace_back(file.begin() + b.dataOffset(), file.begin() + b.end());
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[0], flac::BuildPictureData(6, Text("image/png"), {640, 480, 16},
                                                  PngHeader(640, 480, 16)));
    EXPECT_EQ(pictures[1], flac::BuildPictureData(0, Text("image/x-none"), {0, 0, 0},
                                                  Bytes(50, 0x33)));
    EXPECT_EQ(pictures[2], flac::BuildPictureData(4, Bytes{}, {0, 0, 0}, Bytes{}));
    // Read back, the empty picture is no picture.
    ASSERT_TRUE(load());
    EXPECT_EQ(handler.fCovers.size(), 2u);
}

TEST_F(FlacFixture, RemovalLeavesNeitherCommentNorPictures) {
    tagtest::writeFile(name, FlacFile({"TITLE=A"}));
    ASSERT_TRUE(load());
    // With true the save drops comment and picture although the handler still holds both. The
    // other blocks and the audio stay, and a padding block closes the metadata.
    ASSERT_TRUE(vorbis.savetofile_vorbis(name, true, RTagtyp::tt_flac, {}));
    Bytes file = tagtest::readFile(name);
    flac::BlockWalk walk = flac::WalkBlocks(file);
    std::vector<int> types;
    for (const flac::Block& b : walk.blocks) types.push_back(b.header.type);
    EXPECT_EQ(types, (std::vector<int>{0, 3, 1}));
    EXPECT_EQ(Bytes(file.begin() + walk.audioStart, file.end()), Audio());
    ASSERT_TRUE(load());
    EXPECT_FALSE(handler.ftagpresent);
}

TEST_F(FlacFixture, EmptyBlocksAreCopiedWithoutTakingTheAudio) {
    Bytes file(flac::kMarker.begin(), flac::kMarker.end());
    AppendFlacBlock(file, flac::kBlockStreamInfo, false, Bytes(34, 0x11));
    // This block is the last one in the source, but comment and padding are put behind it. Its
    // flag must be cleared in the copy, or the walk over the saved file would end here. Its length
    // of 0 must copy nothing, as any byte taken would come from the audio.
    AppendFlacBlock(file, 2, true, Bytes{});  // an application block without data
    Bytes audio = Audio();
    file.insert(file.end(), audio.begin(), audio.end());
    tagtest::writeFile(name, file);
    ASSERT_TRUE(load());
    EXPECT_FALSE(handler.ftagpresent);
    handler.fTags.Title = "T";
    ASSERT_TRUE(save()) << handler.fError;
    Bytes saved = tagtest::readFile(name);
    flac::BlockWalk walk = flac::WalkBlocks(saved);
    std::vector<int> types;
    for (const flac::Block& b : walk.blocks) types.push_back(b.header.type);
    EXPECT_EQ(types, (std::vector<int>{0, 2, 4, 1}));
    EXPECT_EQ(Bytes(saved.begin() + walk.audioStart, saved.end()), audio);
}

TEST_F(FlacFixture, PicturesBehindTheFirstFiveMegabytesAreKept) {
    // At 5,300,000 bytes the picture reaches past 5 MiB (5,242,880) and still fits the three-byte
    // block length, whose limit is 16,777,215.
    Bytes big(5300000, 0x5A);
    tagtest::writeFile(name, FlacFile({"TITLE=Big"}, big));
    ASSERT_TRUE(load());
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(handler.fCovers[0].CoverStream->size(), big.size());
    ASSERT_TRUE(save()) << handler.fError;
    ASSERT_TRUE(load());
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(*handler.fCovers[0].CoverStream, big);
    EXPECT_EQ(handler.fTags.Title, "Big");
}

// A way to damage a good file, and the error text expected behind the file name.
struct FailedSave {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::string errorAfterName;
};

TEST_F(FlacFixture, FailedSavesLeaveTheFileUnchanged) {
    std::vector<FailedSave> cases = {
        {"512 bytes", [](Bytes& f) { f.resize(512); }, " < 512"},
        {"no marker", [](Bytes& f) { f[0] = 'X'; }, " has no FLAC marker"},
        {"block past the end",
         [](Bytes& f) {
             // With 600 bytes the file passes the size check, so the block check is the one that
             // fails. STREAMINFO had length 34; setting its highest length byte to 0x10 gives
             // 0x100022, or 1,048,610 bytes.
             f.resize(600);
             f[4] = 0x00;  // STREAMINFO claiming far more than the file holds
             f[5] = 0x10;
         },
         ": metadata block beyond the end of the file"},
    };
    for (const FailedSave& c : cases) {
        Bytes file = FlacFile({"TITLE=A"});
        c.damage(file);
        tagtest::writeFile(name, file);
        handler.fTags.Title = "Changed";
        // No load comes first, so the save has to find the damage itself. It must do so without
        // touching the file or leaving another one in the folder.
        EXPECT_FALSE(save()) << c.what;
        EXPECT_EQ(handler.fError, "savtofileid3v2: " + name + c.errorAfterName) << c.what;
        EXPECT_EQ(tagtest::readFile(name), file) << c.what;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"song.flac"}) << c.what;
    }
}

TEST_F(FlacFixture, UnwritableFolderFailsAndKeepsTheFile) {
    // Root may write anywhere: the save runs as a user without root's rights.
    const auto user = test::FindUnprivilegedUser();
    if (!user) GTEST_SKIP() << "no unprivileged user to run as";
    Bytes file = FlacFile({"TITLE=A"});
    tagtest::writeFile(name, file);
    // The user gets both folder and file, so the folder's mode 0500 is what stops the save and not
    // the ownership.
    test::GiveTo(*user, {dir.path().string(), name});
    ASSERT_TRUE(load());
    handler.fTags.Title = "Changed";
    ::chmod(dir.path().c_str(), 0500);
    // The outcome comes back as a number: 0 for a failure with the expected message, 1 for a save
    // that went through, 2 for a failure with another message. The folder is made writable again
    // before any check can leave the test, so that it can be cleaned up.
    const auto result = test::RunAs(*user, [&] {
        if (save()) return 1;
        return handler.fError.rfind("savtofileid3v2: ", 0) == 0 ? 0 : 2;
    });
    ::chmod(dir.path().c_str(), 0700);
    if (!result) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(tagtest::readFile(name), file);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"song.flac"});
}

// A save rebuilds the comment from what was loaded, so after a partial read it would delete the
// unread items. The load still returns true and gives the fields it got; only the error text shows
// the gap, and the next save is refused because of it.
TEST_F(FlacFixture, CommentNotReadWholeIsNeverSaved) {
    // 251 items are more than a comment may hold for this reader; an item of length 0 ends it.
    std::vector<std::string> many;
    for (int i = 0; i < 251; ++i) many.push_back("ITEM" + std::to_string(i) + "=x");
    Bytes tooMany = FlacFile(many);
    Bytes cutShort = FlacFile({"TITLE=A", "ARTIST=B"});
    const auto item = std::search(cutShort.begin(), cutShort.end(), std::begin("ARTIST"), std::end("ARTIST") - 1);
    // The item's length is the four bytes in front of its text. Set to 0, it ends the reading
    // after TITLE, although the comment still announces two items.
    std::fill(item - 4, item, 0);  // its length
    for (const Bytes& file : {tooMany, cutShort}) {
        tagtest::writeFile(name, file);
        ASSERT_TRUE(load());
        EXPECT_EQ(handler.fError, "Vorbis comment error [not read whole]");
        handler.fTags.Title = "Changed";
        EXPECT_FALSE(save());
        EXPECT_EQ(handler.fError, "savtofileid3v2: the tag was not read whole (Vorbis comment error [not "
                                  "read whole]): saving it would lose what was not read");
        EXPECT_EQ(tagtest::readFile(name), file);
    }
    // An empty comment is read whole.
    tagtest::writeFile(name, FlacFile({}));
    // A complete load clears the error, and with it the refusal to save.
    ASSERT_TRUE(load());
    EXPECT_EQ(handler.fError, "");
    handler.fTags.Title = "Changed";
    EXPECT_TRUE(save()) << handler.fError;
}

TEST_F(FlacFixture, FailureAfterTheTemporaryFileExistsRemovesIt) {
    Bytes file = FlacFile({"TITLE=A"});
    tagtest::writeFile(name, file);
    ASSERT_TRUE(load());
    handler.fTags.Title = "Changed";
    for (std::string failingStep : {"CreateCoverFrame", "CopyAudioData", "movefile"}) {
        // An exception from the progress callback does not leave the save: it is turned into the
        // error text and a false result. The chosen steps lie before, during and after the copying
        // of the audio. Since even a stop at "movefile" leaves the original intact, the new
        // content is built in a separate file and moved into place last.
        EXPECT_FALSE(save([&](int32_t, int32_t, const std::string& inf) {
            if (inf == failingStep) throw std::runtime_error("stopped");
        })) << failingStep;
        EXPECT_EQ(handler.fError, "savtofileid3v2: stopped");
        EXPECT_EQ(tagtest::readFile(name), file) << failingStep;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"song.flac"}) << failingStep;
    }
}

// Too small and missing files are errors, but a large enough file without the FLAC marker loads as
// true with no tag and no error text. Saving is stricter and refuses such a file for the missing
// marker.
TEST_F(FlacFixture, LoadFailuresAndFilesWithoutMetadata) {
    tagtest::writeFile(name, Bytes(512, 0));
    EXPECT_FALSE(load());
    EXPECT_EQ(handler.fError, name + " < 512 (loadfromfile_vorbis)");
    std::string missing = dir.file("missing.flac");
    EXPECT_FALSE(vorbis.loadfromfile_vorbis(missing, RTagtyp::tt_flac));
    EXPECT_NE(handler.fError.find(" (loadfromfile_vorbis)"), std::string::npos);
    tagtest::writeFile(name, tagtest::audioBytes(1000));
    EXPECT_TRUE(load());
    EXPECT_FALSE(handler.ftagpresent);
    EXPECT_EQ(handler.fError, "");
}

}  // namespace
}  // namespace melvane
