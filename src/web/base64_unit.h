#pragma once
// Base64 of RFC 2045: the standard alphabet with "=" padding, written in lines of at most 76
// characters separated by CR LF (no line end after the last line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace melvane {

inline constexpr std::size_t kBase64LineLength = 76;

// Encodes `size` bytes; lines of kBase64LineLength characters joined by CR LF.
std::string EncodeBase64(const void* data, std::size_t size);
std::string EncodeBase64(std::string_view bytes);

// Decodes text written by EncodeBase64 or any other RFC 2045 encoder. Line breaks, blanks and
// tabs between the characters are skipped. Fails (false, `out` emptied) on any other character
// outside the alphabet, on a group cut short, and on data after the padding.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace melvane
