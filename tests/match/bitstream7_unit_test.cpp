/*
 * Checks the packing of byte values into seven bits each behind a two-byte count, low byte first.
 * Fixed byte examples pin the layout, round trips and malformed blocks cover Encode and Decode,
 * and random packed bytes are unpacked by each kernel this processor supports. The kernel tests
 * take their expected values from UnpackBitByBit, which works from the bit positions alone and
 * shares no code with the class under test.
 */
#include "match/bitstream7_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "platform/exception.h"

namespace melvane {
namespace {

TEST(BitStream7, PacksOneTwoThreeIntoFiveBytes) {
    // The count 3 takes the first two bytes. Value 1 sets bit 0, value 2 sets bit 8 and value 3
    // sets bits 14 and 15, so the packed bytes are 0x01, 0xC1 and 0x00.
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
    // The pairs sit on the byte borders: in {0x00, 0x7F} the second value covers bits 7 to 13,
    // giving 0x80 and 0x3F. Eight values fill seven bytes exactly, so the ninth starts at bit 0 of
    // an eighth byte.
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
        // Rounds the bits up to whole bytes: 8 values take 56 bits and 7 bytes, 9 values take 63
        // bits and 8 bytes.
        ASSERT_EQ(block.size(), 2 + (7 * n + 7) / 8);
        EXPECT_EQ(block[0] | (block[1] << 8), static_cast<int>(n));
        const std::vector<uint8_t> back = TBitStream7::Decode(block);
        ASSERT_EQ(back.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(back[i], values[i] & 0x7F) << "value " << i;
    }
}

TEST(BitStream7, RefusesMoreThan65535Values) {
    // 65536 is the first count that two bytes cannot hold; 65535 is covered by the round trip
    // above.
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

// Value k read bit by bit from the bit string, as the layout defines it.
std::vector<uint8_t> UnpackBitByBit(const uint8_t* packed, std::size_t count) {
    std::vector<uint8_t> values(count);
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t b = 0; b < 7; ++b) {
            const std::size_t bit = 7 * k + b;
            // The values start at zero, so OR-ing the bits in, lowest first, is enough. Bit 9 of
            // the string, for example, is bit 1 of byte 1 and becomes bit 2 of value 1.
            values[k] |= static_cast<uint8_t>(((packed[bit / 8] >> (bit % 8)) & 1) << b);
        }
    return values;
}

TEST(BitStream7, EveryKernelGivesTheValuesOfTheBitString) {
    using Kernel = TBitStream7::Kernel;
    const Kernel kernels[] = {Kernel::Portable, Kernel::Bmi2, Kernel::Avx512};
    ASSERT_TRUE(TBitStream7::KernelSupported(TBitStream7::FastestKernel()));
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {255u, 256u, 257u, 1000u, 4095u, 4784u, 65535u}) lengths.push_back(n);
    std::mt19937 rng(11);
    constexpr uint8_t kGuard = 0xA5;
    constexpr std::size_t kGuardBytes = 64;
    for (const Kernel kernel : kernels) {
        if (!TBitStream7::KernelSupported(kernel)) continue;  // this processor lacks it
        for (std::size_t n : lengths) {
            // Random packed bytes (the bits between values included), placed at the very end of
            // their own allocation and at every start address within a word.
            const std::size_t bytes = TBitStream7::PackedSize(n);
            const std::size_t shift = n % 8;
            // No spare bytes follow the packed ones, so a kernel that loads whole words past the
            // end leaves the allocation, which a memory checker can report.
            auto input = std::make_unique<uint8_t[]>(bytes + shift);
            uint8_t* packed = input.get() + shift;
            for (std::size_t i = 0; i < bytes; ++i) packed[i] = static_cast<uint8_t>(rng());
            // Unpacked values are at most 0x7F, so a value written past n cannot look like the
            // guard 0xA5.
            std::vector<uint8_t> out(n + kGuardBytes, kGuard);
            TBitStream7::UnpackWith(kernel, packed, n, out.data());
            const std::vector<uint8_t> expected = UnpackBitByBit(packed, n);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
                << "kernel " << static_cast<int>(kernel) << ", " << n << " values";
            ASSERT_TRUE(std::all_of(out.begin() + static_cast<long>(n), out.end(),
                                    [](uint8_t b) { return b == kGuard; }))
                << "kernel " << static_cast<int>(kernel) << " wrote beyond " << n << " values";
        }
    }
}

TEST(BitStream7, UnpackUsesTheFastestKernel) {
    std::mt19937 rng(12);
    // 777 values take 5439 bits, so the last of the 680 bytes has one unused top bit. It is random
    // here and must not reach the output.
    std::vector<uint8_t> packed(TBitStream7::PackedSize(777));
    for (auto& b : packed) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> viaUnpack(777), viaKernel(777);
    TBitStream7::Unpack(packed.data(), 777, viaUnpack.data());
    TBitStream7::UnpackWith(TBitStream7::FastestKernel(), packed.data(), 777, viaKernel.data());
    EXPECT_EQ(viaUnpack, viaKernel);
    EXPECT_EQ(viaUnpack, UnpackBitByBit(packed.data(), 777));
}

}  // namespace
}  // namespace melvane
