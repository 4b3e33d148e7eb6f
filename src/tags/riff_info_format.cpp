/*
 * Finds the first LIST chunk of a RIFF/WAVE file and splits the data of an INFO list into its
 * values. FindFirstList walks the file through a read callback and holds one chunk header at a
 * time, while ReadInfoList works on list data already in memory. Both step with NextChunkOffset
 * and pass it their own test for a chunk ID, so odd lengths are treated alike in the file and in
 * the list. Values are given as offsets into the list data, so the caller must keep that data to
 * read them.
 */
#include "tags/riff_info_format.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/file_helpers.h"
#include "tags/byteorder_unit.h"

namespace melvane::riff {
namespace {

constexpr char kRiff[] = "RIFF";
constexpr char kWave[] = "WAVE";
constexpr char kInfo[] = "INFO";
constexpr size_t kWaveOffset = 8;

// A short read counts as no ID, so near the end of the file the unpadded position wins.
bool IsChunkIdAt(const ByteReader& read, uint64_t offset) {
    std::array<uint8_t, kChunkIdSize> id{};
    return read(offset, id.data(), id.size()) == id.size() && IsPlausibleChunkId(id);
}

// Where the chunk after one of `length` data bytes starts. Odd lengths are followed by a pad
// byte, but a few writers leave it out: the unpadded position is taken when no chunk ID stands
// at the padded one.
template <typename IdTest>
uint64_t NextChunkOffset(uint64_t dataOffset, uint32_t length, IdTest isChunkIdAt) {
    // With data at 20 and length 5 the unpadded end is 25; an ID at 26 gives 26, otherwise the
    // result is 25.
    uint64_t unpadded = dataOffset + length;
    if (length % 2 == 0) return unpadded;
    return isChunkIdAt(unpadded + 1) ? unpadded + 1 : unpadded;
}

bool IsListId(const std::string& id) {
    std::string trimmed = id;
    while (!trimmed.empty() && uint8_t(trimmed.back()) <= ' ') trimmed.pop_back();
    size_t start = 0;
    while (start < trimmed.size() && uint8_t(trimmed[start]) <= ' ') ++start;
    trimmed.erase(0, start);
    for (char& c : trimmed)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return trimmed == "list";
}

}  // namespace

bool IsPlausibleChunkId(std::span<const uint8_t> bytes) {
    if (bytes.size() < kChunkIdSize) return false;
    auto alnum = [](uint8_t c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (!alnum(bytes[0])) return false;
    // Spaces may follow the first byte, so "fmt " passes.
    return std::all_of(bytes.begin(), bytes.begin() + kChunkIdSize,
                       [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

std::string BadLengthText(const Chunk& chunk) {
    return "framelen" + std::to_string(chunk.length) + " at frame " +
           std::to_string(chunk.offset) + "/" + chunk.id;
}

ListSearch FindFirstList(uint64_t fileSize, const ByteReader& read) {
    ListSearch search;
    std::array<uint8_t, kFileHeaderSize + kChunkHeaderSize> head{};
    size_t got = read(0, head.data(), head.size());
    if (got < kFileHeaderSize || std::memcmp(head.data(), kRiff, 4) != 0 ||
        std::memcmp(head.data() + kWaveOffset, kWave, 4) != 0)
        return search;
    search.result = ListSearchResult::NoList;
    // Too short for a first chunk header, but the file marks were right, hence NoList and not
    // NotRiffWave.
    if (got < head.size()) return search;
    uint64_t offset = kFileHeaderSize;
    const uint8_t* header = head.data() + kFileHeaderSize;
    std::array<uint8_t, kChunkHeaderSize> next{};
    auto chunkIdAt = [&read](uint64_t at) { return IsChunkIdAt(read, at); };
    for (;;) {
        Chunk chunk{offset, std::string(reinterpret_cast<const char*>(header), kChunkIdSize),
                    ReadUInt31LE(header + kChunkIdSize)};
        // Tested before the ID, so a list chunk of length 0 is reported as BadLength too.
        if (chunk.length < 1) return {ListSearchResult::BadLength, chunk};
        if (IsListId(chunk.id)) return {ListSearchResult::ListFound, chunk};
        offset = NextChunkOffset(offset + kChunkHeaderSize, chunk.length, chunkIdAt);
        // The first test keeps the unsigned subtraction from wrapping. In a 100-byte file the next
        // header must start below 92.
        if (fileSize < kChunkHeaderSize || offset >= fileSize - kChunkHeaderSize) return search;
        if (read(offset, next.data(), next.size()) < next.size()) return search;
        header = next.data();
    }
}

InfoList ReadInfoList(std::span<const uint8_t> data) {
    InfoList list;
    if (data.size() < kListTypeSize || std::memcmp(data.data(), kInfo, kListTypeSize) != 0)
        return list;
    list.isInfo = true;
    auto chunkIdAt = [data](uint64_t at) {
        return at <= data.size() && data.size() - at >= kChunkIdSize &&
               IsPlausibleChunkId(data.subspan(size_t(at), kChunkIdSize));
    };
    size_t pos = kListTypeSize;
    while (pos + 1 < data.size() && data.size() - pos >= kChunkHeaderSize) {
        InfoValue value;
        value.id.assign(data.begin() + pos, data.begin() + pos + kChunkIdSize);
        uint32_t length = ReadUInt31LE(data.data() + pos + kChunkIdSize);
        size_t dataOffset = pos + kChunkHeaderSize;
        // The length counts the terminator: 5 bytes of "Rock" and a zero give a value of 4. Length
        // 1 still lists an empty value; length 0 lists nothing, but the walk goes on.
        if (length > 0) {
            // The last byte is the terminator; values also stop at an earlier zero byte, which
            // writers use to pad a value to an even length.
            size_t available = std::min<size_t>(length - 1, data.size() - dataOffset);
            const uint8_t* begin = data.data() + dataOffset;
            value.offset = dataOffset;
            value.length = size_t(std::find(begin, begin + available, 0) - begin);
            list.values.push_back(std::move(value));
        }
        uint64_t next = NextChunkOffset(dataOffset, length, chunkIdAt);
        // A length that runs past the data has had its value clipped above and ends the walk here.
        if (next >= data.size()) break;
        pos = size_t(next);
    }
    return list;
}

}  // namespace melvane::riff
