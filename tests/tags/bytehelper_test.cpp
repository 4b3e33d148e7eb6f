/*
 * Pins the byte helpers to values worked out by hand: numbers in both byte orders, joined arrays,
 * text written into and read from buffers, and the write permission of a file. The pointer forms
 * of the number readers get no length, while the forms with a buffer and an offset throw when too
 * few bytes remain. The buffer writers move the position on only after writing, and return false
 * with nothing moved when the data does not fit. The range readers cut at the end of the buffer
 * and give an empty result for a negative start.
 */
#include "tags/bufhelper_unit.h"
#include "tags/byteorder_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/exception.h"

namespace melvane {
namespace {

// Takes ints so that characters and values above 127 can be listed without casts; each is cut to
// its low eight bits.
TBytes B(std::initializer_list<int> values)
{
    TBytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(ByteOrder, BigEndianAndSynchsafe)
{
    const TBytes ones = B({0xFF, 0xFF, 0xFF, 0xFF});
    // The top bit of the 32 is cleared, so FFFFFFFF reads as 7FFFFFFF.
    EXPECT_EQ(ReadUInt31BE(ones.data()), 2147483647u);
    EXPECT_EQ(ReadUInt31BE(B({0x12, 0x34, 0x56, 0x78}).data()), 0x12345678u);
    EXPECT_EQ(ReadUInt16BE(B({0xAB, 0xCD}).data()), 0xABCD);
    // Each byte carries seven bits: 2 * 128 + 1 = 257.
    EXPECT_EQ(ReadSynchsafe(B({0x00, 0x00, 0x02, 0x01}).data()), 257u);
    EXPECT_EQ(ReadSynchsafe(ones.data()), 0x0FFFFFFFu);  // the top bit of each byte is ignored
    EXPECT_EQ(ReadUInt32LE(B({0x78, 0x56, 0x34, 0x12}).data()), 0x12345678u);
    EXPECT_EQ(ReadUInt16LE(B({0xCD, 0xAB}).data()), 0xABCD);

    const auto w = WriteUInt32BE(0x01020304u);
    EXPECT_EQ(TBytes(w.begin(), w.end()), B({1, 2, 3, 4}));
    const auto s = WriteSynchsafe(257);
    EXPECT_EQ(TBytes(s.begin(), s.end()), B({0, 0, 2, 1}));
    const auto big = WriteSynchsafe(0xFFFFFFFFu);  // bits above 27 are dropped
    EXPECT_EQ(TBytes(big.begin(), big.end()), B({0x7F, 0x7F, 0x7F, 0x7F}));
    // The values sit on the borders: 127 is the last that fits one byte, 128 the first that needs
    // a second, and 0FFFFFFF the largest that 28 bits hold.
    for (std::uint32_t v : {0u, 1u, 127u, 128u, 4096u, 0x0FFFFFFFu})
        EXPECT_EQ(ReadSynchsafe(WriteSynchsafe(v).data()), v);
}

TEST(ByteOrder, CheckedFormsRefuseShortBuffers)
{
    const TBytes bytes = B({0, 0, 2, 1, 0x7F});
    EXPECT_EQ(ReadSynchsafe(bytes, 0), 257u);
    EXPECT_EQ(ReadUInt31BE(bytes, 1), 0x0002017Fu);
    // Offset 2 leaves three of the four bytes needed.
    EXPECT_THROW(ReadSynchsafe(bytes, 2), Exception);
    EXPECT_THROW(ReadUInt16BE(bytes, 4), Exception);
    // An offset beyond the end must throw too; an unsigned size minus offset would wrap round to a
    // huge remainder.
    EXPECT_THROW(ReadUInt16BE(bytes, 99), Exception);
    // Offset 3 is the last that fits, as 3 + 2 equals the size of 5.
    EXPECT_EQ(ReadUInt16BE(bytes, 3), 0x017F);
}

TEST(ByteArrays, ConcatAndAddByte)
{
    EXPECT_EQ(ConcatBytes(B({1, 2}), B({3})), B({1, 2, 3}));
    EXPECT_EQ(ConcatBytes(B({}), B({})), B({}));
    // The last argument picks the place: 0 puts the byte in front, 1 at the end, and 2 yields an
    // empty array.
    EXPECT_EQ(AddByte(9, B({1, 2}), 0), B({9, 1, 2}));
    EXPECT_EQ(AddByte(9, B({1, 2}), 1), B({1, 2, 9}));
    EXPECT_EQ(AddByte(9, B({1, 2}), 2), B({}));
    EXPECT_EQ(AddByte(9, B({}), 1), B({9}));
}

TEST(StringToBuf, WritesCountBytesWithFiller)
{
    // The buffer is preset to EE so that a byte written outside the requested range shows.
    TBytes buffer(16, 0xEE);
    int position = 2;
    // Five letters and three fillers make up the count of 8, so the position goes from 2 to 10.
    EXPECT_TRUE(StringToBuf("Hello", buffer, position, 8, 0));
    EXPECT_EQ(position, 10);
    EXPECT_EQ(TBytes(buffer.begin() + 2, buffer.begin() + 10),
              B({0x48, 0x65, 0x6C, 0x6C, 0x6F, 0, 0, 0}));
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(buffer[10], 0xEE);

    position = 0;
    EXPECT_TRUE(StringToBuf("Hello", buffer, position, 3, 0));
    EXPECT_EQ(position, 3);
    // Byte 3 keeps the 'e' of the first write.
    EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + 4), B({0x48, 0x65, 0x6C, 0x65}));

    // count 0: the converted length, in the ANSI code page.
    position = 12;
    // The five UTF-8 bytes are two characters, which become E4 and 80, so the position advances by
    // two and not by five.
    EXPECT_TRUE(StringToBuf("\xC3\xA4\xE2\x82\xAC", buffer, position, 0, 0));
    EXPECT_EQ(position, 14);
    EXPECT_EQ(buffer[12], 0xE4);
    EXPECT_EQ(buffer[13], 0x80);
}

TEST(StringToBuf, EmptyTextNegativePositionAndOverflow)
{
    TBytes buffer(8, 0xEE);
    int position = 3;
    // Empty text counts as success, but no filler is written although a count of 4 was asked for.
    EXPECT_TRUE(StringToBuf("", buffer, position, 4, 0));
    EXPECT_EQ(position, 3);
    EXPECT_EQ(buffer, TBytes(8, 0xEE));

    position = -1;
    EXPECT_FALSE(StringToBuf("abc", buffer, position, 0, 0));
    EXPECT_EQ(position, -1);

    // Past the end of the buffer: nothing written, position unchanged.
    position = 6;
    // 6 + 3 is 9, one more than the buffer holds; nothing is written in part.
    EXPECT_FALSE(StringToBuf("abc", buffer, position, 0, 0));
    EXPECT_EQ(position, 6);
    EXPECT_EQ(buffer, TBytes(8, 0xEE));
    // The position may also be a 64-bit variable. 5 + 3 fills the buffer exactly, after which not
    // even one byte fits.
    std::int64_t wide = 5;
    EXPECT_TRUE(StringToBuf("abc", buffer, wide, 0, 0));
    EXPECT_EQ(wide, 8);
    EXPECT_FALSE(StringToBuf("a", buffer, wide, 0, 0));
}

TEST(BytesToBuf, SameRulesWithoutConversion)
{
    TBytes buffer(6, 0);
    int position = 1;
    // The two bytes stay as they are and two fillers of 20 complete the count of 4.
    EXPECT_TRUE(BytesToBuf(B({0xC3, 0xA4}), buffer, position, 4, 0x20));
    EXPECT_EQ(position, 5);
    EXPECT_EQ(buffer, B({0, 0xC3, 0xA4, 0x20, 0x20, 0}));
    EXPECT_TRUE(BytesToBuf(B({}), buffer, position, 3, 0));
    EXPECT_EQ(position, 5);
    EXPECT_FALSE(BytesToBuf(B({1, 2}), buffer, position, 0, 0));
    position = -3;
    EXPECT_FALSE(BytesToBuf(B({1}), buffer, position, 0, 0));
}

TEST(BufReaders, RangesAndCodePages)
{
    const TBytes buffer = B({'x', 0xFF, 0xFE, 'a', 0, 0xE4, 0x80, 'z'});
    // The range starts with FF FE, so the rest is read as UTF-16 with the low byte first.
    EXPECT_EQ(BufToString(buffer, 1, 4, 0), "a");
    EXPECT_EQ(BufToString(buffer, 5, 2, 0), "\xC3\xA4\xE2\x82\xAC");
    EXPECT_EQ(BufToString(buffer, 5, 2, 1252), "\xC3\xA4\xE2\x82\xAC");
    EXPECT_EQ(BufToString(buffer, -1, 2, 0), "");
    EXPECT_EQ(BufToString(buffer, 0, 0, 0), "");
    EXPECT_EQ(BufToString(buffer, 7, 50, 0), "z");  // cut at the end of the buffer
    EXPECT_EQ(BufToString(buffer, 8, 1, 0), "");

    EXPECT_EQ(BufToLatin1(buffer, 5, 3), "\xC3\xA4\xC2\x80z");  // 0x80 is U+0080 here
    EXPECT_EQ(BufToLatin1(buffer, -2, 3), "");
    EXPECT_EQ(BufToLatin1(buffer, 0, -1), "");

    EXPECT_EQ(BufToBytes(buffer, 3, 2), B({'a', 0}));
    // Ten bytes are asked for, but only two are left from index 6.
    EXPECT_EQ(BufToBytes(buffer, 6, 10), B({0x80, 'z'}));
    EXPECT_EQ(BufToBytes(buffer, 2, 0), B({}));
    EXPECT_EQ(BufToBytes(buffer, -1, 2), B({}));
}

TEST(ClearReadOnly, GivesOwnerWritePermission)
{
    // A writable array, because mkstemp puts the generated name in place of the X characters.
    char name[] = "/tmp/melvane-ro-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(name, 0444), 0);
    ClearReadOnly(name);
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0);
    // Only the owner's write bit is added: 0444 with 0200 gives 0644, and group and others stay
    // read-only.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ClearReadOnly(name);  // already writable: unchanged
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::remove(name);
    ClearReadOnly(name);  // a missing file is ignored
    ClearReadOnly("");
}

}  // namespace
}  // namespace melvane
