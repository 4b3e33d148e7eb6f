/*
 * Downloads into a partial file beside the target and gives it the final name only once it is
 * complete. The stream buffer collects small writes, sends large ones directly to the descriptor
 * and remembers the first error it meets. The download object opens that buffer, and after the
 * transfer Commit closes it, checks the size and renames; every failure there removes the partial
 * file. Call Open first and Commit last, since destruction without a successful Commit discards
 * the data.
 */
#include "web/cachefile_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_helpers.h"

namespace melvane {

namespace {

// Writes go to the disk in pieces of this size (the transfer hands over up to 256 KiB at once).
constexpr std::size_t kWriteBufferSize = 256 * 1024;

// `format` must take exactly two strings, the name and then the reason. Longer results are cut at
// 2047 characters.
std::string Format(const char* format, const std::string& name, const std::string& reason) {
    char text[2048];
    std::snprintf(text, sizeof text, format, name.c_str(), reason.c_str());
    return text;
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string WriteFailureReason(int error) {
    switch (error) {
        case ENOSPC: return "Der Datenträger ist voll";
        case EDQUOT: return "Das Speicherkontingent des Benutzers ist erschöpft";
        case EFBIG: return "Die Datei wird größer, als das System erlaubt";
        default: return std::strerror(error);
    }
}

// --- TFileWriteBuffer --------------------------------------------------------------------

bool TFileWriteBuffer::Open(const std::string& path) {
    // O_TRUNC makes a partial file left by an earlier run start again from zero.
    fFd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fFd) {
        fError = errno;
        return false;
    }
    fBuffer.resize(kWriteBufferSize);
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
    return true;
}

bool TFileWriteBuffer::WriteOut(const char* data, std::size_t size) {
    // The first error sticks: later writes are refused, so its errno is still there when the
    // message is built.
    if (fError != 0 || !fFd) return false;
    if (WriteAll(fFd.get(), std::string_view(data, size))) return true;
    fError = errno;
    return false;
}

// The put area is emptied even when the write fails, so those bytes are dropped and not retried.
bool TFileWriteBuffer::Flush() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    const bool ok = WriteOut(pbase(), pending);
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
    return ok;
}

// Called when the put area is full. An end-of-file argument asks only for a flush and must return
// something other than eof to signal success.
TFileWriteBuffer::int_type TFileWriteBuffer::overflow(int_type c) {
    if (!Flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize TFileWriteBuffer::xsputn(const char* data, std::streamsize count) {
    if (fError != 0) return 0;
    const auto size = static_cast<std::size_t>(count);
    // A piece that exactly fills the remaining space is still buffered; the next character then
    // goes through overflow.
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), data, size);
        pbump(static_cast<int>(size));
        return count;
    }
    // A large piece goes straight to the file, after what was buffered before it.
    if (!Flush() || !WriteOut(data, size)) return 0;
    return count;
}

int TFileWriteBuffer::sync() { return Flush() ? 0 : -1; }

// Buffered bytes must reach the file first, or the descriptor's offset would lag behind the
// stream. With 10 bytes written and 5 pending, a query of the current position gives 15 only after
// the flush.
TFileWriteBuffer::pos_type TFileWriteBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                     std::ios_base::openmode) {
    if (!Flush()) return pos_type(off_type(-1));
    const int whence = direction == std::ios_base::beg ? SEEK_SET : direction == std::ios_base::end ? SEEK_END : SEEK_CUR;
    const off_t result = ::lseek(fFd.get(), static_cast<off_t>(offset), whence);
    return pos_type(off_type(result));
}

TFileWriteBuffer::pos_type TFileWriteBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

// The descriptor is closed even if flushing or syncing failed, and the earliest error is the one
// kept. Without an open descriptor the result just tells whether an error was recorded.
bool TFileWriteBuffer::Close() {
    if (!fFd) return fError == 0;
    bool ok = Flush();
    // A full disk may only show when the data reaches it.
    if (ok && ::fsync(fFd.get()) != 0) {
        fError = errno;
        ok = false;
    }
    if (::close(fFd.release()) != 0 && ok) {
        fError = errno;
        ok = false;
    }
    return ok;
}

// Drops pending bytes without writing them. fError is left as it is, so the cause can still be
// reported afterwards.
void TFileWriteBuffer::Abandon() {
    fFd.reset();
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
}

// --- TCacheFileDownload ------------------------------------------------------------------

TCacheFileDownload::TCacheFileDownload(std::string localFile)
    : fLocalFile(std::move(localFile)), fPartialFile(fLocalFile + kPartialDownloadSuffix), fName(NameOf(fLocalFile)) {}

TCacheFileDownload::~TCacheFileDownload() {
    if (!fCommitted) Discard();
}

bool TCacheFileDownload::Open() {
    if (fBuffer.Open(fPartialFile)) return true;
    fError = Format(kCacheFileCreateFailed, fName, std::strerror(fBuffer.Error()));
    return false;
}

// A negative `expectedSize` means the length is unknown and skips the size check. The buffer is
// closed before stat, because bytes still in memory would be missing from the measured size.
bool TCacheFileDownload::Commit(int64_t expectedSize) {
    if (!fBuffer.Close()) {
        fError = Format(kCacheFileWriteFailed, fName, WriteFailureReason(fBuffer.Error()));
        Discard();
        return false;
    }
    struct stat info {};
    if (::stat(fPartialFile.c_str(), &info) != 0) {
        // The text is built before Discard, whose unlink may change errno.
        fError = Format(kCacheFileWriteFailed, fName, std::strerror(errno));
        Discard();
        return false;
    }
    if (expectedSize >= 0 && info.st_size != expectedSize) {
        char text[2048];
        std::snprintf(text, sizeof text, kCacheFileIncomplete, fName.c_str(), static_cast<long long>(info.st_size),
                      static_cast<long long>(expectedSize));
        fError = text;
        Discard();
        return false;
    }
    // The rename replaces an existing target in one step, so other readers find either the old
    // file or the complete new one.
    if (::rename(fPartialFile.c_str(), fLocalFile.c_str()) != 0) {
        fError = Format(kCacheFileWriteFailed, fName, std::strerror(errno));
        Discard();
        return false;
    }
    fCommitted = true;
    return true;
}

// Can run again after a failed Commit, as the destructor does; unlink then finds no file and its
// result is ignored.
void TCacheFileDownload::Discard() {
    fBuffer.Abandon();
    ::unlink(fPartialFile.c_str());
}

// Picks the most specific cause: a message stored by Open or Commit, then a write error, then the
// transfer's own text. A failed write also breaks the transfer, so the disk's reason has to come
// first.
std::string TCacheFileDownload::ErrorText(const std::string& transferError) const {
    if (!fError.empty()) return fError;
    if (WriteFailed()) return Format(kCacheFileWriteFailed, fName, WriteFailureReason(fBuffer.Error()));
    return Format(kCacheFileTransferFailed, fName, transferError);
}

}  // namespace melvane
