#include "afp/afpdecoder_img_unit.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "afp/afpdecoder_ext_unit.h"
#include "afp/afpframes_unit.h"
#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/os_api_unit.h"
#include "platform/syspfadutil_unit.h"

namespace melvane {

namespace {

// The BMP the converter writes (little-endian):
//   0  2  "BM"
//   8  2  0 (reserved word of the file header)
//  10  4  54: pixel data right after the headers
//  14  4  40: size of the info header
//  18  4  width, not 0
//  22  4  height, not 0; width or height is 15
//  30  4  0: no compression
//  54  .. rows bottom-up, 3 bytes a pixel (blue, green, red), each row padded to 4 bytes
constexpr std::size_t kReservedOffset = 8;
constexpr std::size_t kPixelOffsetOffset = 10;
constexpr std::size_t kInfoSizeOffset = 14;
constexpr std::size_t kWidthOffset = 18;
constexpr std::size_t kHeightOffset = 22;
constexpr std::size_t kCompressionOffset = 30;
constexpr uint32_t kPixelDataStart = 54;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr int64_t kBytesPerPixel = 3;
// Sum of p2 above which a picture has enough structure to be a fingerprint.
constexpr int64_t kMinStructure = 1000;

void CheckHeader(const uint8_t* b, int32_t& w, int32_t& h) {
    if (b[0] != 'B' || b[1] != 'M') throw Exception("BMP Header");
    if (ReadU32LE(b + kPixelOffsetOffset) != kPixelDataStart)
        throw Exception("BMP Header (offset)");
    if (ReadU32LE(b + kInfoSizeOffset) != kInfoHeaderSize)
        throw Exception("BMP Header (infoblocksize)");
    w = static_cast<int32_t>(ReadU32LE(b + kWidthOffset));
    h = static_cast<int32_t>(ReadU32LE(b + kHeightOffset));
    if (w == 0 || h == 0) throw Exception("BMP Header (h/w=0)");
    if (w != kImageSide && h != kImageSide) throw Exception("BMP Header (h/w<>afpimagesaize)");
    if (ReadU16LE(b + kReservedOffset) != 0) throw Exception("BMP Header (pixelformat)");
    if (ReadU32LE(b + kCompressionOffset) != 0) throw Exception("BMP Header (compression)");
}

int32_t Gray(const uint8_t* pixel) {
    const double blue = pixel[0], green = pixel[1], red = pixel[2];
    return static_cast<int32_t>(RoundHalfEven(0.3 * red + 0.59 * green + 0.11 * blue));
}

// min(round(v / divisor * 127), 127); a divisor of 0 (a nearly black picture) gives the limit
// of that formula: 127 for every positive value, 0 for 0.
uint8_t Scale(int32_t v, int64_t divisor) {
    if (divisor == 0) return v > 0 ? 127 : 0;
    const int64_t scaled =
        RoundHalfEven(static_cast<double>(v) / static_cast<double>(divisor) * 127.0);
    return static_cast<uint8_t>(std::clamp<int64_t>(scaled, 0, 127));
}

void Normalise(std::vector<uint8_t>& p1, std::vector<uint8_t>& p2) {
    int64_t sum = 0;
    for (uint8_t v : p1) sum += v;
    if (sum <= 0 || p1.size() < 2) return;
    // p2 is scaled with the mean of p1, not with a mean of its own.
    const int64_t divisor =
        2 * RoundHalfEven(static_cast<double>(sum) / static_cast<double>(p1.size() - 1));
    for (uint8_t& v : p1) v = Scale(v, divisor);
    for (uint8_t& v : p2) v = Scale(v, divisor);
}

// Walks the pixel rows; throws when the rows would reach beyond the buffer.
void ReadPixels(const uint8_t* b, int32_t w, int32_t h, std::vector<uint8_t>& p1,
                std::vector<uint8_t>& p2) {
    if (w < 0 || h < 0) throw Exception("BMP Header (h/w<0)");
    const int64_t rowBytes = kBytesPerPixel * w;
    const int64_t padding = rowBytes % 4 == 0 ? 0 : 4 - rowBytes % 4;
    if (kPixelDataStart + static_cast<int64_t>(h) * (rowBytes + padding) >
        static_cast<int64_t>(kBmpBufferSize)) {
        throw Exception("BMP>Buffersize");
    }
    const auto width = static_cast<std::size_t>(w);
    const auto height = static_cast<std::size_t>(h);
    p1.assign(width * height, 0);
    p2.assign(width * height, 0);
    std::size_t pos = kPixelDataStart;
    for (std::size_t r = 0; r < height; ++r) {
        int32_t prev = 0;
        for (std::size_t c = 0; c < width; ++c) {
            const int32_t gray = Gray(b + pos);
            const int32_t step = c == 0 ? 0 : std::clamp(gray - prev + 128, 0, 255);
            prev = gray;
            const std::size_t index = (height - r - 1) * width + c;
            p1[index] = static_cast<uint8_t>(gray * 127 / 255);
            p2[index] = static_cast<uint8_t>(step * 127 / 255);
            pos += kBytesPerPixel;
        }
        pos += static_cast<std::size_t>(padding);
    }
}

}  // namespace

bool ReadImageBmp(const uint8_t* data, std::size_t size, RAFP& afp, std::string& lasterror) {
    lasterror.clear();
    afp.loaded = false;
    try {
        if (size > kBmpBufferSize) throw Exception("BMP>Buffersize");
        uint8_t buffer[kBmpBufferSize] = {};
        if (size > 0) std::memcpy(buffer, data, size);
        int32_t w = 0, h = 0;
        CheckHeader(buffer, w, h);
        std::vector<uint8_t> p1, p2;
        ReadPixels(buffer, w, h, p1, p2);
        Normalise(p1, p2);
        int64_t structure = 0;
        for (uint8_t v : p2) structure += v;
        afp.loaded = !p1.empty() && !p2.empty() && structure > kMinStructure;
        afp.p1 = RAFPValArray(std::move(p1));
        afp.p2 = RAFPValArray(std::move(p2));
        return true;
    } catch (const std::exception& e) {
        lasterror = std::string("CreateAfp(img): ") + e.what();
        return false;
    }
}

bool TAFPDecoder_img::ExtDoDecode(const std::string& filename, RAFP& AFP, std::string& lasterror) {
    lasterror.clear();
    AFP.loaded = false;
    if (fExtDecoderPath.empty()) return false;
    const std::string program = fExtDecoderPath + kPathDelimiter + kPixconvProgram;
    if (!RegularFileExists(program)) {
        throw Exception(std::string("Decoder nicht gefunden: ") + kPixconvProgram);
    }
    if (filename.find('"') != std::string::npos) return false;
    // The program path is quoted, so that a folder with blanks stays one argument.
    const std::string command = QuoteIfNeeded(program) + " " + " \"" + filename + "\" " +
                                std::to_string(kImageSide) + " pipe:1 ";
    std::string output;
    std::string errorOutput;
    if (!ExecuteProcessCaptured(command, output, errorOutput, kExtDecoderTimeoutMs,
                                kExtDecoderOutputLimit)) {
        lasterror = DecoderErrorText(errorOutput);
        return false;
    }
    if (output.empty()) {
        lasterror = "decoderoutputstream error (empty)";
        return false;
    }
    return ReadImageBmp(reinterpret_cast<const uint8_t*>(output.data()), output.size(), AFP,
                        lasterror);
}

}  // namespace melvane
