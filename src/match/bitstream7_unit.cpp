#include "match/bitstream7_unit.h"

#include <endian.h>

#include <cstring>
#include <string>

#include "platform/exception.h"

namespace melvane {

namespace {

constexpr uint8_t kValueMask = 0x7F;
// Eight 7-bit values fill exactly seven bytes; whole groups are moved through one 64-bit word.
constexpr std::size_t kGroupValues = 8;
constexpr std::size_t kGroupBytes = 7;

uint64_t LoadGroup(const uint8_t* bytes) {
    uint64_t word = 0;
    for (std::size_t i = 0; i < kGroupBytes; ++i) word |= uint64_t{bytes[i]} << (8 * i);
    return word;
}

}  // namespace

void TBitStream7::Pack(const uint8_t* values, std::size_t count, uint8_t* out) {
    const std::size_t groups = count / kGroupValues;
    for (std::size_t g = 0; g < groups; ++g) {
        uint64_t word = 0;
        for (std::size_t k = 0; k < kGroupValues; ++k)
            word |= uint64_t{static_cast<uint8_t>(values[k] & kValueMask)} << (7 * k);
        for (std::size_t i = 0; i < kGroupBytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
        values += kGroupValues;
        out += kGroupBytes;
    }
    const std::size_t rest = count % kGroupValues;
    if (rest == 0) return;
    uint64_t word = 0;
    for (std::size_t k = 0; k < rest; ++k)
        word |= uint64_t{static_cast<uint8_t>(values[k] & kValueMask)} << (7 * k);
    const std::size_t restBytes = PackedSize(rest);
    for (std::size_t i = 0; i < restBytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

void TBitStream7::Unpack(const uint8_t* packed, std::size_t count, uint8_t* out) {
    const std::size_t groups = count / kGroupValues;
    // While a byte follows the group, its seven bytes are read as one 8-byte word.
    const std::size_t packedSize = PackedSize(count);
    std::size_t g = 0;
    for (; g < groups && g * kGroupBytes + 8 <= packedSize; ++g) {
        uint64_t word;
        std::memcpy(&word, packed, 8);
        // Spread the eight 7-bit fields of the low 56 bits into eight bytes: halves of 28
        // bits into 32-bit lanes, of 14 into 16-bit lanes, of 7 into bytes.
        uint64_t x = le64toh(word);
        x = (x & 0x000000000FFFFFFFull) | ((x & 0x00FFFFFFF0000000ull) << 4);
        x = (x & 0x00003FFF00003FFFull) | ((x & 0x0FFFC0000FFFC000ull) << 2);
        x = (x & 0x007F007F007F007Full) | ((x & 0x3F803F803F803F80ull) << 1);
        x = htole64(x);
        std::memcpy(out, &x, 8);
        packed += kGroupBytes;
        out += kGroupValues;
    }
    for (; g < groups; ++g) {
        const uint64_t word = LoadGroup(packed);
        for (std::size_t k = 0; k < kGroupValues; ++k)
            out[k] = static_cast<uint8_t>((word >> (7 * k)) & kValueMask);
        packed += kGroupBytes;
        out += kGroupValues;
    }
    const std::size_t rest = count % kGroupValues;
    if (rest == 0) return;
    uint64_t word = 0;
    const std::size_t restBytes = PackedSize(rest);
    for (std::size_t i = 0; i < restBytes; ++i) word |= uint64_t{packed[i]} << (8 * i);
    for (std::size_t k = 0; k < rest; ++k)
        out[k] = static_cast<uint8_t>((word >> (7 * k)) & kValueMask);
}

std::vector<uint8_t> TBitStream7::Encode(const uint8_t* values, std::size_t count) {
    if (count > kMaxValues)
        throw Exception("TBitStream7 Encode() max " + std::to_string(kMaxValues));
    std::vector<uint8_t> block(DataOffset() + PackedSize(count));
    block[0] = static_cast<uint8_t>(count & 0xFF);
    block[1] = static_cast<uint8_t>(count >> 8);
    Pack(values, count, block.data() + DataOffset());
    return block;
}

std::vector<uint8_t> TBitStream7::Encode(const std::vector<uint8_t>& values) {
    return Encode(values.data(), values.size());
}

int32_t TBitStream7::BlockValueCount(const uint8_t* block, std::size_t size) {
    if (size < DataOffset()) return -1;
    const std::size_t count = std::size_t{block[0]} | (std::size_t{block[1]} << 8);
    if (size - DataOffset() < PackedSize(count)) return -1;
    return static_cast<int32_t>(count);
}

std::vector<uint8_t> TBitStream7::Decode(const uint8_t* block, std::size_t size) {
    const int32_t count = BlockValueCount(block, size);
    if (count < 0) throw Exception("TBitStream7 Decode() block too short");
    std::vector<uint8_t> values(static_cast<std::size_t>(count));
    Unpack(block + DataOffset(), values.size(), values.data());
    return values;
}

std::vector<uint8_t> TBitStream7::Decode(const std::vector<uint8_t>& block) {
    return Decode(block.data(), block.size());
}

}  // namespace melvane
