/*
 * Provides the groundwork for tag handling: a zeroed work buffer, a file stream that keeps its own
 * position, and a handler with load state, file copying and covers. BeginLoad clears the state of
 * the previous load; MarkNotReadWhole then records why a tag was read only in part, and
 * CheckReadWhole throws if such a reason is set. FIO_copyfiledata copies through copyChunk in
 * portions of the work buffer's size and moves the positions of both streams. Failed file calls
 * are reported as Exception.
 */
#include "tags/tag_advanced_datahandler_unit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "tags/tag_file_replacement.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

std::string systemErrorText(int error) { return std::strerror(error); }

// Copies count bytes from the position of `from` to the position of `to`: inside the kernel when
// the file systems allow it, through the buffer otherwise.
void copyChunk(TTagFileStream& from, TTagFileStream& to, std::uint8_t* buffer, std::size_t count)
{
    // Shared by both loops: when the kernel copy gives up midway, the buffered loop goes on from
    // the bytes already copied. The buffer must hold at least count bytes.
    std::size_t done = 0;
    while (done < count) {
        loff_t in = from.position();
        loff_t out = to.position();
        // The offsets are passed by pointer, so the kernel advances in and out and leaves the
        // descriptors' own offsets alone. The streams are then moved to match, since a call may
        // copy less than asked.
        const ssize_t n = ::copy_file_range(from.handle(), &in, to.handle(), &out, count - done, 0);
        if (n > 0) {
            from.seek(in);
            to.seek(out);
            done += static_cast<std::size_t>(n);
            continue;
        }
        // Zero means the source ended before count bytes were copied; going on would loop without
        // end.
        if (n == 0)
            throw Exception("Stream read error");
        if (errno == EINTR)
            continue;
        // These errors mean that this kind of copy is not possible for the two files, not that
        // data were lost, so the buffered loop takes over. Others, such as a full disk, end the
        // copy.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EBADF || errno == ETXTBSY || errno == EPERM)
            break;
        throw Exception("Stream write error: " + systemErrorText(errno));
    }
    while (done < count) {
        const std::size_t part = count - done;
        from.readBuffer(buffer, part);
        to.writeBuffer(buffer, part);
        done += part;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TWorkBuffer

TWorkBuffer::TWorkBuffer(std::size_t size) : fSize(size)
{
    // Anonymous mappings start as zeros, and the fallback array is value-initialised, so the
    // buffer begins zeroed either way. fMapped records which release the destructor has to use.
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) {
        fData = static_cast<std::uint8_t*>(block);
        fMapped = true;
    } else {
        fData = new std::uint8_t[size]();
    }
}

TWorkBuffer::~TWorkBuffer()
{
    if (fMapped)
        ::munmap(fData, fSize);
    else
        delete[] fData;
}

void TWorkBuffer::zeroFill()
{
    // Only the pages that were used need work: resident pages are cleared in place (cheaper than
    // giving them back, which costs a TLB flush on every processor), the others are given back,
    // which also drops any that were swapped out; a private anonymous mapping reads as zeros
    // wherever it has no page.
    if (fMapped) {
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        // Rounded up, as mincore writes one byte per page: 10000 bytes with pages of 4096 need 3
        // entries.
        const std::size_t pages = (fSize + pageSize - 1) / pageSize;
        fResident.resize(pages);
        if (pageSize > 0 && ::mincore(fData, fSize, fResident.data()) == 0) {
            std::size_t run = 0;
            while (run < pages) {
                // Only the lowest bit of an entry tells whether the page is resident; the other
                // bits are masked out.
                const bool resident = (fResident[run] & 1) != 0;
                std::size_t end = run + 1;
                // Neighbouring pages in the same state are joined, so a run costs one memset or
                // one madvise.
                while (end < pages && ((fResident[end] & 1) != 0) == resident)
                    ++end;
                std::uint8_t* start = fData + run * pageSize;
                // The last run is cut at the buffer's end: for 10000 bytes and a run of page 2
                // alone, 10000 - 8192 = 1808.
                const std::size_t length = std::min(end * pageSize, fSize) - run * pageSize;
                if (resident)
                    std::memset(start, 0, length);
                else if (::madvise(start, length, MADV_DONTNEED) != 0)
                    std::memset(start, 0, length);
                run = end;
            }
            return;
        }
        // Reached when mincore fails: all pages are given back at once, and if that fails too the
        // whole buffer is cleared by hand.
        if (::madvise(fData, fSize, MADV_DONTNEED) == 0)
            return;
    }
    std::memset(fData, 0, fSize);
}

// ---------------------------------------------------------------------------------------------
// TTagFileStream

TTagFileStream TTagFileStream::openRead(const std::string& fileName)
{
    // O_CLOEXEC keeps the descriptor from being inherited by programs started while the file is
    // open.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Exception("Cannot open file \"" + fileName + "\". " + systemErrorText(errno));
    return TTagFileStream(fd, fileName);
}

TTagFileStream TTagFileStream::openReadWrite(const std::string& fileName)
{
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw Exception("Cannot open file \"" + fileName + "\". " + systemErrorText(errno));
    return TTagFileStream(fd, fileName);
}

TTagFileStream TTagFileStream::create(const std::string& fileName)
{
    // An existing file of this name is emptied. The stream can also be read, and the mode 0666 is
    // narrowed by the process's umask.
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw Exception("Cannot create file \"" + fileName + "\". " + systemErrorText(errno));
    return TTagFileStream(fd, fileName);
}

TTagFileStream::TTagFileStream(TTagFileStream&& other) noexcept
    : fFd(other.fFd), fPosition(other.fPosition), fFileName(std::move(other.fFileName))
{
    // The descriptor has one owner; without this both destructors would close the same number.
    other.fFd = -1;
}

TTagFileStream& TTagFileStream::operator=(TTagFileStream&& other) noexcept
{
    // Assigning a stream to itself must not close the descriptor it is about to keep.
    if (this != &other) {
        if (fFd >= 0)
            ::close(fFd);
        fFd = other.fFd;
        fPosition = other.fPosition;
        fFileName = std::move(other.fFileName);
        other.fFd = -1;
    }
    return *this;
}

TTagFileStream::~TTagFileStream()
{
    // Errors from this close are dropped, since a destructor should not throw; call close() first
    // where a failure has to be noticed.
    if (fFd >= 0)
        ::close(fFd);
}

std::int64_t TTagFileStream::size() const
{
    struct stat st {};
    if (fFd < 0 || ::fstat(fFd, &st) != 0)
        throw Exception("Stream size error " + fFileName);
    return st.st_size;
}

void TTagFileStream::seek(std::int64_t position)
{
    // Only the stored position changes, and pread and pwrite use it later. A position past the end
    // is accepted: reads there return 0 and a write extends the file.
    if (position < 0)
        throw Exception("Stream seek error");
    fPosition = position;
}

// Returns less than count only at the end of the file; interrupted and partial reads are
// continued, and other errors throw.
std::size_t TTagFileStream::read(void* target, std::size_t count)
{
    auto* out = static_cast<std::uint8_t*>(target);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fFd, out + done, count - done, fPosition);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception("Stream read error: " + systemErrorText(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
        fPosition += n;
    }
    return done;
}

void TTagFileStream::readBuffer(void* target, std::size_t count)
{
    // On a short read the position has already moved past the bytes that were read.
    if (read(target, count) != count)
        throw Exception("Stream read error");
}

void TTagFileStream::writeBuffer(const void* source, std::size_t count)
{
    const auto* in = static_cast<const std::uint8_t*>(source);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fFd, in + done, count - done, fPosition);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception("Stream write error: " + systemErrorText(errno));
        }
        // Without this a write that makes no progress would repeat for ever.
        if (n == 0)
            throw Exception("Stream write error");
        done += static_cast<std::size_t>(n);
        fPosition += n;
    }
}

void TTagFileStream::flushToDisk()
{
    // Written data may still sit in the system's cache until fsync returns.
    if (::fsync(fFd) != 0)
        throw Exception("Stream flush error: " + systemErrorText(errno));
}

void TTagFileStream::close()
{
    if (fFd < 0)
        return;
    const int fd = fFd;
    // Cleared before the call, so neither a second close() nor the destructor touches the number
    // again, even when the close fails. On Linux the descriptor is released also after EINTR, so
    // that error is ignored and not retried.
    fFd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throw Exception("Stream close error: " + systemErrorText(errno));
}

// ---------------------------------------------------------------------------------------------
// TAdvancedDatahandler

void TrimFieldTexts(RAdvancedTags& tags)
{
    // The list holds pointers, so the texts are changed in place; a field that is not in the list
    // keeps its spaces.
    for (std::string* text : {&tags.Track, &tags.Title, &tags.Artist, &tags.Album, &tags.Year,
                              &tags.genre, &tags.comment, &tags.orgartist, &tags.composer,
                              &tags.url, &tags.copyright, &tags.encoder, &tags.bpm})
        *text = Trim(*text);
}

TAdvancedDatahandler::TAdvancedDatahandler() = default;

void TAdvancedDatahandler::BeginLoad(RTagtyp tagtyp_)
{
    // Must run before a load marks anything: MarkNotReadWhole keeps the first reason it finds, so
    // one left from an earlier file would hide the new one and block saving.
    fError.clear();
    ftagtyp = tagtyp_;
    ftagvers = 0;
    ftagsize = 0;
    ftagpresent = false;
    fIncomplete.clear();
}

void TAdvancedDatahandler::MarkNotReadWhole(const std::string& why)
{
    // The first reason stays. An error text that is already set stays too, so fError and
    // fIncomplete can differ.
    if (!fIncomplete.empty())
        return;
    fIncomplete = why;
    if (fError.empty())
        fError = why;
}

void TAdvancedDatahandler::CheckReadWhole() const
{
    // Meant to be called before writing, as it changes nothing and only throws.
    if (!fIncomplete.empty())
        throw Exception("the tag was not read whole (" + fIncomplete +
                        "): saving it would lose what was not read");
}

std::string TAdvancedDatahandler::FIO_createtmpfilename(const std::string& filenamesource) const
{
    return TemporaryFileName(filenamesource);
}

TTagFileStream TAdvancedDatahandler::FIO_createtmpfilestream(const std::string& filenametmp) const
{
    TTagFileStream stream = TTagFileStream::create(filenametmp);
    stream.seekEnd();
    return stream;
}

bool TAdvancedDatahandler::FIO_copyfiledata(TTagFileStream& FileR, TTagFileStream& FileW,
                                            const std::string& inf,
                                            const PcbTagUserProcess& userprocesspointer,
                                            std::int64_t offsetR, std::int64_t lenR)
{
    // Reported once with a total of 0, before the size is known.
    ReportTagProgress(userprocesspointer, 0, 0, inf);
    FileR.seek(offsetR);
    std::int64_t total = 0;
    std::int64_t remaining = 0;
    // A length of 0 or less means everything from offsetR to the end. The total is then the whole
    // file size, so progress starts at offsetR: with 1000 bytes and offset 200, the first report
    // is 200 of 1000.
    if (lenR <= 0) {
        total = FileR.size();
        remaining = total - offsetR;
    } else {
        total = remaining = lenR;
    }
    auto* buffer = const_cast<TWorkBuffer&>(bufRW).data();
    const auto chunk = static_cast<std::int64_t>(bufRW.size());
    do {
        ReportTagProgress(userprocesspointer, total, total - remaining, inf);
        // An offset past the end makes remaining negative; it becomes 0 here and the loop ends
        // with nothing copied.
        const std::int64_t n = std::clamp<std::int64_t>(remaining, 0, chunk);
        if (n > 0)
            copyChunk(FileR, FileW, buffer, static_cast<std::size_t>(n));
        remaining -= n;
        if (n == 0)
            break;
    } while (remaining > 0);
    return true;
}

bool TAdvancedDatahandler::FIO_movefile(const std::string& filenamesource,
                                        const std::string& filenamedest) const
{
    if (filenamesource.empty() || filenamedest.empty())
        throw Exception("Fehler beim Copy/Move");
    if (!PathExists(filenamesource))
        throw Exception("Datei existiert nicht");
    // The source file is handed to the replacement object as it is, and commit() is what puts it
    // in the place of the destination.
    TTagFileReplacement::adoptNamed(filenamesource, filenamedest).commit();
    return true;
}

void TAdvancedDatahandler::ClearCovers()
{
    for (auto& cover : fCovers) {
        cover.CoverType = 255;
        cover.CoverTypeText.clear();
        cover.CoverMime.clear();
        // Drops this entry's share of the bytes; they are freed once no other holder is left.
        cover.CoverStream.reset();
    }
    fCovers.clear();
}

std::unique_ptr<TCoverPicture> TAdvancedDatahandler::GetNewCoverInstance(
    std::int32_t iCoverIndex) const
{
    // The sign is tested first, because a negative index cast to size_t would become a huge
    // number.
    if (iCoverIndex < 0 || static_cast<std::size_t>(iCoverIndex) >= fCovers.size())
        return nullptr;
    const RCover& cover = fCovers[static_cast<std::size_t>(iCoverIndex)];
    if (!cover.CoverStream || cover.CoverStream->empty())
        return nullptr;
    const std::span<const std::uint8_t> bytes(cover.CoverStream->data(),
                                              cover.CoverStream->size());
    // Lower-cased because the comparisons below are exact, so "Image/JPEG" is recognised as well.
    const std::string mime = LowerCase(cover.CoverMime);
    std::unique_ptr<TCoverPicture> picture;
    if (mime == "image/bmp" || mime == "image/x-bmp" || mime == "image/x-ms-bmp")
        picture = DecodeBitmapPicture(bytes);
    if (!picture && (mime == "image/jpeg" || mime == "image/jpg"))
        picture = DecodeJpegPicture(bytes);
    if (!picture && mime == "image/png")
        picture = DecodePngPicture(bytes);
    // Also reached when the named format does not match the data: a JPEG labelled image/png fails
    // the PNG signature test and is then probed, which gives it the kind Other.
    if (!picture)
        picture = DecodeAnyPicture(bytes);
    return picture;
}

bool TAdvancedDatahandler::SetCoverFromFile(const std::string& CoverFile, std::uint8_t CoverType)
{
    const auto dot = CoverFile.find_last_of('.');
    const auto slash = CoverFile.find_last_of('/');
    std::string extension;
    // The dot must come after the last slash, so "/a.b/cover" has no extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        extension = LowerCase(CoverFile.substr(dot));
    // Stays empty for other extensions; GetNewCoverInstance then goes straight to the general
    // probe.
    std::string mime;
    if (extension == ".bmp")
        mime = "image/bmp";
    else if (extension == ".jpg" || extension == ".jpeg")
        mime = "image/jpeg";
    else if (extension == ".png")
        mime = "image/png";

    RCover cover;
    cover.CoverType = CoverType;
    cover.CoverTypeText = CoverTypeName(CoverType);
    cover.CoverStream = std::make_shared<TBytes>();
    fCovers.push_back(cover);
    // The reference is valid as long as nothing else is added to fCovers, since growth may move
    // the entries.
    RCover& added = fCovers.back();

    std::ifstream in(CoverFile, std::ios::binary);
    if (!in)
        throw Exception("Cannot open file \"" + CoverFile + "\". " + systemErrorText(errno));
    TBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Exception("Stream read error " + CoverFile);
    *added.CoverStream = std::move(bytes);
    added.CoverMime = mime;
    return true;
}

}  // namespace melvane
