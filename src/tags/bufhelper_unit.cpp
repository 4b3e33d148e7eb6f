/*
 * Moves bytes between caller-owned buffers and texts with bounds checks, and makes files writable.
 * The writers all end in writeBytes, reached through writeBytesAt, which adapts the position's
 * type; the readers all cut their request with range before they convert or copy. A writer's
 * position changes only on success, so calls can be chained on one position.
 */
#include "tags/bufhelper_unit.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/text_codec.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

bool writeBytes(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buffer,
                std::int64_t& position, std::int64_t count, std::uint8_t filler)
{
    if (position < 0)
        return false;
    // Comes before the size check, so empty input succeeds even with a positive count: no filler
    // is written and the position stays.
    if (bytes.empty())
        return true;
    const auto available = static_cast<std::int64_t>(bytes.size());
    const std::int64_t total = count > 0 ? count : available;
    const auto size = static_cast<std::int64_t>(buffer.size());
    // Comparing with size - position avoids the overflow that position + total could have with a
    // huge count; the first test keeps the difference from being negative.
    if (position > size || total > size - position)
        return false;
    // With 3 bytes, count 5 and position 2, the bytes go to 2..4, filler to 5..6, and position
    // becomes 7. With count 2 only two bytes are copied and the filler length is 0.
    const std::int64_t copied = std::min(total, available);
    std::copy_n(bytes.begin(), copied, buffer.begin() + position);
    std::fill_n(buffer.begin() + position + copied, total - copied, filler);
    position += total;
    return true;
}

template <typename Position>
bool writeBytesAt(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buffer,
                  Position& position, std::int64_t count, std::uint8_t filler)
{
    // Works on a 64-bit copy, so the caller's variable is untouched when the write is refused.
    std::int64_t wide = position;
    if (!writeBytes(bytes, buffer, wide, count, filler))
        return false;
    position = static_cast<Position>(wide);
    return true;
}

// The part of [offset, offset + length) that lies inside the buffer.
std::span<const std::uint8_t> range(std::span<const std::uint8_t> buffer, std::int64_t offset,
                                    std::int64_t length)
{
    const auto size = static_cast<std::int64_t>(buffer.size());
    if (offset < 0 || length < 1 || offset >= size)
        return {};
    // The length is cut to what remains: offset 8 and length 5 in a 10-byte buffer give 2 bytes.
    // The result is a view into the buffer, not a copy.
    return buffer.subspan(static_cast<std::size_t>(offset),
                          static_cast<std::size_t>(std::min(length, size - offset)));
}

}  // namespace

bool StringToBuf(std::string_view text, std::span<std::uint8_t> buffer, int& position, int count,
                 std::uint8_t filler)
{
    if (position < 0)
        return false;
    return writeBytesAt(StringToBytes(text, CP_ACP, false), buffer, position, count, filler);
}

bool StringToBuf(std::string_view text, std::span<std::uint8_t> buffer, std::int64_t& position,
                 std::int64_t count, std::uint8_t filler)
{
    if (position < 0)
        return false;
    return writeBytesAt(StringToBytes(text, CP_ACP, false), buffer, position, count, filler);
}

bool BytesToBuf(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buffer, int& position,
                int count, std::uint8_t filler)
{
    return writeBytesAt(bytes, buffer, position, count, filler);
}

bool BytesToBuf(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buffer,
                std::int64_t& position, std::int64_t count, std::uint8_t filler)
{
    return writeBytesAt(bytes, buffer, position, count, filler);
}

std::string BufToString(std::span<const std::uint8_t> buffer, std::int64_t offset,
                        std::int64_t length, int codePage)
{
    return BytesToString(range(buffer, offset, length), codePage);
}

std::string BufToLatin1(std::span<const std::uint8_t> buffer, std::int64_t offset,
                        std::int64_t length)
{
    const auto bytes = range(buffer, offset, length);
    // An empty range may have a null data pointer, which string_view accepts together with length
    // 0.
    return Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TBytes BufToBytes(std::span<const std::uint8_t> buffer, std::int64_t offset, std::int64_t length)
{
    const auto bytes = range(buffer, offset, length);
    return TBytes(bytes.begin(), bytes.end());
}

void ClearReadOnly(const std::string& fileName)
{
    struct stat st {};
    if (fileName.empty() || stat(fileName.c_str(), &st) != 0)
        return;
    // The mask drops the file type bits and keeps the permission and special bits, so a regular
    // file's 0100444 becomes 0644.
    if ((st.st_mode & S_IWUSR) == 0)
        chmod(fileName.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace melvane
