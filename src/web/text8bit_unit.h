#pragma once
// 8-bit text helpers of the web client: windows-1252 to UTF-8, and the readable form of the first
// bytes of a response body that goes into error texts.
#include <string>
#include <string_view>

namespace melvane {

// Every byte read as windows-1252 (its five unassigned bytes as the same code points) in UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

// The bytes as UTF-8 text: valid UTF-8 is kept; any other byte is read as windows-1252. With
// `cut` (the bytes are the start of a longer text) a character cut off at the end is dropped.
std::string BytesToText(std::string_view bytes, bool cut);

}  // namespace melvane
