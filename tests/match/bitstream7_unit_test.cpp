#include "match/bitstream7_unit.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/exception.h"

namespace melvane {
namespace {

TEST(BitStream7, PacksOneTwoThreeIntoFiveBytes) {
    EXPECT_EQ(TBitStream7::Encode(std::vector<uint8_t>{1, 2, 3}),
              (std::vector<uint8_t>{0x03, 0x00, 0x01, 0xC1, 0x00}));
    EXPECT_EQ(TBitStream7::DataOffset(), 2u);
}

TEST(BitStream7, BitLayoutIsLeastSignificantFirst) {
    // value k occupies bits 7k .. 7k+6 of the bit string.
    struct Case {
        std::vector<uint8_t> values;
        std::vector<uint8_t> packed;  // without the count
    };
    const Case cases[] = {
        {{}, {}},
        {{0x7F}, {0x7F}},
        {{0x00, 0x7F}, {0x80, 0x3F}},
        {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0, 0, 0, 0, 0, 0, 0, 0x7F}, {0, 0, 0, 0, 0, 0, 0xFE}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0x01}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> expected(2 + c.packed.size(), 0);
        expected[0] = static_cast<uint8_t>(c.values.size());
        std::copy(c.packed.begin(), c.packed.end(), expected.begin() + 2);
        EXPECT_EQ(TBitStream7::Encode(c.values), expected) << c.values.size() << " values";
        EXPECT_EQ(TBitStream7::Decode(expected), c.values);
    }
}

TEST(BitStream7, RoundTripsEveryLengthAndDropsBitSeven) {
    std::mt19937 rng(5);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 65535u}) {
        std::vector<uint8_t> values(n);
        for (auto& v : values) v = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> block = TBitStream7::Encode(values);
        ASSERT_EQ(block.size(), 2 + (7 * n + 7) / 8);
        EXPECT_EQ(block[0] | (block[1] << 8), static_cast<int>(n));
        const std::vector<uint8_t> back = TBitStream7::Decode(block);
        ASSERT_EQ(back.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(back[i], values[i] & 0x7F) << "value " << i;
    }
}

TEST(BitStream7, RefusesMoreThan65535Values) {
    const std::vector<uint8_t> values(65536, 1);
    try {
        TBitStream7::Encode(values);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "TBitStream7 Encode() max 65535");
    }
}

TEST(BitStream7, DecodeChecksTheBlockAgainstItsCount) {
    EXPECT_TRUE(TBitStream7::Decode(std::vector<uint8_t>{0, 0}).empty());
    EXPECT_EQ(TBitStream7::BlockValueCount(nullptr, 0), -1);
    const std::vector<uint8_t> shortBlock{3, 0, 0x01, 0xC1};  // needs 3 packed bytes
    EXPECT_EQ(TBitStream7::BlockValueCount(shortBlock.data(), shortBlock.size()), -1);
    EXPECT_THROW(TBitStream7::Decode(shortBlock), Exception);
    EXPECT_THROW(TBitStream7::Decode(std::vector<uint8_t>{1}), Exception);
    // Extra bytes after the packed values are ignored.
    EXPECT_EQ(TBitStream7::Decode(std::vector<uint8_t>{1, 0, 0x05, 0xEE}), std::vector<uint8_t>{5});
}

}  // namespace
}  // namespace melvane
