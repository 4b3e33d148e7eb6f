#pragma once
// The readable form of the first bytes of a response body that goes into error texts.
// Windows-1252 to UTF-8 (Cp1252ToUtf8) lives in platform/text_codec.h.
#include <string>
#include <string_view>

namespace melvane {

// The bytes as UTF-8 text: valid UTF-8 is kept; any other byte is read as windows-1252. With
// `cut` (the bytes are the start of a longer text) a character cut off at the end is dropped.
std::string BytesToText(std::string_view bytes, bool cut);

// The bytes as text that an XML 1.0 document can carry: read as BytesToText does, then without
// the control characters other than tab, line feed and carriage return (DEL included), U+FFFE
// and U+FFFF. Whatever a service or a file holds, the result is valid UTF-8. The service stores
// metadata this way and the local server sends its replies this way.
std::string XmlSafeText(std::string_view bytes);

}  // namespace melvane
