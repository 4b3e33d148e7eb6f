/*
 * Exercises the BMP reader on its own, then the decoder that runs an external program and reads a
 * BMP from its standard output. In the first half, Bmp builds the bytes in memory, Read passes
 * them to ReadImageBmp, and the tests compare p1 (scaled gray) and p2 (scaled step from the left
 * neighbour), both stored row by row from the top. In the second half, a fixture puts a shell
 * script in the converter's place, so these tests need a POSIX shell. That script must be written
 * and its folder set before ExtDoDecode is called.
 */
#include "afp/afpdecoder_img_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include "afp_test_helpers.h"
#include "platform/exception.h"

namespace melvane {
namespace {

using afptest::PutLE;

struct Rgb {
    uint8_t r, g, b;
};

// A BMP as the converter writes it; `pixel(x, y)` with y = 0 the top row. bytesPerPixel 4
// writes 32-bit pixels (the header's depth field says so, the reader does not look).
std::vector<uint8_t> Bmp(int32_t w, int32_t h, const std::function<Rgb(int, int)>& pixel,
                         int bytesPerPixel = 3) {
    std::vector<uint8_t> out = {'B', 'M'};
    const int32_t row = w * bytesPerPixel;
    // BMP rows end on a 4-byte boundary. 15 pixels of 3 bytes give 45 bytes and 3 of padding, a
    // stride of 48; at 4 bytes per pixel the row is 60 bytes and needs none.
    const int32_t padding = row % 4 == 0 ? 0 : 4 - row % 4;
    PutLE(out, static_cast<uint32_t>(54 + (row + padding) * h), 4);
    PutLE(out, 0, 4);   // reserved
    PutLE(out, 54, 4);  // pixel data offset
    PutLE(out, 40, 4);  // info header size
    // Width lands at byte 18 and height at byte 22; HeaderChecksInOrder patches fields by such
    // offsets, so the field order and sizes here must stay fixed.
    PutLE(out, static_cast<uint32_t>(w), 4);
    PutLE(out, static_cast<uint32_t>(h), 4);
    PutLE(out, 1, 2);
    PutLE(out, static_cast<uint32_t>(bytesPerPixel * 8), 2);
    PutLE(out, 0, 4);  // no compression
    PutLE(out, static_cast<uint32_t>((row + padding) * h), 4);
    // These four zero fields bring the header to exactly the 54 bytes announced as the pixel data
    // offset.
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    for (int y = h - 1; y >= 0; --y) {  // bottom row first
        for (int x = 0; x < w; ++x) {
            const Rgb p = pixel(x, y);
            // BMP stores blue first, so the channels go out in reverse order.
            out.insert(out.end(), {p.b, p.g, p.r});
            if (bytesPerPixel == 4) out.push_back(0);
        }
        out.insert(out.end(), static_cast<std::size_t>(padding), 0);
    }
    return out;
}

struct ReadResult {
    bool ok;
    RAFP afp;
    std::string lasterror;
};

ReadResult Read(const std::vector<uint8_t>& bmp) {
    ReadResult r;
    // Preset to true so that a later false proves the reader cleared the flag itself, on failure
    // or for a picture with too little contrast.
    r.afp.loaded = true;
    r.ok = ReadImageBmp(bmp.data(), bmp.size(), r.afp, r.lasterror);
    return r;
}

TEST(ImageBmp, BlackPicture) {
    const ReadResult r = Read(Bmp(15, 15, [](int, int) { return Rgb{0, 0, 0}; }));
    ASSERT_TRUE(r.ok) << r.lasterror;
    EXPECT_EQ(r.lasterror, "");
    ASSERT_EQ(r.afp.p1.size(), 225u);
    for (uint8_t v : r.afp.p1) EXPECT_EQ(v, 0);  // sum 0: no normalisation
    // Equal neighbours give a step of 0 + 128, and 128 * 127 / 255 truncates to 63. The first
    // column has no left neighbour and stays 0.
    for (std::size_t i = 0; i < 225; ++i) EXPECT_EQ(r.afp.p2[i], i % 15 == 0 ? 0 : 63) << i;
    EXPECT_TRUE(r.afp.loaded);  // 14 * 15 * 63 > 1000
}

TEST(ImageBmp, ValuesRunFromTheTopRowAndAreNormalisedWithTheMeanOfP1) {
    // Top-left pixel white, the rest black; second pixel of the top row gray 100.
    auto pixel = [](int x, int y) {
        if (x == 0 && y == 0) return Rgb{255, 255, 255};
        if (x == 1 && y == 0) return Rgb{100, 100, 100};
        return Rgb{0, 0, 0};
    };
    const ReadResult r = Read(Bmp(15, 15, pixel));
    ASSERT_TRUE(r.ok) << r.lasterror;
    // Before normalisation: p1 = 255*127/255 = 127 and 100*127/255 = 49; p2[1]: 100-255+128
    // is below 0 -> 0; p2[2] = (0-100+128) = 28 -> 13; the other p2 of the row 63.
    // S = 176, mean round(176 / 224) = 1, divisor 2: every positive value ends at 127.
    EXPECT_EQ(r.afp.p1[0], 127);
    EXPECT_EQ(r.afp.p1[1], 127);
    EXPECT_EQ(r.afp.p1[2], 0);
    EXPECT_EQ(r.afp.p1[15], 0);  // the second row
    EXPECT_EQ(r.afp.p2[0], 0);
    EXPECT_EQ(r.afp.p2[1], 0);
    EXPECT_EQ(r.afp.p2[2], 127);
}

// Recomputes both arrays independently of the reader. Red grows with x and green with y, reaching
// 234 and 160, so no channel wraps around in uint8_t.
TEST(ImageBmp, GrayRoundsAndScales) {
    // A bright picture: S large, so the values can be checked against the formula.
    auto pixel = [](int x, int y) {
        return Rgb{static_cast<uint8_t>(10 + 16 * x), static_cast<uint8_t>(20 + 10 * y), 30};
    };
    const ReadResult r = Read(Bmp(15, 15, pixel));
    ASSERT_TRUE(r.ok);
    std::vector<int> gray(225), p1(225), p2(225);
    for (int y = 0; y < 15; ++y) {
        // Restarts on each row, so no step is taken from the end of one row to the start of the
        // next.
        int prev = 0;
        for (int x = 0; x < 15; ++x) {
            const Rgb p = pixel(x, y);
            // Pixel (0, 0) is 3 + 11.8 + 3.3 = 18.1, so 18; pixel (1, 0) is 22.9, so 23. The step
            // between them is 23 - 18 + 128 = 133, which scales to 66.
            const int g = static_cast<int>(std::nearbyint(0.3 * p.r + 0.59 * p.g + 0.11 * p.b));
            const int step = x == 0 ? 0 : std::clamp(g - prev + 128, 0, 255);
            prev = g;
            p1[y * 15 + x] = g * 127 / 255;
            p2[y * 15 + x] = step * 127 / 255;
        }
    }
    long sum = 0;
    for (int v : p1) sum += v;
    // The sum runs over 225 values but is divided by 224, and the same divisor, taken from p1
    // alone, normalises p2 as well.
    const double divisor = 2 * std::nearbyint(static_cast<double>(sum) / 224);
    for (int i = 0; i < 225; ++i) {
        EXPECT_EQ(r.afp.p1[i], std::min(127, static_cast<int>(std::nearbyint(p1[i] / divisor * 127)))) << i;
        EXPECT_EQ(r.afp.p2[i], std::min(127, static_cast<int>(std::nearbyint(p2[i] / divisor * 127)))) << i;
    }
}

TEST(ImageBmp, SizesAndPixelDepth) {
    // Height may exceed 15 while the width stays at 15; p1 then grows to 15 * 20 values.
    const ReadResult tall = Read(Bmp(15, 20, [](int x, int y) { return Rgb{uint8_t(x * 9), uint8_t(y * 7), 0}; }));
    ASSERT_TRUE(tall.ok);
    EXPECT_EQ(tall.afp.p1.size(), 300u);
    const ReadResult narrow = Read(Bmp(1, 15, [](int, int) { return Rgb{200, 200, 200}; }));
    ASSERT_TRUE(narrow.ok);
    EXPECT_FALSE(narrow.afp.loaded);  // one pixel wide: every p2 is 0

    // 32-bit pixels are read as 3 bytes each: the same as a 3-byte BMP of the shifted bytes.
    auto pixel = [](int x, int y) { return Rgb{uint8_t(x * 17), uint8_t(y * 13), uint8_t(x + y)}; };
    const std::vector<uint8_t> bmp32 = Bmp(15, 15, pixel, 4);
    const ReadResult r32 = Read(bmp32);
    ASSERT_TRUE(r32.ok);
    // The header and the 15 blocks are contiguous, so as24 equals the first 54 + 15 * 48 = 774 of
    // the 954 bytes in bmp32. Equal results show that the last 180 bytes play no part; a reader
    // stepping 4 bytes per pixel would need them.
    std::vector<uint8_t> as24(bmp32.begin(), bmp32.begin() + 54);
    for (int y = 0; y < 15; ++y) {  // rows of 45 bytes plus 3 bytes padding, from byte 54 on
        const std::size_t start = 54 + static_cast<std::size_t>(y) * 48;
        as24.insert(as24.end(), bmp32.begin() + static_cast<long>(start), bmp32.begin() + static_cast<long>(start + 48));
    }
    EXPECT_EQ(r32.afp.p1, Read(as24).afp.p1);
    EXPECT_EQ(r32.afp.p2, Read(as24).afp.p2);
}

TEST(ImageBmp, HeaderChecksInOrder) {
    const std::vector<uint8_t> good = Bmp(15, 15, [](int, int) { return Rgb{1, 2, 3}; });
    // Copies the valid picture and overwrites one field in little-endian order, so each patched
    // case differs from a good file in that field alone.
    auto with = [&](std::size_t at, uint32_t value, int bytes) {
        std::vector<uint8_t> b = good;
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return b;
    };
    struct Case {
        std::vector<uint8_t> bmp;
        std::string lasterror;
    };
    // The texts also pin the order of the checks. 10241 zero bytes lack the BM signature yet
    // report the buffer size, so size is tested first; a bare BM passes the signature and fails at
    // the offset. 0xFFFFFFF1 is -15 as a signed height.
    const std::vector<Case> cases = {
        {with(0, 'X', 1), "CreateAfp(img): BMP Header"},
        {with(10, 55, 4), "CreateAfp(img): BMP Header (offset)"},
        {with(14, 124, 4), "CreateAfp(img): BMP Header (infoblocksize)"},
        {with(18, 0, 4), "CreateAfp(img): BMP Header (h/w=0)"},
        {Bmp(16, 16, [](int, int) { return Rgb{}; }), "CreateAfp(img): BMP Header (h/w<>afpimagesaize)"},
        {with(8, 1, 2), "CreateAfp(img): BMP Header (pixelformat)"},
        {with(30, 1, 4), "CreateAfp(img): BMP Header (compression)"},
        {std::vector<uint8_t>(10241, 0), "CreateAfp(img): BMP>Buffersize"},
        {{}, "CreateAfp(img): BMP Header"},
        {{'B', 'M'}, "CreateAfp(img): BMP Header (offset)"},
        // Rows that would reach beyond the buffer, and a negative size.
        {with(22, 1000, 4), "CreateAfp(img): BMP>Buffersize"},
        {with(22, 0xFFFFFFF1u, 4), "CreateAfp(img): BMP Header (h/w<0)"},
    };
    for (const auto& c : cases) {
        const ReadResult r = Read(c.bmp);
        EXPECT_FALSE(r.ok) << c.lasterror;
        EXPECT_EQ(r.lasterror, c.lasterror);
        EXPECT_FALSE(r.afp.loaded);
    }
}

// The header still announces 15 rows, yet the picture is accepted. Since the file starts with the
// bottom row, the one that remains fills the last 15 values, from index 210.
TEST(ImageBmp, ShortOutputReadsZerosBeyondItsEnd) {
    std::vector<uint8_t> bmp = Bmp(15, 15, [](int, int) { return Rgb{255, 255, 255}; });
    bmp.resize(54 + 48);  // only the bottom row present
    const ReadResult r = Read(bmp);
    ASSERT_TRUE(r.ok) << r.lasterror;
    for (int i = 0; i < 14 * 15; ++i) EXPECT_EQ(r.afp.p1[i], 0) << i;
    // A white pixel has p1 = 127 before normalisation, and 127 / divisor * 127 is at least 127 for
    // a divisor up to 127, so the cap decides the result.
    EXPECT_EQ(r.afp.p1[14 * 15], 127);  // bottom row: S = 15 * 127, mean round(8.5) = 8
}

class ImageDecoder : public ::testing::Test {
protected:
    afptest::TempFolder tmp;
    TAFPDecoder_img decoder;
    RAFP afp;
    // Starts non-empty so that a test expecting "" proves the decoder cleared it.
    std::string lasterror = "stale";

    // Writes an executable script under the file name the decoder looks for; a further call
    // replaces the previous script, which lets one test go through several outcomes.
    void Pixconv(const std::string& body) {
        const std::string path = tmp.file("Pixconv");
        afptest::WriteText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
};

// No decoder path has been set here, and that counts as a plain false without an error text,
// unlike a folder that lacks the program.
TEST_F(ImageDecoder, EmptyFolderRunsNothing) {
    EXPECT_FALSE(decoder.ExtDoDecode("/x.png", afp, lasterror));
    EXPECT_EQ(lasterror, "");
}

TEST_F(ImageDecoder, MissingProgramRaises) {
    decoder.SetExtDecoderPath(tmp.path());
    try {
        decoder.ExtDoDecode("/x.png", afp, lasterror);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Decoder nicht gefunden: Pixconv");
    }
}

TEST_F(ImageDecoder, RunsTheConverterWithInputSizeAndPipe) {
    const std::string bmp = tmp.file("out.bmp");
    afptest::WriteFile(bmp, Bmp(15, 15, [](int x, int) { return Rgb{uint8_t(x * 15), 0, 0}; }));
    const std::string args = tmp.file("args");
    // printf repeats its format for every argument, so the bars show where each one ends and that
    // the path with a space arrives whole. The arguments go to a file because standard output must
    // carry only the BMP.
    Pixconv("printf '%s|' \"$@\" > \"" + args + "\"; cat \"" + bmp + "\"");
    decoder.SetExtDecoderPath(tmp.path());
    ASSERT_TRUE(decoder.ExtDoDecode("/pics/a picture.png", afp, lasterror)) << lasterror;
    EXPECT_EQ(lasterror, "");
    EXPECT_EQ(afp.p1.size(), 225u);
    const auto seen = afptest::ReadFileBytes(args);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "/pics/a picture.png|15|pipe:1|");
}

// Both exit scripts print nothing, but only exit 0 reports the empty stream: a non-zero exit code
// takes precedence. Output from a successful run goes on to the BMP reader, whose own error text
// comes back unchanged.
TEST_F(ImageDecoder, FailureTexts) {
    decoder.SetExtDecoderPath(tmp.path());
    Pixconv("exit 0");
    EXPECT_FALSE(decoder.ExtDoDecode("/x.png", afp, lasterror));
    EXPECT_EQ(lasterror, "decoderoutputstream error (empty)");
    Pixconv("exit 2");
    EXPECT_FALSE(decoder.ExtDoDecode("/x.png", afp, lasterror));
    EXPECT_EQ(lasterror, "process exit code 2 ");
    Pixconv("echo garbage");
    EXPECT_FALSE(decoder.ExtDoDecode("/x.png", afp, lasterror));
    EXPECT_EQ(lasterror, "CreateAfp(img): BMP Header");
    lasterror = "stale";
    EXPECT_FALSE(decoder.ExtDoDecode("/x\".png", afp, lasterror));
}

}  // namespace
}  // namespace melvane
