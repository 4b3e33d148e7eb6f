#pragma once
// Copying texts and bytes into and out of a work buffer, and the read-only attribute of files.
//
// Writers put their bytes at an in/out position and advance it; readers take a range. Every
// routine keeps inside the buffer it is given: a write that would run past the buffer's end
// writes nothing and returns false; a read range that runs past the end is cut at the end.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tags/byteorder_unit.h"

namespace melvane {

// Writes the text in the ANSI code page at position: count bytes (the converted length when
// count is 0 or less), filler bytes past the text's end, a longer text cut; advances position.
// An empty text writes nothing and returns true. False when the position is negative or the
// bytes do not fit into the buffer (then nothing is written and the position stays).
bool StringToBuf(std::string_view text, std::span<std::uint8_t> buffer, int& position, int count,
                 std::uint8_t filler);
bool StringToBuf(std::string_view text, std::span<std::uint8_t> buffer, std::int64_t& position,
                 std::int64_t count, std::uint8_t filler);
// The same for bytes, without conversion.
bool BytesToBuf(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buffer, int& position,
                int count, std::uint8_t filler);
bool BytesToBuf(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buffer,
                std::int64_t& position, std::int64_t count, std::uint8_t filler);

// BytesToString of length bytes at offset; empty for a negative offset or a length below 1.
std::string BufToString(std::span<const std::uint8_t> buffer, std::int64_t offset,
                        std::int64_t length, int codePage);
// One character per byte, with the byte's value as its code.
std::string BufToLatin1(std::span<const std::uint8_t> buffer, std::int64_t offset,
                        std::int64_t length);
// A copy of length bytes at offset; empty for a negative offset or a length below 1.
TBytes BufToBytes(std::span<const std::uint8_t> buffer, std::int64_t offset, std::int64_t length);

// Gives the owner write permission when the file lacks it; failures are ignored.
void ClearReadOnly(const std::string& fileName);

}  // namespace melvane
