/*
 * Gives the header readers positioned reads over a file, a memory span or an open stream, with the
 * size fixed when the source is constructed. OpenMediaFile screens the name and hands the open
 * descriptor to a file source, which reads with pread and so depends on no file position. The
 * stream source instead seeks for each read, so it moves the position of the caller's stream.
 */
#include "mediainfo/mediainfo_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/unique_fd.h"

namespace melvane {

namespace {

class TFileMediaSource : public TMediaSource {
public:
    TFileMediaSource(UniqueFd fd, std::int64_t size) : fFd(std::move(fd)), fSize(size) {}

    std::int64_t size() const override { return fSize; }

    std::size_t readAt(std::int64_t offset, std::uint8_t* target, std::size_t count) override
    {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = pread(fFd.get(), target + done, count - done,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            // A signal can interrupt pread before a byte arrives, so EINTR repeats the same
            // request; zero (end of file) or another error ends the loop with the bytes gathered
            // so far.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    UniqueFd fFd;
    std::int64_t fSize;
};

}  // namespace

std::unique_ptr<TMediaSource> OpenMediaFile(const std::string& fileName)
{
    if (fileName.empty())
        return nullptr;
    // O_NONBLOCK keeps a FIFO of that name from blocking the open; it is refused below.
    UniqueFd fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    return std::make_unique<TFileMediaSource>(std::move(fd), static_cast<std::int64_t>(st.st_size));
}

std::size_t TMemoryMediaSource::readAt(std::int64_t offset, std::uint8_t* target,
                                       std::size_t count)
{
    if (offset < 0 || offset >= size())
        return 0;
    // Caps the copy at the bytes left: offset 90 in 100 bytes of data with count 100 copies 10,
    // which readExact then reports as false.
    const std::size_t n = std::min(count, fData.size() - static_cast<std::size_t>(offset));
    std::memcpy(target, fData.data() + offset, n);
    return n;
}

TStreamMediaSource::TStreamMediaSource(std::istream& stream) : fStream(stream)
{
    const auto start = fStream.tellg();
    // A stream that cannot tell its position keeps size 0, so each later read returns 0 bytes.
    if (start < 0)
        return;
    fStream.seekg(0, std::ios::end);
    const auto end = fStream.tellg();
    fStream.seekg(start);
    if (end < start) {
        fStream.clear();
        return;
    }
    fBase = static_cast<std::int64_t>(start);
    fSize = static_cast<std::int64_t>(end - start);
}

std::size_t TStreamMediaSource::readAt(std::int64_t offset, std::uint8_t* target,
                                       std::size_t count)
{
    if (offset < 0 || offset >= fSize)
        return 0;
    // A fail state left on the stream would make the seek fail too.
    fStream.clear();
    fStream.seekg(fBase + offset);
    if (!fStream)
        return 0;
    const auto n = static_cast<std::streamsize>(
        std::min<std::int64_t>(static_cast<std::int64_t>(count), fSize - offset));
    fStream.read(reinterpret_cast<char*>(target), n);
    const std::streamsize got = fStream.gcount();
    fStream.clear();
    return static_cast<std::size_t>(got);
}

}  // namespace melvane
