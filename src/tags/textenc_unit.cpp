/*
 * Converts between the program's UTF-8 strings and the bytes of a given code page. UTF-16, UTF-8
 * and Windows-1252 go through the project's own routines, other code pages through iconv, with a
 * converter opened for each call. On the iconv path, undecodable input becomes the replacement
 * character and unencodable characters become "?", so one bad character does not lose the rest of
 * the text. A code page that iconv does not know gives an empty result instead of an exception.
 */
#include "tags/textenc_unit.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace melvane {

namespace {

constexpr std::array<std::uint8_t, 3> kBomUtf8 = {0xEF, 0xBB, 0xBF};
constexpr std::array<std::uint8_t, 2> kBomUtf16LE = {0xFF, 0xFE};
constexpr std::array<std::uint8_t, 2> kBomUtf16BE = {0xFE, 0xFF};

// A view without a copy: the bytes must outlive the returned value.
std::string_view asChars(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TBytes encodeUtf16(std::string_view text, bool bigEndian, bool withBOM)
{
    TBytes out;
    if (withBOM) {
        const auto& bom = bigEndian ? kBomUtf16BE : kBomUtf16LE;
        out.assign(bom.begin(), bom.end());
    }
    const std::vector<std::uint8_t> units = Utf8ToUtf16Bytes(text, bigEndian, kTagUtf8Errors);
    out.insert(out.end(), units.begin(), units.end());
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
    // Each code point becomes one byte, so the UTF-8 length is a sufficient estimate.
    out.reserve(text.size());
    ForEachCodePoint(text, kTagUtf8Errors, [&](char32_t cp) { out.push_back(CodePointToWindows1252(cp)); });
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
    // The last digit is the part number: 28592 gives "ISO-8859-2". Parts 13 and 15 lie outside
    // this range and are listed above.
    if (codePage >= 28591 && codePage <= 28599)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    // The name may be unknown to iconv; iconv_open then fails, which the callers detect with ok().
    return "CP" + std::to_string(codePage);
}

// Owns one iconv handle and closes it in the destructor; copying is deleted because two owners
// would close it twice. Call ok() before converting.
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

    // iconv_open reports failure as -1 cast to the handle type, not as a null pointer.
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
            // Appended before the error check, because iconv may have written valid output ahead
            // of the character that stopped it.
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            in = inPtr;
            // E2BIG only means that the buffer is full; the loop goes on with the remaining input.
            // On other errors in and inLeft stand at the offending sequence, where the callers
            // resume.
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

// No value means that the code page is unknown, as opposed to an empty text.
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
        AppendUtf8(out, kReplacementCharacter);
        if (err != EILSEQ)  // EINVAL: the input ends inside a character
            break;
        // Skips a single byte and tries again, so decoding picks up at the next valid character.
        // In ASCII the bytes 41 FF 42 give "A", the replacement character and "B".
        ++in, --left;
    }
    return out;
}

// Expects the first byte of a character in valid UTF-8; the lead byte alone decides, for example
// E2 gives 3.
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
    // Validated first so that the skip below can trust the lead bytes and lands on a character
    // boundary. With ISO-8859-1 as the target, the three bytes of "€" in "a€b" are skipped
    // together, giving "a?b".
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
        // Sent through the converter because a stateful encoding such as ISO-2022-JP may need a
        // shift sequence before it; the raw character is the fallback.
        const char* question = "?";
        std::size_t questionLeft = 1;
        if (cd.convert(question, questionLeft, out) != 0)
            out += '?';
    }
    // Must follow the last character, or a stateful encoding could end in a shifted state.
    cd.finish(out);
    return TBytes(out.begin(), out.end());
}

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& mark)
{
    return bytes.size() >= N && std::equal(mark.begin(), mark.end(), bytes.begin());
}

}  // namespace

TBytes StringToBytes(std::string_view text, int codePage, bool withBOM)
{
    // An empty text gives no bytes, not even a byte order mark when withBOM is set. Code pages
    // other than UTF-16 and UTF-8 ignore withBOM.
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
    // Byte order marks are looked for only when the caller names no specific code page. FF FE 41
    // 00 is then read as UTF-16LE without its mark and gives "A"; bytes without a mark are taken
    // as CP_ANSI.
    if (codePage < 1) {
        if (startsWith(bytes, kBomUtf8))
            return ValidUtf8(asChars(bytes.subspan(kBomUtf8.size())));
        if (startsWith(bytes, kBomUtf16LE))
            return Utf16BytesToUtf8(bytes.subspan(kBomUtf16LE.size()), false);
        if (startsWith(bytes, kBomUtf16BE))
            return Utf16BytesToUtf8(bytes.subspan(kBomUtf16BE.size()), true);
        codePage = CP_ANSI;
    }
    switch (codePage) {
    case CP_UTF16LE: return Utf16BytesToUtf8(bytes, false);
    case CP_UTF16BE: return Utf16BytesToUtf8(bytes, true);
    case CP_UTF8: return ValidUtf8(asChars(bytes));
    case CP_WINDOWS1252: return Cp1252ToUtf8(asChars(bytes));
    default: break;
    }
    return decodeWithIconv(bytes, codePage).value_or(std::string{});
}

TBytes StringToLowBytes(std::string_view text)
{
    // The string serves as a byte container here, not as UTF-8 text; its bytes are copied
    // unchanged.
    const std::string low = Utf16LowBytes(text, kTagUtf8Errors);
    return TBytes(low.begin(), low.end());
}

}  // namespace melvane
