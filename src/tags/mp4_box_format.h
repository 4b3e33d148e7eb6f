#pragma once
// The box structure of MP4-family files, checked before TagLib reads or edits one: TagLib trusts
// the sizes it reads, and a box that claims more than its parent holds makes it allocate or copy
// gigabytes for a file of a few hundred bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace melvane::mp4 {

// Box header: size (4, big-endian; 1: a 64-bit size follows the type; 0: the box runs to the end
// of the file, for a top-level box only) | type (4). The size counts the header.
inline constexpr std::size_t kBoxHeaderSize = 8;
inline constexpr std::size_t kLargeBoxHeaderSize = 16;
// A "meta" box has a version and flags (4 bytes) before its children (QuickTime's has not).
inline constexpr std::size_t kFullBoxExtra = 4;
// Limits of the walk: boxes in all, and containers inside each other.
inline constexpr std::size_t kMaxBoxes = 100000;
inline constexpr int kMaxDepth = 12;

// Reads up to out.size() bytes at offset; returns how many it read.
using BytesAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

// True when the top-level boxes follow each other inside the file, the children of the
// containers TagLib reads and edits (moov, udta, meta, ilst and its items, trak, mdia, minf,
// stbl, moof, traf) lie inside their parents, and the chunk offset tables (stco, co64) hold as
// many entries as they count, each within the limits above. Fewer than 8 bytes after the last
// box of a parent count as padding; after the movie box, top-level bytes that are no box (an
// ID3v1 block appended by some tool) end the walk.
bool BoxesConsistent(std::uint64_t fileSize, const BytesAt& read);

}  // namespace melvane::mp4
