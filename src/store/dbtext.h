#pragma once
// Text helpers of the record store: the 8-bit forms of old files, UTF-8 checks, the cleaning of
// values before they are stored, and the case folding of the case-insensitive search.
#include <cstdint>
#include <string>
#include <string_view>

namespace melvane::dbtext {

// Bytes as ISO 8859-1 characters, written as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);
// Bytes in the Windows-1252 code page (text written by older versions), as UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);
// Valid UTF-8 stays as it is; every byte outside a valid sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);
// The low byte of every UTF-16 code unit of a UTF-8 text (one byte per character).
std::string LowBytes(std::string_view utf8);
// Number of UTF-16 code units of a UTF-8 text.
std::size_t Utf16Length(std::string_view utf8);
// Every character below code 9 and ESC (27) becomes a blank; invalid UTF-8 becomes U+FFFD.
std::string CleanValue(std::string_view utf8);
// Lower case of a UTF-8 text (Latin, Greek and Cyrillic letters).
std::string ToLower(std::string_view utf8);
// Trim blanks and control characters at both ends, as the table's texts are trimmed.
std::string Trim(std::string_view text);
std::string UpperAscii(std::string_view text);
// True for a non-empty run of decimal digits.
bool IsDigits(std::string_view text);

}  // namespace melvane::dbtext
