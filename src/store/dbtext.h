#pragma once
// Text rules of the record store on top of the shared codec: the cleaning of values before they
// are stored, the case folding of the case-insensitive search, and the digit test of numbers.
#include <string>
#include <string_view>

#include "store/dbdyngridbase_unit.h"

namespace melvane::dbtext {

// The bytes CleanValue turns into blanks: every code below 9, and the placeholder ESC (27).
inline constexpr unsigned char kFirstKeptControl = 9;
inline bool IsReplacedByte(unsigned char b) {
    return b < kFirstKeptControl || b == static_cast<unsigned char>(kDbPlaceholder);
}

// Every character below code 9 and ESC (27) becomes a blank; invalid UTF-8 becomes U+FFFD, one
// for each byte that does not belong to a valid sequence.
std::string CleanValue(std::string_view utf8);
// Lower case of a UTF-8 text (Latin, Greek and Cyrillic letters).
std::string ToLower(std::string_view utf8);
// True for a non-empty run of decimal digits.
bool IsDigits(std::string_view text);

}  // namespace melvane::dbtext
