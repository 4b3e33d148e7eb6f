/*
 * Builds tag files in memory and puts them into a folder that lives as long as the test. Small
 * byte vectors are joined with operator+: text becomes frame data, frames get their headers, and
 * id3Tag wraps them with the tag header and padding. writeFile and readFile carry the result to
 * and from disk. Sizes are computed from the data passed in, so callers don't count bytes
 * themselves.
 */
#pragma once
// Small files for the tag tests, built byte for byte in the test.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace melvane::tagtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes the left side by value, so in a chain of + the temporary is moved along and extended, not
// copied each time.
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A folder of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the X characters in place, which is why it gets a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "melvane-tags-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        // A test may have taken rights from the folder; the owner's are restored first, or its
        // entries could not be removed. Errors are dropped because a destructor must not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }
    // Lists one level in no fixed order; a subfolder counts as one name.
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            result.push_back(entry.path().filename().string());
        return result;
    }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& name, const Bytes& bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes that stand for audio: random, but never beginning a tag.
inline Bytes audioBytes(std::size_t count, unsigned seed = 1)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    if (count > 0)
        bytes[0] = 0xFF;
    return bytes;
}

inline Bytes be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Seven bits per byte with the top bit clear: 200 becomes 00 00 01 48. Values must stay below
// 2^28.
inline Bytes synchsafe(std::uint32_t v)
{
    return {static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
            static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
}

// ID3v2 frames: 2.2 (3-byte size), 2.3 (plain size), 2.4 (synchsafe size unless told otherwise).
inline Bytes frame22(const std::string& id, const Bytes& data)
{
    const auto n = static_cast<std::uint32_t>(data.size());
    return bytesOf(id) + Bytes{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)} + data;
}
inline Bytes frame23(const std::string& id, const Bytes& data, std::uint8_t flag1 = 0,
                     std::uint8_t flag2 = 0)
{
    // The size counts the data without the 10-byte frame header.
    return bytesOf(id) + be32(static_cast<std::uint32_t>(data.size())) + Bytes{flag1, flag2} + data;
}
// The two size forms agree below 128 and differ from there on.
inline Bytes frame24(const std::string& id, const Bytes& data, bool plainSize = false)
{
    const auto n = static_cast<std::uint32_t>(data.size());
    return bytesOf(id) + (plainSize ? be32(n) : synchsafe(n)) + Bytes{0, 0} + data;
}
// Text frame with encoding 0 (Latin-1).
inline Bytes latin1Text(const std::string& text) { return Bytes{0} + bytesOf(text); }
// UTF-16LE with byte-order mark, encoding 1, for ASCII text.
inline Bytes utf16Text(const std::string& text)
{
    Bytes data{1, 0xFF, 0xFE};
    for (char c : text) {
        data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(0);
    }
    return data;
}

inline Bytes id3Tag(std::uint8_t version, const Bytes& frames, std::uint8_t flags = 0,
                    std::size_t padding = 0)
{
    // The tag size includes the padding but not the 10-byte header: a 14-byte frame with 64 bytes
    // of padding gives 78.
    const auto size = static_cast<std::uint32_t>(frames.size() + padding);
    return bytesOf("ID3") + Bytes{version, 0, flags} + synchsafe(size) + frames + Bytes(padding, 0);
}

}  // namespace melvane::tagtest
