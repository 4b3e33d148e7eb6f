/*
 * Converts between raw bytes and integers in the layouts tag formats use, and joins byte arrays.
 * The pointer readers do the arithmetic and trust the caller for the length. The span overloads
 * first pass through one bounds check and then call the pointer form, so both give the same value
 * for the same bytes. Nothing here keeps state, and the order of calls does not matter.
 */
#include "tags/byteorder_unit.h"

#include "platform/exception.h"
#include "platform/file_helpers.h"

namespace melvane {

std::uint32_t ReadUInt31BE(const std::uint8_t* b) { return ReadU32BE(b) & 0x7FFFFFFFu; }

std::array<std::uint8_t, 4> WriteUInt32BE(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::uint16_t ReadUInt16BE(const std::uint8_t* b) { return ReadU16BE(b); }

std::uint32_t ReadSynchsafe(const std::uint8_t* b)
{
    // Bit 7 of each byte is masked off, so a stray top bit cannot spill into its neighbour: 00 00
    // 02 01 gives (2 << 7) | 1 = 257.
    return (std::uint32_t{b[0] & 0x7Fu} << 21) | (std::uint32_t{b[1] & 0x7Fu} << 14) |
           (std::uint32_t{b[2] & 0x7Fu} << 7) | std::uint32_t{b[3] & 0x7Fu};
}

std::array<std::uint8_t, 4> WriteSynchsafe(std::uint32_t value)
{
    // The inverse of ReadSynchsafe: 257 becomes 00 00 02 01.
    return {static_cast<std::uint8_t>((value >> 21) & 0x7F),
            static_cast<std::uint8_t>((value >> 14) & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F), static_cast<std::uint8_t>(value & 0x7F)};
}

std::uint32_t ReadUInt32LE(const std::uint8_t* b) { return ReadU32LE(b); }

std::uint32_t ReadUInt31LE(const std::uint8_t* b) { return ReadU32LE(b) & 0x7FFFFFFFu; }

std::uint16_t ReadUInt16LE(const std::uint8_t* b) { return ReadU16LE(b); }

namespace {

const std::uint8_t* checkedAt(std::span<const std::uint8_t> buffer, std::size_t offset,
                              std::size_t count)
{
    // The offset is tested first because the subtraction is unsigned and would wrap for an offset
    // past the end. An offset equal to the size passes only for a count of 0.
    if (offset > buffer.size() || buffer.size() - offset < count)
        throw Exception("read past the end of the buffer");
    return buffer.data() + offset;
}

}  // namespace

std::uint32_t ReadUInt31BE(std::span<const std::uint8_t> buffer, std::size_t offset)
{
    return ReadUInt31BE(checkedAt(buffer, offset, 4));
}

std::uint16_t ReadUInt16BE(std::span<const std::uint8_t> buffer, std::size_t offset)
{
    return ReadUInt16BE(checkedAt(buffer, offset, 2));
}

std::uint32_t ReadSynchsafe(std::span<const std::uint8_t> buffer, std::size_t offset)
{
    return ReadSynchsafe(checkedAt(buffer, offset, 4));
}

TBytes ConcatBytes(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
{
    TBytes result;
    result.reserve(first.size() + second.size());
    result.insert(result.end(), first.begin(), first.end());
    result.insert(result.end(), second.begin(), second.end());
    return result;
}

TBytes AddByte(std::uint8_t value, std::span<const std::uint8_t> bytes, int mode)
{
    TBytes result;
    // An unknown mode gives an empty result, so the input bytes are not passed through either.
    if (mode != 0 && mode != 1)
        return result;
    result.reserve(bytes.size() + 1);
    if (mode == 0)
        result.push_back(value);
    result.insert(result.end(), bytes.begin(), bytes.end());
    if (mode == 1)
        result.push_back(value);
    return result;
}

}  // namespace melvane
