#pragma once
// Byte arrays and the integer layouts the tag formats store: big-endian numbers and the
// synchsafe integers of ID3v2 (four bytes of seven bits each).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace melvane {

using TBytes = std::vector<std::uint8_t>;

// Big-endian 32-bit value of four bytes with bit 31 cleared.
std::uint32_t ReadUInt31BE(const std::uint8_t* fourBytes);
// Big-endian 32-bit value, four bytes.
std::array<std::uint8_t, 4> WriteUInt32BE(std::uint32_t value);
// Big-endian 16-bit value of two bytes.
std::uint16_t ReadUInt16BE(const std::uint8_t* twoBytes);
// The low seven bits of each of four bytes, most significant first (a 28-bit value).
std::uint32_t ReadSynchsafe(const std::uint8_t* fourBytes);
// Four bytes of seven bits each, most significant first; bits above 27 are dropped.
std::array<std::uint8_t, 4> WriteSynchsafe(std::uint32_t value);

// Little-endian readers for the RIFF based formats and Vorbis comments.
std::uint32_t ReadUInt32LE(const std::uint8_t* fourBytes);
// Little-endian 32-bit value of four bytes with bit 31 cleared.
std::uint32_t ReadUInt31LE(const std::uint8_t* fourBytes);
std::uint16_t ReadUInt16LE(const std::uint8_t* twoBytes);

// Checked forms: the bytes at offset of a buffer; throw melvane::Exception when the buffer holds
// fewer bytes than the value needs.
std::uint32_t ReadUInt31BE(std::span<const std::uint8_t> buffer, std::size_t offset = 0);
std::uint16_t ReadUInt16BE(std::span<const std::uint8_t> buffer, std::size_t offset = 0);
std::uint32_t ReadSynchsafe(std::span<const std::uint8_t> buffer, std::size_t offset = 0);

// The first array followed by the second.
TBytes ConcatBytes(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
// mode 0: the byte in front of the bytes; mode 1: the byte after them; any other mode: empty.
TBytes AddByte(std::uint8_t value, std::span<const std::uint8_t> bytes, int mode);

}  // namespace melvane
