// Picture headers: size and colour depth of embedded pictures, read from the BMP, JPEG and PNG
// headers; any other format through stb_image's header probe.
#include <cstring>

#include "tags/tag_advanced_datahandler_unit.h"

#define STBI_NO_STDIO
#include <stb_image.h>

namespace melvane {

namespace {

std::uint32_t le32(const std::uint8_t* p)
{
    // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 does
    // not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t be32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Windows bitmap file: "BM", file size, reserved, pixel offset (14 bytes), then the info header.
constexpr std::size_t kBmpFileHeaderSize = 14;
constexpr std::size_t kBmpCoreHeaderSize = 12;   // OS/2: width, height as 16 bits
constexpr std::size_t kBmpInfoHeaderSize = 40;   // width, height, planes, bit count, compression
// Compression value that says the channel masks are stored in the file.
constexpr std::uint32_t kBmpBitfields = 3;
// Six bits, 5 to 10, which leaves five for each of the other two channels in a 16-bit pixel.
constexpr std::uint32_t kBmpGreenMask565 = 0x07E0;

// JPEG: start-of-image FF D8, then segments FF <marker> <16-bit length incl. itself>.
constexpr std::uint8_t kJpegSof0 = 0xC0;
// The range from C0 to CF also holds three markers that are not frame headers; they are listed
// next and excluded in DecodeJpegPicture.
constexpr std::uint8_t kJpegSof15 = 0xCF;
constexpr std::uint8_t kJpegDht = 0xC4, kJpegJpg = 0xC8, kJpegDac = 0xCC;
constexpr std::uint8_t kJpegSos = 0xDA, kJpegEoi = 0xD9;

// PNG: 8-byte signature, then the IHDR chunk: length 13, "IHDR", width, height, bit depth.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Signature, then chunk length and type, then the 13 data bytes of IHDR: 29 bytes, so the fixed
// offsets up to 24 can be read after one size check.
constexpr std::size_t kPngIhdrEnd = 8 + 8 + 13;

// The one place where the decoders' sizes are checked. They arrive as 64-bit values, so an
// unsigned 32-bit PNG width above INT32_MAX is refused here instead of turning negative in the
// cast. Zero or negative sizes give null as well.
std::unique_ptr<TCoverPicture> makePicture(TCoverPictureKind kind, std::int64_t width,
                                           std::int64_t height, std::int32_t depth)
{
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
        return nullptr;
    auto picture = std::make_unique<TCoverPicture>();
    picture->kind = kind;
    picture->width = static_cast<std::int32_t>(width);
    picture->height = static_cast<std::int32_t>(height);
    picture->colourDepth = depth;
    return picture;
}

std::int32_t bitmapPixelFormat(std::uint16_t bitCount, std::uint32_t compression,
                               std::uint32_t greenMask)
{
    switch (bitCount) {
    case 1: case 4: case 8: case 24: case 32:
        return bitCount;
    case 16:
        // 16 bits per pixel count as 15 unless the file itself names the six-bit green mask, so a
        // file without masks gives 15.
        return (compression == kBmpBitfields && greenMask == kBmpGreenMask565) ? 16 : 15;
    default:
        return 0;
    }
}

}  // namespace

std::unique_ptr<TCoverPicture> DecodeBitmapPicture(std::span<const std::uint8_t> bytes)
{
    // These 26 bytes cover the size field of the info header and the whole of the short header
    // form, so the branch for that form needs no further size check.
    if (bytes.size() < kBmpFileHeaderSize + kBmpCoreHeaderSize || bytes[0] != 'B' || bytes[1] != 'M')
        return nullptr;
    const std::uint8_t* info = bytes.data() + kBmpFileHeaderSize;
    const std::uint32_t infoSize = le32(info);
    if (infoSize == kBmpCoreHeaderSize) {
        const std::uint16_t planes = le16(info + 8);
        const std::uint16_t bitCount = le16(info + 10);
        if (planes != 1 || bitCount == 0)
            return nullptr;
        // This header form has no compression field or masks; the zeros make a 16-bit picture come
        // out as 15.
        return makePicture(TCoverPictureKind::Bitmap, le16(info + 4), le16(info + 6),
                           bitmapPixelFormat(bitCount, 0, 0));
    }
    // Larger headers are accepted, since they begin with the same 40 bytes; only those 40 have to
    // be present.
    if (infoSize < kBmpInfoHeaderSize || bytes.size() < kBmpFileHeaderSize + kBmpInfoHeaderSize)
        return nullptr;
    const auto width = static_cast<std::int32_t>(le32(info + 4));
    const auto height = static_cast<std::int32_t>(le32(info + 8));
    const std::uint16_t planes = le16(info + 12);
    const std::uint16_t bitCount = le16(info + 14);
    const std::uint32_t compression = le32(info + 16);
    // A negative height marks rows stored from the top down and is legal. INT32_MIN is refused
    // because its magnitude does not fit the 32-bit height.
    if (planes != 1 || bitCount == 0 || height == INT32_MIN)
        return nullptr;
    // The colour masks follow a 40-byte header, and are part of the larger ones.
    std::uint32_t greenMask = 0;
    // The red mask comes first, so green is at 14 + 40 + 4 = 58. If the data end before byte 62
    // the mask stays 0 and a 16-bit picture counts as 15.
    const std::size_t greenOffset = kBmpFileHeaderSize + kBmpInfoHeaderSize + 4;
    if (compression == kBmpBitfields && bytes.size() >= greenOffset + 4)
        greenMask = le32(bytes.data() + greenOffset);
    // Widened before the sign change, so the negation is done in 64 bits.
    return makePicture(TCoverPictureKind::Bitmap, width, height < 0 ? -static_cast<std::int64_t>(height) : height,
                       bitmapPixelFormat(bitCount, compression, greenMask));
}

std::unique_ptr<TCoverPicture> DecodeJpegPicture(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return nullptr;
    std::size_t pos = 2;
    // Four bytes are needed for a step: FF, the marker and the two length bytes.
    while (pos + 4 <= bytes.size()) {
        if (bytes[pos] != 0xFF)
            return nullptr;
        const std::uint8_t marker = bytes[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        // No frame header came before the image data or the end of the image, so there is no size
        // to report.
        if (marker == kJpegSos || marker == kJpegEoi)
            return nullptr;
        const std::uint16_t length = be16(bytes.data() + pos + 2);
        // The length includes its own two bytes, so a smaller value cannot be a segment.
        if (length < 2)
            return nullptr;
        const bool isFrameHeader = marker >= kJpegSof0 && marker <= kJpegSof15 &&
                                   marker != kJpegDht && marker != kJpegJpg && marker != kJpegDac;
        // The six bytes named below plus the length field make the minimum of 8. They start at pos
        // + 4, so they end at pos + 10. Height comes before width, which is why width is read from
        // frame + 3.
        if (isFrameHeader) {
            // precision(1), height(2), width(2), components(1)
            if (length < 8 || pos + 10 > bytes.size())
                return nullptr;
            const std::uint8_t* frame = bytes.data() + pos + 4;
            const std::uint8_t components = frame[5];
            return makePicture(TCoverPictureKind::Jpeg, be16(frame + 3), be16(frame + 1),
                               components == 1 ? 8 : 24);
        }
        // The marker's two bytes are not part of the length: a segment at 2 with length 16 leads
        // to 20.
        pos += 2 + length;
    }
    return nullptr;
}

std::unique_ptr<TCoverPicture> DecodePngPicture(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kPngIhdrEnd || std::memcmp(bytes.data(), kPngSignature, 8) != 0)
        return nullptr;
    // IHDR has to be the first chunk and 13 bytes long, or the fixed offsets below would read
    // other data.
    if (be32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
        return nullptr;
    const std::uint8_t bitDepth = bytes[24];
    if (bitDepth == 0)
        return nullptr;
    return makePicture(TCoverPictureKind::Png, be32(bytes.data() + 16), be32(bytes.data() + 20),
                       bitDepth);
}

std::unique_ptr<TCoverPicture> DecodeAnyPicture(std::span<const std::uint8_t> bytes)
{
    // The probe takes the size as an int, so larger data are refused before the cast.
    if (bytes.empty() || bytes.size() > INT32_MAX)
        return nullptr;
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                               &components))
        return nullptr;
    // The component count is not used; the depth is given as 24 for each picture found this way.
    return makePicture(TCoverPictureKind::Other, width, height, 24);
}

}  // namespace melvane
