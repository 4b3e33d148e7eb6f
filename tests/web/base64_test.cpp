/*
 * Checks the Base64 encoder and decoder against fixed texts and against each other. Encoding must
 * give the padded standard alphabet in lines of 76 characters joined by CR LF; decoding must skip
 * blanks and line breaks and refuse malformed text. Longer inputs come from a seeded generator, so
 * a failure can be repeated with the same bytes.
 */
#include "web/base64_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace melvane {
namespace {

std::string Bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(Base64, KnownVectors) {
    // The last case passes its length, 4, because its leading zero byte would otherwise end the
    // string. Its encoding contains both '/' and '+'.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xFF\xFE\x80", 4), "AP/+gA=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(EncodeBase64(plain), encoded) << plain;
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(DecodeBase64(encoded, decoded)) << encoded;
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
    }
}

TEST(Base64, LinesOf76CharactersJoinedByCrLf) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> lineLengths;
    };
    // 57 bytes are 19 groups of three, and 19 * 4 = 76 characters fill a line. One byte more adds
    // a padded group, hence a second line of 4.
    const Case cases[] = {
        {57, {76}},            // exactly one full line, no line end after it
        {58, {76, 4}},
        {114, {76, 76}},
        {115, {76, 76, 4}},
        // 1000 bytes are 1336 characters: 17 full lines and 44 more
        {1000, {76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 44}},
    };
    for (const Case& c : cases) {
        const std::string encoded = EncodeBase64(Bytes(c.bytes, 7));
        std::vector<std::size_t> lengths;
        std::size_t start = 0;
        // The last piece has no line end, so its length is taken up to the end of the text. A
        // trailing CR LF would show up as an extra length of 0.
        for (;;) {
            const std::size_t end = encoded.find("\r\n", start);
            lengths.push_back((end == std::string::npos ? encoded.size() : end) - start);
            if (end == std::string::npos) break;
            start = end + 2;
        }
        EXPECT_EQ(lengths, c.lineLengths) << c.bytes;
        // No line break other than CR LF.
        const auto count = [&](char c) { return std::count(encoded.begin(), encoded.end(), c); };
        EXPECT_EQ(count('\r'), static_cast<long>(c.lineLengths.size() - 1));
        EXPECT_EQ(count('\n'), static_cast<long>(c.lineLengths.size() - 1));
    }
}

TEST(Base64, RoundTripOfEveryLengthUpTo400) {
    // Covers the empty input, each remainder of a division by three, and several line breaks: 400
    // bytes give 536 characters, seven full lines and 4 more.
    for (std::size_t size = 0; size <= 400; ++size) {
        const std::string plain = Bytes(size, static_cast<unsigned>(size));
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(DecodeBase64(EncodeBase64(plain), decoded)) << size;
        ASSERT_EQ(std::string(decoded.begin(), decoded.end()), plain) << size;
    }
}

TEST(Base64, DecodeSkipsLineBreaksAndBlanks) {
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeBase64("Zm9v\r\nYmFy\n Zm9v\tYg==\r\n", decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "foobarfoob");
}

TEST(Base64, DecodeRejectsMalformedText) {
    const char* cases[] = {
        "Zm9v!",      // outside the alphabet
        "Zm9",        // group cut short
        "Zg=",        // padding cut short
        "Zg==Zm9v",   // data after the padding
        "Z===",       // padding in the second place
        "Zm9v====",   // padding without a group
        "Zm-v",       // URL-safe alphabet is another encoding
    };
    for (const char* text : cases) {
        // The vector starts filled, so the check for empty proves that a failed decode clears old
        // content.
        std::vector<uint8_t> decoded{1, 2, 3};
        EXPECT_FALSE(DecodeBase64(text, decoded)) << text;
        EXPECT_TRUE(decoded.empty()) << text;
    }
}

}  // namespace
}  // namespace melvane
