/*
 * Decodes and builds the bytes of ID3v2 frames without touching files or keeping state between
 * calls. For a text frame, TextSkip works out how much stands before the text, and FrameText takes
 * that number, decodes the rest by the encoding byte and resolves genre references. FrameSize and
 * ExtendedHeaderLength give the lengths needed to step through a tag. Pictures, ratings and the
 * private record have their own parsers, which return an empty optional or 0 for data they do not
 * recognise.
 */
#include "tags/tag_advanced_id3_frames.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "tags/bufhelper_unit.h"
#include "tags/tag_definitions_unit.h"
#include "tags/textenc_unit.h"

namespace melvane::id3 {

namespace {

bool isFrameIdByte(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

// Where a frame of the given size would end: on the next frame, on padding or at the data's end.
bool endsOnFrameBoundary(std::span<const std::uint8_t> data, std::uint64_t next)
{
    if (next == data.size())
        return true;
    // Must come before the subtraction below, which would wrap around for an end beyond the data.
    if (next > data.size())
        return false;
    const std::size_t rest = data.size() - next;
    // With fewer than four bytes left only zeros can pass, since a following frame needs room for
    // its whole ten-byte header.
    const std::size_t probe = std::min<std::size_t>(rest, 4);
    const auto id = data.subspan(next, probe);
    if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }))
        return true;
    return rest >= kFrameHeaderSize && std::all_of(id.begin(), id.end(), isFrameIdByte);
}

constexpr std::size_t kLanguageEnd = 4;  // encoding byte and three language bytes
// One less than kLanguageEnd because skip counts leave out the encoding byte.
constexpr std::size_t kLanguageSize = 3;
// An empty UTF-16 comment description with its mark and terminator, then the text's mark. Read
// as it stands even under encoding 0, which some writers put in front of it.
constexpr std::array<std::uint8_t, 6> kEmptyUtf16Description = {0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xFE};

bool twoByteEncoding(std::uint8_t encoding)
{
    return encoding == kEncodingUtf16 || encoding == kEncodingUtf16BE;
}

bool startsWithUtf16Mark(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= 2 &&
           ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
}

std::size_t unitSize(std::uint8_t encoding) { return twoByteEncoding(encoding) ? 2 : 1; }

// Where the encoding's terminator starts; npos without one.
std::size_t findTerminator(std::span<const std::uint8_t> bytes, std::uint8_t encoding)
{
    const std::size_t unit = unitSize(encoding);
    // Moving by whole units keeps the search on code-unit boundaries: in 41 00 00 01 the two zeros
    // in the middle belong to different UTF-16 characters and are no terminator.
    for (std::size_t pos = 0; pos + unit <= bytes.size(); pos += unit)
        if (bytes[pos] == 0 && (unit == 1 || bytes[pos + 1] == 0))
            return pos;
    return std::string::npos;
}

// Where the text after a terminated description starts. Without a terminator everything
// from the description on is the text.
std::size_t textAfterDescription(std::span<const std::uint8_t> raw, std::size_t descriptionStart)
{
    // Keeps the read of raw[0] and the subspan below within the data.
    if (raw.size() <= descriptionStart)
        return descriptionStart;
    const std::uint8_t encoding = raw[0];
    const auto description = raw.subspan(descriptionStart);
    const std::size_t end = findTerminator(description, encoding);
    if (end == std::string::npos)
        return descriptionStart;
    return descriptionStart + end + unitSize(encoding);
}

// Where a comment's text starts: after the language and the terminated description.
std::size_t commentTextStart(std::span<const std::uint8_t> raw)
{
    // Under encoding 0 the general search would stop at the first zero and start the text at
    // offset 7, on the second zero. This case returns 8, where the text's own mark begins.
    if (raw.size() >= kLanguageEnd + kEmptyUtf16Description.size() &&
        (raw[0] == kEncodingLatin1 || raw[0] == kEncodingUtf16) &&
        std::equal(kEmptyUtf16Description.begin(), kEmptyUtf16Description.end(),
                   raw.begin() + kLanguageEnd))
        return kLanguageEnd + 4;
    // One zero byte and then a marked text under encoding 1: the empty description of older
    // versions of this program's comments, which a search for two zero bytes would read past.
    if (raw.size() > kLanguageEnd + 2 && raw[0] == kEncodingUtf16 && raw[kLanguageEnd] == 0 &&
        startsWithUtf16Mark(raw.subspan(kLanguageEnd + 1)))
        return kLanguageEnd + 1;
    return textAfterDescription(raw, kLanguageEnd);
}

bool userUrlFrame(const std::string& id) { return id == "WXXX" || id == "WXX"; }

std::string joinedByZero(const std::vector<std::string>& strings)
{
    std::string out;
    // The separator is built with a count because a literal holding only a zero would be taken as
    // an empty string.
    for (std::size_t i = 0; i < strings.size(); ++i)
        out += (i > 0 ? std::string(1, '\0') : std::string()) + strings[i];
    return out;
}

std::optional<std::int32_t> wholeNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int32_t value = 0;
    const char* first = text.data();
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over here.
    if (*first == '+')
        ++first;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    // The number must reach the end of the text: "17" passes, "17a" does not, and neither does a
    // value too large for 32 bits.
    if (error != std::errc() || end != text.data() + text.size() || first == end)
        return std::nullopt;
    return value;
}

}  // namespace

bool IsBinaryFrame(const std::string& id)
{
    static constexpr const char* kBinary[] = {"UFID", "MCDI", "SYTC", "APIC", "GEOB",
                                              "AENC", "COMR", "ENCR", "GRID", "SIGN"};
    return std::any_of(std::begin(kBinary), std::end(kBinary),
                       [&](const char* kind) { return id == kind; });
}

std::uint64_t ExtendedHeaderLength(std::uint8_t version, std::uint8_t flags,
                                   std::span<const std::uint8_t> data)
{
    if ((flags & kFlagExtendedHeader) == 0 || version < 3)
        return 0;
    // One more than the data holds, so that a caller comparing the two sees that the header does
    // not fit.
    if (data.size() < 4)
        return data.size() + 1;
    // The stored size leaves out its own four bytes: a stored 6 means 10 bytes in all.
    if (version == 3)
        return 4 + static_cast<std::uint64_t>(ReadUInt31BE(data.data()));
    // A 2.4 extended header takes at least six bytes, so a smaller stored size is raised to 6.
    return std::max<std::uint64_t>(ReadSynchsafe(data.data()), 6);
}

// Does not check that a whole frame header lies at headerPos; the caller must make sure of it.
std::uint32_t FrameSize(std::uint8_t version, std::span<const std::uint8_t> data,
                        std::size_t headerPos)
{
    if (version < 3) {
        const std::uint8_t* p = data.data() + headerPos + 3;
        return (static_cast<std::uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2];
    }
    const std::uint8_t* p = data.data() + headerPos + 4;
    const std::uint32_t plain = ReadUInt31BE(p);
    // A synchsafe byte never has its top bit set, so one such byte proves a plain number.
    if (version != 4 || (p[0] | p[1] | p[2] | p[3]) & 0x80)
        return plain;
    // The bytes 00 00 01 00 mean 128 as synchsafe but 256 as a plain number. Both readings agree
    // below 128, where no choice is needed.
    const std::uint32_t synchsafe = ReadSynchsafe(p);
    if (synchsafe == plain)
        return plain;
    const std::uint64_t dataStart = headerPos + kFrameHeaderSize;
    // The plain number wins only when it alone ends on a boundary; if both or neither do, the
    // synchsafe reading stands.
    if (!endsOnFrameBoundary(data, dataStart + synchsafe) &&
        endsOnFrameBoundary(data, dataStart + plain))
        return plain;
    return synchsafe;
}

std::string FrameId(std::span<const std::uint8_t> data, std::size_t pos, std::size_t length)
{
    return UpperCase(Trim(BufToLatin1(data, static_cast<std::int64_t>(pos),
                                      static_cast<std::int64_t>(length))));
}

std::string DecodeFrameString(std::span<const std::uint8_t> bytes, std::uint8_t encoding)
{
    const auto length = static_cast<std::int64_t>(bytes.size());
    switch (encoding) {
    case kEncodingUtf16:
    case kEncodingUtf16BE:
        // A mark in the string outranks the encoding byte, so FE FF under encoding 1 is not forced
        // to little-endian.
        if (startsWithUtf16Mark(bytes))
            return BytesToString(bytes, CP_ACP);
        return BytesToString(bytes, encoding == kEncodingUtf16 ? CP_UTF16LE : CP_UTF16BE);
    case kEncodingUtf8: return BufToString(bytes, 0, length, CP_UTF8);
    default: return BufToLatin1(bytes, 0, length);
    }
}

std::vector<std::string> SplitFrameStrings(std::span<const std::uint8_t> bytes, std::uint8_t encoding)
{
    std::vector<std::string> strings;
    const std::size_t unit = unitSize(encoding);
    std::size_t end = findTerminator(bytes, encoding);
    while (end != std::string::npos) {
        strings.push_back(DecodeFrameString(bytes.first(end), encoding));
        // findTerminator reports only complete terminators, so this cut stays within the data and
        // each round shortens it.
        bytes = bytes.subspan(end + unit);
        end = findTerminator(bytes, encoding);
    }
    if (!bytes.empty())
        strings.push_back(DecodeFrameString(bytes, encoding));
    // Empty strings between others stay: 41 00 00 42 under encoding 0 gives "A", "" and "B". At
    // least one string is left, even if empty, when the data are only terminators.
    while (strings.size() > 1 && strings.back().empty())  // terminators at the end, no strings
        strings.pop_back();
    return strings;
}

std::size_t TextSkip(const std::string& id, std::span<const std::uint8_t> raw)
{
    if (userUrlFrame(id))  // encoding | description, terminated | URL
        return textAfterDescription(raw, 1) - 1;
    if (id == "USLT" || id == "ULT")
        return kLanguageSize;
    if (id != "COMM" && id != "COM")
        return 0;
    // The start counts the encoding byte and the skip does not: a text at offset 8 gives 7, and
    // FrameText adds the one again.
    return commentTextStart(raw) - 1;
}

std::string FrameText(const std::string& id, std::span<const std::uint8_t> raw, std::size_t skip)
{
    // Also guarantees that raw[0] exists for the switch below.
    if (raw.size() <= skip)
        return {};
    const auto size = static_cast<std::int64_t>(raw.size());
    const auto from = static_cast<std::int64_t>(skip);
    std::string text;
    switch (userUrlFrame(id) ? kEncodingLatin1 : raw[0]) {  // a URL is one byte a character
    case kEncodingLatin1:
        text = BufToString(raw, from + 1, size - from - 1, CP_ACP);
        break;
    case kEncodingUtf16:
    case kEncodingUtf16BE:
        text = joinedByZero(SplitFrameStrings(raw.subspan(skip + 1), raw[0]));
        break;
    case kEncodingUtf8:
        text = BufToString(raw, from + 1, size - from - 1, CP_UTF8);
        break;
    default:  // URL frames carry no encoding byte
        // The first byte is already part of the address, such as 0x68 for "h", so reading starts
        // at the skip itself and not one byte later.
        text = BufToString(raw, from, size - from, CP_ACP);
        break;
    }
    text = Trim(text);
    if ((id == "TCON" || id == "TCO") && text.size() > 3)
        text = ResolveGenreReference(text);
    return text;
}

std::string ResolveGenreReference(const std::string& text)
{
    if (text.empty() || text.front() != '(')
        return text;
    if (text.back() == ')') {
        // The opening and closing brackets are two different characters here, so the length minus
        // 2 cannot wrap. "(17)" leaves "17", while "(17)(18)" leaves "17)(18", which is no number,
        // and the text is returned unchanged.
        const auto number = wholeNumber(std::string_view(text).substr(1, text.size() - 2));
        if (number && *number >= 0 && *number < static_cast<std::int32_t>(kGenreCount))
            return GenreName(*number);
        return text;
    }
    const auto close = text.find(')');
    if (close == std::string::npos)
        return {};
    return Trim(text.substr(close + 1));
}

// Matches only the five bytes that PopmFromRating writes, so the two must be changed together. A
// byte of 100 reads as 0.
std::int32_t RatingFromPopm(std::uint8_t value)
{
    switch (value) {
    case 1: return 1;
    case 64: return 2;
    case 128: return 3;
    case 196: return 4;
    case 255: return 5;
    default: return 0;
    }
}

std::uint8_t PopmFromRating(std::int32_t rating)
{
    static constexpr std::uint8_t kBytes[] = {0, 1, 64, 128, 196, 255};
    // The range test comes before the index, so a rating outside the table gives 0.
    return (rating >= 1 && rating <= 5) ? kBytes[rating] : 0;
}

// For 00 "image/png" 00 03 00 the MIME type ends at offset 10, the type is at 11, the
// description's terminator at 12, and the picture starts at 13.
std::optional<Picture> ParsePicture(std::span<const std::uint8_t> raw)
{
    if (raw.size() < 2)
        return std::nullopt;
    const std::uint8_t encoding = raw[0];
    std::size_t pos = 1;
    const auto mimeEnd = std::find(raw.begin() + 1, raw.end(), 0);
    if (mimeEnd == raw.end())
        return std::nullopt;
    Picture picture;
    picture.mime = BufToLatin1(raw, 1, mimeEnd - (raw.begin() + 1));
    pos = static_cast<std::size_t>(mimeEnd - raw.begin()) + 1;
    if (pos >= raw.size())
        return std::nullopt;
    picture.type = raw[pos++];
    // The description ends with the terminator of its encoding: two zero bytes on a code-unit
    // boundary for UTF-16, one zero byte otherwise.
    if (encoding == kEncodingUtf16 || encoding == kEncodingUtf16BE) {
        while (pos + 1 < raw.size() && !(raw[pos] == 0 && raw[pos + 1] == 0))
            pos += 2;
        if (pos + 1 >= raw.size())
            return std::nullopt;
        pos += 2;
    } else {
        while (pos < raw.size() && raw[pos] != 0)
            ++pos;
        if (pos >= raw.size())
            return std::nullopt;
        ++pos;
    }
    // A frame that ends with its description has no picture, so a returned dataOffset is less than
    // the size of the data.
    if (pos >= raw.size())
        return std::nullopt;
    picture.dataOffset = pos;
    return picture;
}

std::optional<PrivateRecord> ParsePrivateRecord(const std::string& text)
{
    // In UTF-16 the separator is one unit, not the two bytes of UTF-8, so the fixed positions
    // hold: mark at 0 to 6, separators at 7 and 9, rating at 8, groups from 10.
    const std::u16string chars = Utf8ToUtf16(text);
    static constexpr std::u16string_view kMark = u"WENDRIX";
    if (chars.size() <= 8 || std::u16string_view(chars).substr(0, kMark.size()) != kMark)
        return std::nullopt;
    PrivateRecord record;
    if (chars[8] >= u'0' && chars[8] <= u'9')
        record.rating = chars[8] - u'0';
    // An empty group text leaves groups unset, not set to an empty string.
    if (chars.size() > 10)
        record.groups = Utf16ToUtf8(std::u16string_view(chars).substr(10));
    return record;
}

TBytes Latin1Bytes(const std::string& text)
{
    TBytes bytes;
    const std::u16string units = Utf8ToUtf16(text);
    bytes.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        // Steps over the second half of a surrogate pair; otherwise one character would give two
        // question marks.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size())
            ++i;  // one character outside the range, one "?"
        bytes.push_back(unit <= 0xFF ? static_cast<std::uint8_t>(unit) : '?');
    }
    return bytes;
}

TBytes BuildPrivateRecord(std::int32_t rating, const std::string& groups)
{
    // Made as UTF-8 like the rest of the record; the conversion to low bytes then turns it into
    // the single byte A1.
    const std::string separator = Utf16ToUtf8(std::u16string(1, kPrivateRecordSeparator));
    const std::string record =
        std::string(kPrivateRecordMark) + separator + std::to_string(rating) + separator + groups;
    // Rating 4 with the groups "Rock" gives 00, "WENDRIX", A1, "4", A1, "Rock".
    return AddByte(0, StringToLowBytes(record), 0);
}

}  // namespace melvane::id3
