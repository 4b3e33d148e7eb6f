#pragma once
// Random access to the bytes the header readers look at: a file, memory or an open stream.
// Reads never fail loudly: they return how many bytes they got, so every reader decides what a
// short read means.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>

namespace melvane {

class TMediaSource {
public:
    virtual ~TMediaSource() = default;
    virtual std::int64_t size() const = 0;
    // Up to count bytes at offset into target; fewer at the end of the data or on a read error.
    virtual std::size_t readAt(std::int64_t offset, std::uint8_t* target, std::size_t count) = 0;

    // True when exactly count bytes at offset were read.
    bool readExact(std::int64_t offset, std::uint8_t* target, std::size_t count)
    {
        return offset >= 0 && readAt(offset, target, count) == count;
    }
};

// A regular file opened for reading, shared with other readers and writers; none when the name
// is not a readable regular file.
std::unique_ptr<TMediaSource> OpenMediaFile(const std::string& fileName);

class TMemoryMediaSource : public TMediaSource {
public:
    explicit TMemoryMediaSource(std::span<const std::uint8_t> data) : fData(data) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(fData.size()); }
    std::size_t readAt(std::int64_t offset, std::uint8_t* target, std::size_t count) override;

private:
    std::span<const std::uint8_t> fData;
};

// An open stream from its position at construction on; offset 0 is that position.
class TStreamMediaSource : public TMediaSource {
public:
    explicit TStreamMediaSource(std::istream& stream);
    std::int64_t size() const override { return fSize; }
    std::size_t readAt(std::int64_t offset, std::uint8_t* target, std::size_t count) override;

private:
    std::istream& fStream;
    std::int64_t fBase = 0;
    std::int64_t fSize = 0;
};

}  // namespace melvane
