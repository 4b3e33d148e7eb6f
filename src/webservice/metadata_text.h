#pragma once
// The texts of metadata records as the service stores and answers them.
#include <string>
#include <string_view>

#include "web/webapi_messages.h"

namespace melvane {

// Metadata as it is stored and answered: texts become valid UTF-8 that XML can carry (bytes
// that are not UTF-8 are read as windows-1252, as the clients read such text; control
// characters other than tab, line feed and carriage return, U+FFFE and U+FFFF are dropped),
// negative numbers become 0.
TWebAPI_Tag CleanTag(const TWebAPI_Tag& tag);
std::string CleanText(std::string_view text);

}  // namespace melvane
