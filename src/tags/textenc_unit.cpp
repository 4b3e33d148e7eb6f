#include "tags/textenc_unit.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace melvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::array<std::uint8_t, 3> kBomUtf8 = {0xEF, 0xBB, 0xBF};
constexpr std::array<std::uint8_t, 2> kBomUtf16LE = {0xFF, 0xFE};
constexpr std::array<std::uint8_t, 2> kBomUtf16BE = {0xFE, 0xFF};

// Windows-1252 bytes 0x80 to 0x9F. The five bytes the code page leaves undefined (81, 8D, 8F,
// 90, 9D) map to the C1 control with the same value, as Windows converts them, so every byte
// survives a round trip.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at text[pos] and advances pos. An invalid sequence yields U+FFFD
// and consumes its maximal invalid prefix (the lead byte and the continuation bytes that were
// still allowed), so the next call resumes at the first byte that broke the sequence.
char32_t nextCodePoint(std::string_view text, std::size_t& pos)
{
    const auto lead = static_cast<std::uint8_t>(text[pos++]);
    if (lead < 0x80)
        return lead;
    int need;
    char32_t cp;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int i = 0; i < need; ++i) {
        if (pos >= text.size())
            return kReplacement;
        const auto b = static_cast<std::uint8_t>(text[pos]);
        const bool fits = i == 0 ? (b >= low && b <= high) : isContinuation(b);
        if (!fits)
            return kReplacement;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

template <typename Sink>
void forEachCodePoint(std::string_view text, Sink sink)
{
    std::size_t pos = 0;
    while (pos < text.size())
        sink(nextCodePoint(text, pos));
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendUtf16Unit(TBytes& out, char16_t unit, bool bigEndian)
{
    const auto hi = static_cast<std::uint8_t>(unit >> 8);
    const auto lo = static_cast<std::uint8_t>(unit & 0xFF);
    if (bigEndian) {
        out.push_back(hi);
        out.push_back(lo);
    } else {
        out.push_back(lo);
        out.push_back(hi);
    }
}

template <typename Sink>
void forEachUtf16Unit(char32_t cp, Sink sink)
{
    if (cp < 0x10000) {
        sink(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        sink(static_cast<char16_t>(0xD800 + (cp >> 10)));
        sink(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
template <typename UnitAt>
std::string utf16UnitsToUtf8(std::size_t count, UnitAt unitAt)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = unitAt(i);
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(unitAt(i + 1))) {
            const char32_t low = unitAt(++i);
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::string decodeUtf16(std::span<const std::uint8_t> bytes, bool bigEndian)
{
    // A trailing odd byte is half a code unit: it is ignored.
    return utf16UnitsToUtf8(bytes.size() / 2, [&](std::size_t i) -> char32_t {
        const std::uint8_t first = bytes[2 * i], second = bytes[2 * i + 1];
        return bigEndian ? (char32_t{first} << 8) | second : (char32_t{second} << 8) | first;
    });
}

std::string decodeUtf8(std::span<const std::uint8_t> bytes)
{
    return ValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string decodeWindows1252(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes)
        appendUtf8(out, Windows1252ToCodePoint(b));
    return out;
}

TBytes encodeUtf16(std::string_view text, bool bigEndian, bool withBOM)
{
    TBytes out;
    out.reserve(text.size() * 2 + 2);
    if (withBOM) {
        const auto& bom = bigEndian ? kBomUtf16BE : kBomUtf16LE;
        out.insert(out.end(), bom.begin(), bom.end());
    }
    forEachCodePoint(text, [&](char32_t cp) {
        forEachUtf16Unit(cp, [&](char16_t unit) { appendUtf16Unit(out, unit, bigEndian); });
    });
    return out;
}

TBytes encodeUtf8(std::string_view text, bool withBOM)
{
    TBytes out;
    if (withBOM)
        out.assign(kBomUtf8.begin(), kBomUtf8.end());
    const std::string valid = ValidUtf8(text);
    out.insert(out.end(), valid.begin(), valid.end());
    return out;
}

TBytes encodeWindows1252(std::string_view text)
{
    TBytes out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp) { out.push_back(CodePointToWindows1252(cp)); });
    return out;
}

// The iconv name of a Windows code page number, for the code pages without a table of our own.
std::string iconvName(int codePage)
{
    switch (codePage) {
    case 1: return "CP850";  // OEM code page of the German Windows installations
    case 2: return "MACINTOSH";
    case 10000: return "MACINTOSH";
    case 12000: return "UTF-32LE";
    case 12001: return "UTF-32BE";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932: return "EUC-JP";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    case 50220: return "ISO-2022-JP";
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 65000: return "UTF-7";
    default: break;
    }
    if (codePage >= 28591 && codePage <= 28599)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    return "CP" + std::to_string(codePage);
}

class Iconv {
public:
    Iconv(const std::string& to, const std::string& from)
        : handle_(iconv_open(to.c_str(), from.c_str()))
    {
    }
    ~Iconv()
    {
        if (ok())
            iconv_close(handle_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as possible; returns the errno that stopped it (0 when all input went).
    int convert(const char*& in, std::size_t& inLeft, std::string& out)
    {
        char buffer[1024];
        while (inLeft > 0) {
            char* inPtr = const_cast<char*>(in);
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t rc = iconv(handle_, &inPtr, &inLeft, &outPtr, &outLeft);
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            in = inPtr;
            if (rc == static_cast<std::size_t>(-1) && errno != E2BIG)
                return errno;
        }
        return 0;
    }

    // Writes the shift sequence that returns a stateful encoding to its initial state.
    void finish(std::string& out)
    {
        char buffer[64];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        iconv(handle_, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    }

private:
    iconv_t handle_;
};

std::optional<std::string> decodeWithIconv(std::span<const std::uint8_t> bytes, int codePage)
{
    Iconv cd("UTF-8", iconvName(codePage));
    if (!cd.ok())
        return std::nullopt;
    std::string out;
    const char* in = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const int err = cd.convert(in, left, out);
        if (err == 0)
            break;
        appendUtf8(out, kReplacement);
        if (err != EILSEQ)  // EINVAL: the input ends inside a character
            break;
        ++in, --left;
    }
    return out;
}

std::size_t utf8SequenceLength(std::uint8_t lead)
{
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::optional<TBytes> encodeWithIconv(std::string_view text, int codePage)
{
    Iconv cd(iconvName(codePage), "UTF-8");
    if (!cd.ok())
        return std::nullopt;
    const std::string valid = ValidUtf8(text);
    std::string out;
    const char* in = valid.data();
    std::size_t left = valid.size();
    while (left > 0) {
        const int err = cd.convert(in, left, out);
        if (err == 0)
            break;
        // A character the code page cannot represent: write "?" in its place.
        const std::size_t skip =
            std::min(left, utf8SequenceLength(static_cast<std::uint8_t>(*in)));
        in += skip, left -= skip;
        const char* question = "?";
        std::size_t questionLeft = 1;
        if (cd.convert(question, questionLeft, out) != 0)
            out += '?';
    }
    cd.finish(out);
    return TBytes(out.begin(), out.end());
}

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& mark)
{
    return bytes.size() >= N && std::equal(mark.begin(), mark.end(), bytes.begin());
}

}  // namespace

char32_t Windows1252ToCodePoint(std::uint8_t byte)
{
    if (byte >= 0x80 && byte <= 0x9F)
        return kWindows1252High[byte - 0x80];
    return byte;
}

std::uint8_t CodePointToWindows1252(char32_t codePoint)
{
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<std::uint8_t>(codePoint);
    for (std::size_t i = 0; i < kWindows1252High.size(); ++i)
        if (kWindows1252High[i] == codePoint)
            return static_cast<std::uint8_t>(0x80 + i);
    return '?';
}

TBytes StringToBytes(std::string_view text, int codePage, bool withBOM)
{
    if (text.empty())
        return {};
    if (codePage == CP_ACP)
        codePage = CP_ANSI;
    switch (codePage) {
    case CP_UTF16LE: return encodeUtf16(text, false, withBOM);
    case CP_UTF16BE: return encodeUtf16(text, true, withBOM);
    case CP_UTF8: return encodeUtf8(text, withBOM);
    case CP_WINDOWS1252: return encodeWindows1252(text);
    default: break;
    }
    if (codePage < 0)
        return {};
    return encodeWithIconv(text, codePage).value_or(TBytes{});
}

std::string BytesToString(std::span<const std::uint8_t> bytes, int codePage)
{
    if (bytes.empty())
        return {};
    if (codePage < 1) {
        if (startsWith(bytes, kBomUtf8))
            return decodeUtf8(bytes.subspan(kBomUtf8.size()));
        if (startsWith(bytes, kBomUtf16LE))
            return decodeUtf16(bytes.subspan(kBomUtf16LE.size()), false);
        if (startsWith(bytes, kBomUtf16BE))
            return decodeUtf16(bytes.subspan(kBomUtf16BE.size()), true);
        codePage = CP_ANSI;
    }
    switch (codePage) {
    case CP_UTF16LE: return decodeUtf16(bytes, false);
    case CP_UTF16BE: return decodeUtf16(bytes, true);
    case CP_UTF8: return decodeUtf8(bytes);
    case CP_WINDOWS1252: return decodeWindows1252(bytes);
    default: break;
    }
    return decodeWithIconv(bytes, codePage).value_or(std::string{});
}

TBytes StringToLowBytes(std::string_view text)
{
    TBytes out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp) {
        forEachUtf16Unit(cp, [&](char16_t unit) { out.push_back(static_cast<std::uint8_t>(unit)); });
    });
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp) {
        forEachUtf16Unit(cp, [&](char16_t unit) { out.push_back(unit); });
    });
    return out;
}

std::string ValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp) { appendUtf8(out, cp); });
    return out;
}

}  // namespace melvane
