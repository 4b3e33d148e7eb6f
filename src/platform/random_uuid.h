#pragma once
#include <string>

namespace melvane {

// A random UUID (version 4, RFC 4122) in lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
// Throws melvane::Exception when the system's random source fails.
std::string NewRandomUUID();

}  // namespace melvane
