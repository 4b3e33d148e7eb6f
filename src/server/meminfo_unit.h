#pragma once
// The text of the memory information window ("dyn. memory info"): the C heap's state in three
// block classes, sizes in 19-character fields, refreshed by the window every 5000 ms.
#include <cstdint>
#include <string>

#include "platform/memory_stats.h"

namespace melvane {

// Width of a formatted size: 15 digits right-aligned in blanks, in five groups of three joined
// by ".", so 19 characters (the dots stand between blank groups too). A number of more than 15
// digits keeps its leading digits in front of the first group.
inline constexpr std::size_t kMemoryDigitField = 15;
inline constexpr std::size_t kMemoryNumberWidth = 19;

std::string FormatMemoryNumber(std::uint64_t value);

// The ten lines of the window, joined by line feeds (no line feed after the last).
std::string MemoryInfoText(const MemoryStats& stats);

// The window's refresh: the text for the heap's state now.
std::string datenladen();

}  // namespace melvane
