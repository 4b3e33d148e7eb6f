/*
 * Turns the heap's figures into a fixed-layout text: datenladen takes a fresh reading on each call
 * and MemoryInfoText lays it out, with block counts as plain numbers and byte sizes through
 * FormatMemoryNumber so that their digits line up.
 */
#include "server/meminfo_unit.h"

namespace melvane {

std::string FormatMemoryNumber(std::uint64_t value) {
    std::string digits = std::to_string(value);
    if (digits.size() < kMemoryDigitField) digits.insert(0, kMemoryDigitField - digits.size(), ' ');
    // After the padding there are at least 15 characters, so this cannot go below zero. 1234567
    // gets eight blanks in front, head is 0 and the groups give "   .   .  1.234.567". A 20-digit
    // value has head 5, and those five digits stand directly before the first group.
    const std::size_t head = digits.size() - kMemoryDigitField;
    std::string text = digits.substr(0, head);
    for (std::size_t group = 0; group < kMemoryDigitField / 3; ++group) {
        if (group > 0) text += '.';
        text += digits.substr(head + group * 3, 3);
    }
    return text;
}

std::string MemoryInfoText(const MemoryStats& stats) {
    const auto plain = [](std::size_t value) { return std::to_string(value); };
    const auto sized = [](std::size_t value) { return FormatMemoryNumber(value); };
    return "ReservedSmallBlockCount:         " + plain(stats.smallBlockCount) + "\n" +
           "ReservedSmallBlockAddressSpace:  " + sized(stats.smallReservedBytes) + "\n" +
           "\n" +
           "AllocatedMediumBlockCount:       " + plain(stats.mediumBlockCount) + "\n" +
           "TotalAllocatedMediumBlockSize:   " + sized(stats.mediumAllocatedBytes) + "\n" +
           "ReservedMediumBlockAddressSpace: " + sized(stats.mediumReservedBytes) + "\n" +
           "\n" +
           "AllocatedLargeBlockCount:        " + plain(stats.largeBlockCount) + "\n" +
           "TotalAllocatedLargeBlockSize:    " + sized(stats.largeAllocatedBytes) + "\n" +
           "ReservedLargeBlockAddressSpace:  " + sized(stats.largeReservedBytes);
}

std::string datenladen() { return MemoryInfoText(ReadMemoryStats()); }

}  // namespace melvane
