#pragma once
// The baseline the MP3 benchmarks measure against: libmpg123 alone, single-threaded.
#include <cstdint>
#include <string>

namespace melvanebench {

// Decodes the whole file to 16-bit, all channels or the left one only (what the fingerprint
// uses); returns a value of the output so that the work cannot be optimised away.
int64_t DecodeWithMpg123(const std::string& file, bool firstChannelOnly);

}  // namespace melvanebench
