#pragma once
// Byte layout of RIFF/WAVE files and their LIST/INFO chunk. Pure functions over a byte source;
// the field mapping lives in tag_advanced_wav_unit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace melvane::riff {

// File header: "RIFF" | 32-bit length | "WAVE"; then chunks of a 4-character ID, a 32-bit
// little-endian length (top bit dropped) and the data, each odd-length chunk followed by a
// pad byte.
inline constexpr size_t kFileHeaderSize = 12;
inline constexpr size_t kChunkHeaderSize = 8;
inline constexpr size_t kChunkIdSize = 4;
inline constexpr size_t kListTypeSize = 4;

// Reads up to n bytes at an offset into out; returns how many it read.
using ByteReader = std::function<size_t(uint64_t offset, uint8_t* out, size_t n)>;

struct Chunk {
    uint64_t offset = 0;  // of the chunk header
    std::string id;
    uint32_t length = 0;
};

enum class ListSearchResult { NotRiffWave, ListFound, NoList, BadLength };

struct ListSearch {
    ListSearchResult result = ListSearchResult::NotRiffWave;
    Chunk chunk;  // the list chunk, or the chunk with the bad length
};

// Walks the chunks of a RIFF/WAVE file from offset 12 to its first chunk whose trimmed,
// lower-cased ID is "list". A chunk length below 1 ends the walk with BadLength.
ListSearch FindFirstList(uint64_t fileSize, const ByteReader& read);

// "framelen<length> at frame <offset>/<ID>", the text of a BadLength result.
std::string BadLengthText(const Chunk& chunk);

struct InfoValue {
    std::string id;
    size_t offset = 0;  // value bytes within the list data, up to the first zero byte
    size_t length = 0;
};

struct InfoList {
    bool isInfo = false;  // the list data begin with "INFO"
    std::vector<InfoValue> values;  // sub-chunks with data, in file order
};

// The sub-chunks of a list chunk's data (from its list type on).
InfoList ReadInfoList(std::span<const uint8_t> listData);

// Four printable ASCII bytes beginning with a letter or digit: what a chunk ID looks like.
bool IsPlausibleChunkId(std::span<const uint8_t> bytes);

}  // namespace melvane::riff
