#include "tags/mp4_box_format.h"

#include <array>
#include <string_view>

#include "platform/file_helpers.h"

namespace melvane::mp4 {

namespace {

constexpr std::string_view kContainers[] = {"moov", "udta", "meta", "ilst", "trak", "mdia",
                                            "minf", "stbl", "moof", "traf"};

// Chunk offset tables: version and flags (4), entry count (4), the entries.
constexpr std::size_t kTableHeaderSize = 8;
std::size_t EntrySize(std::string_view type) { return type == "stco" ? 4 : type == "co64" ? 8 : 0; }

bool IsContainer(std::string_view type)
{
    for (std::string_view container : kContainers)
        if (type == container)
            return true;
    return false;
}

class BoxWalk {
public:
    explicit BoxWalk(const BytesAt& read) : fRead(read) {}

    // The boxes from begin to end; itemsAreContainers for the children of ilst (their data).
    bool walk(std::uint64_t begin, std::uint64_t end, int depth, bool itemsAreContainers)
    {
        if (depth > kMaxDepth)
            return false;
        std::uint64_t pos = begin;
        while (end - pos >= kBoxHeaderSize) {
            if (++fBoxes > kMaxBoxes)
                return false;
            std::array<std::uint8_t, kLargeBoxHeaderSize> header{};
            const std::size_t got = fRead(pos, header);
            if (got < kBoxHeaderSize)
                return false;
            std::uint64_t size = ReadU32BE(header.data());
            std::size_t headerSize = kBoxHeaderSize;
            if (size == 1) {
                if (got < kLargeBoxHeaderSize)
                    return false;
                size = (std::uint64_t{ReadU32BE(header.data() + 8)} << 32) | ReadU32BE(header.data() + 12);
                headerSize = kLargeBoxHeaderSize;
            } else if (size == 0 && depth == 0) {  // the last box of the file
                size = end - pos;
            }
            if (size < headerSize || size > end - pos)
                return depth == 0 && fMovieSeen;  // what follows the movie box is not read
            const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
            if ((itemsAreContainers || IsContainer(type)) && !walkChildren(type, pos + headerSize, pos + size, depth))
                return false;
            if (EntrySize(type) > 0 && !tableFits(type, pos + headerSize, size - headerSize))
                return false;
            fMovieSeen = fMovieSeen || (depth == 0 && type == "moov");
            pos += size;
        }
        return true;
    }

private:
    // TagLib moves every offset of the table when a save changes the movie box's size; the
    // count it goes by must not claim more entries than the table holds.
    bool tableFits(std::string_view type, std::uint64_t body, std::uint64_t bodySize)
    {
        std::array<std::uint8_t, kTableHeaderSize> head{};
        if (bodySize < kTableHeaderSize || fRead(body, head) < head.size())
            return false;
        const std::uint64_t entries = ReadU32BE(head.data() + 4);
        return entries <= (bodySize - kTableHeaderSize) / EntrySize(type);
    }

    bool walkChildren(std::string_view type, std::uint64_t begin, std::uint64_t end, int depth)
    {
        const bool items = type == "ilst";
        if (type != "meta")
            return walk(begin, end, depth + 1, items);
        // With the version and flags of an ISO meta box, or without, as QuickTime writes it. The
        // boxes of a failed first try stay counted: nested meta boxes that read both ways would
        // otherwise multiply the work beyond the limit on boxes.
        if (end - begin >= kFullBoxExtra && walk(begin + kFullBoxExtra, end, depth + 1, false))
            return true;
        return walk(begin, end, depth + 1, false);
    }

    const BytesAt& fRead;
    std::size_t fBoxes = 0;
    bool fMovieSeen = false;
};

}  // namespace

bool BoxesConsistent(std::uint64_t fileSize, const BytesAt& read)
{
    return BoxWalk(read).walk(0, fileSize, 0, false);
}

}  // namespace melvane::mp4
