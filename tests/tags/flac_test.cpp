// FLAC metadata blocks and picture blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags/flac_metadata_format.h"

namespace melvane::flac {
namespace {

void AppendBlock(Bytes& out, uint8_t type, bool last, const Bytes& data) {
    auto header = EncodeBlockHeader(type, last, uint32_t(data.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
}

Bytes Marker() { return Bytes(kMarker.begin(), kMarker.end()); }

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

TEST(FlacPicture, BuildWritesTheFieldsBigEndianWithEmptyDescription) {
    Bytes mime = {'i', 'm', 'g', '/', 'x'};
    Bytes data = {0xDE, 0xAD};
    Bytes built = BuildPictureData(3, mime, {0x100, 0x200, 24}, data);
    Bytes expected = {0, 0, 0, 3, 0, 0, 0, 5, 'i', 'm', 'g', '/', 'x', 0, 0, 0, 0,
                      0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 2, 0xDE, 0xAD};
    EXPECT_EQ(built, expected);
    EXPECT_EQ(built.size(), kPictureFixedSize + mime.size() + data.size());
}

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

TEST(FlacPicture, ParseRejectsFieldsOutsideTheBlock) {
    Bytes good = BuildPictureData(3, Bytes{'a', '/', 'b'}, {1, 1, 8}, Bytes{9, 9, 9});
    ASSERT_TRUE(ParsePicture(good));
    // Every cut of the block leaves some field outside it.
    for (size_t size = 0; size < good.size(); ++size)
        EXPECT_FALSE(ParsePicture(std::span(good).first(size))) << "size " << size;
    Bytes empty = BuildPictureData(3, Bytes{'a'}, {}, Bytes{});
    EXPECT_FALSE(ParsePicture(empty));
    Bytes topBit = good;
    const size_t dataLengthOffset = 4 + 4 + 3 + 4 + 16;
    topBit[dataLengthOffset] = 0x80;  // data length 0x80000003 counts as 0
    EXPECT_FALSE(ParsePicture(topBit));
    Bytes hugeMime = good;
    hugeMime[4] = 0x7F;
    EXPECT_FALSE(ParsePicture(hugeMime));
}

TEST(FlacPadding, LastBlockOf256ZeroBytes) {
    Bytes padding = BuildLastPaddingBlock();
    ASSERT_EQ(padding.size(), 260u);
    EXPECT_EQ(Bytes(padding.begin(), padding.begin() + 4), (Bytes{0x81, 0x00, 0x01, 0x00}));
    EXPECT_EQ(std::count(padding.begin() + 4, padding.end(), 0), 256);
}

}  // namespace
}  // namespace melvane::flac
