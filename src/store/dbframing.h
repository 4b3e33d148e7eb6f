#pragma once
// The walk over one record of a store file in a chunk of its bytes, in one pass: the fields
// (ended by 0x05) up to the record's end (the 0x02 that starts the next one). Only the bytes
// below 6 are looked at one by one; the others are passed 16 or 64 at a time.
#include <cstddef>
#include <string_view>
#include <vector>

namespace melvane {

// The unit that begins at chunk[from]: its fields go to `fields` (the bytes before each 0x05;
// bytes after the last 0x05 belong to no field) and the position of the 0x02 that ends it is
// returned. kDbNoUnitEnd when the chunk ends first or a 0x00 comes before the end: such a unit
// is not walked here (`fields` then holds what was found so far).
inline constexpr std::size_t kDbNoUnitEnd = static_cast<std::size_t>(-1);
std::size_t WalkStoreUnit(const char* chunk, std::size_t size, std::size_t from,
                          std::vector<std::string_view>& fields);

}  // namespace melvane
