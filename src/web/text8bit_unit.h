#pragma once
// The readable form of the first bytes of a response body that goes into error texts.
// Windows-1252 to UTF-8 (Cp1252ToUtf8) lives in platform/text_codec.h.
#include <string>
#include <string_view>

namespace melvane {

// The bytes as UTF-8 text: valid UTF-8 is kept; any other byte is read as windows-1252. With
// `cut` (the bytes are the start of a longer text) a character cut off at the end is dropped.
std::string BytesToText(std::string_view bytes, bool cut);

}  // namespace melvane
