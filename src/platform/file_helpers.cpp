/*
 * Provides path tests, a complete write to a descriptor, and text helpers that the directory
 * listing and the media readers build on. The existence tests go through ModeOf, so they follow
 * links and treat an empty or unreachable path as absent. UpperCase changes ASCII letters only,
 * which leaves UTF-8 sequences intact, and UpperCaseDE adds the three lower-case umlauts on top.
 */
#include "platform/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace melvane {

namespace {

// The mode of what the path names, following links; none when it names nothing.
std::optional<mode_t> ModeOf(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_mode;
}

}  // namespace

bool PathExists(const std::string& path) { return ModeOf(path).has_value(); }

// Anything but a folder counts, including a FIFO or a device; RegularFileExists is the stricter
// test.
bool FileExists(const std::string& path) {
    const auto mode = ModeOf(path);
    return mode && !S_ISDIR(*mode);
}

bool RegularFileExists(const std::string& path) {
    const auto mode = ModeOf(path);
    return mode && S_ISREG(*mode);
}

bool FolderExists(const std::string& path) {
    const auto mode = ModeOf(path);
    return mode && S_ISDIR(*mode);
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept only part of the bytes, so the written prefix is dropped and the loop
        // sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Cuts at the last slash: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string WithTrailingSlash(const std::string& folder) {
    return !folder.empty() && folder.back() == '/' ? folder : folder + '/';
}

// Stops at one character, so "/" and "//" both give "/" and the root does not turn into an empty
// path.
std::string WithoutTrailingSlashes(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string Trim(std::string_view text) {
    // Bytes of 32 or less never occur inside a UTF-8 sequence, so trimming bytes trims characters.
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && static_cast<std::uint8_t>(text[first]) <= 32) ++first;
    while (last > first && static_cast<std::uint8_t>(text[last - 1]) <= 32) --last;
    return std::string(text.substr(first, last - first));
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

std::string WithText(std::string_view pattern, std::string_view text) {
    const std::size_t at = pattern.find("%s");
    // Only the first "%s" is replaced; a further one, or one inside text, stays as it is.
    if (at == std::string_view::npos) return std::string(pattern);
    std::string out;
    out.reserve(pattern.size() - 2 + text.size());
    out.append(pattern.substr(0, at)).append(text).append(pattern.substr(at + 2));
    return out;
}

// Takes an optional sign, then decimal digits, or hexadecimal ones after "$" or "0x". The sign is
// kept apart from the magnitude: "-$1F" gives negative and 31. Text without digits, such as "-" or
// "0x", gives no result, and neither does text with a foreign character.
std::optional<TIntegerText> ParseIntegerText(std::string_view text) {
    constexpr std::uint64_t kLargest = 0xFFFFFFFF;
    TIntegerText parsed;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) parsed.negative = text[i++] == '-';
    if (i < text.size() && text[i] == '$') {
        parsed.hexadecimal = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && LowerAscii(text[i + 1]) == 'x') {
        parsed.hexadecimal = true;
        i += 2;
    }
    if (i >= text.size()) return std::nullopt;
    const std::uint64_t base = parsed.hexadecimal ? 16 : 10;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = LowerAscii(text[i]);
        std::uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (parsed.hexadecimal && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checked after each digit: value is at most 0xFFFFFFFF before the multiplication, so the
        // 64-bit step cannot wrap, and "4294967296" is refused at its last digit.
        if (value > kLargest) return std::nullopt;
    }
    parsed.magnitude = static_cast<std::uint32_t>(value);
    return parsed;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

std::string UpperCaseDE(std::string_view text) {
    // ä ö ü are C3 A4, C3 B6, C3 BC in UTF-8; their capitals C3 84, C3 96, C3 9C.
    constexpr std::uint8_t kLatin1Lead = 0xC3;
    constexpr std::uint8_t kLowerToUpper = 0x20;
    std::string out = UpperCase(text);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (static_cast<std::uint8_t>(out[i]) != kLatin1Lead) continue;
        char& second = out[i + 1];
        const auto b = static_cast<std::uint8_t>(second);
        // A4 less 20 is 84, so ä becomes Ä; other characters led by C3, such as é or ß, keep their
        // bytes.
        if (b == 0xA4 || b == 0xB6 || b == 0xBC) second = static_cast<char>(b - kLowerToUpper);
    }
    return out;
}

}  // namespace melvane
