#pragma once
// One cache file on its way from the service into the cache folder. The body goes into
// "<name>.part" beside it and gets the file's name only once it is complete: written, synced,
// and of the size the service listed. A download cut off by a vanished service, a full disk or
// the program's end therefore never leaves part of a file under a cache file's name; the
// ".part" file itself is removed on every failure, and one left by a killed process matches no
// entry of the list and goes with the next pruning.
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace melvane {

inline constexpr const char* kPartialDownloadSuffix = ".part";

// Texts of a failed download; the first %s is the file's name.
inline constexpr const char* kCacheFileCreateFailed = "Die Cache Datei %s konnte nicht angelegt werden: %s";
inline constexpr const char* kCacheFileWriteFailed = "Die Cache Datei %s konnte nicht gespeichert werden: %s";
inline constexpr const char* kCacheFileTransferFailed = "Die Cache Datei %s konnte nicht heruntergeladen werden: %s";
// Name, bytes received, bytes listed.
inline constexpr const char* kCacheFileIncomplete =
    "Die Cache Datei %s ist unvollständig: %lld von %lld Bytes erhalten";

// Why writing failed, for the user: the full disk and the size limits in words of their own.
std::string WriteFailureReason(int error);

// A stream buffer that writes to a file descriptor it owns and keeps the error of the first
// write that failed.
class TFileWriteBuffer : public std::streambuf {
public:
    TFileWriteBuffer() = default;
    TFileWriteBuffer(const TFileWriteBuffer&) = delete;
    TFileWriteBuffer& operator=(const TFileWriteBuffer&) = delete;

    // Creates (or empties) `path` for writing; false with Error() set.
    bool Open(const std::string& path);
    // Writes what is buffered, syncs it to the disk and closes; false with Error() set.
    bool Close();
    // Closes without writing what is buffered (the file is given up).
    void Abandon();
    // The errno of the first failure, 0 while there was none.
    int Error() const { return fError; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    bool WriteOut(const char* data, std::size_t size);
    bool Flush();

    UniqueFd fFd;
    int fError = 0;
    std::vector<char> fBuffer;
};

class TCacheFileDownload {
public:
    // `localFile`: the cache file's final path; the body is written beside it first.
    explicit TCacheFileDownload(std::string localFile);
    // Removes the partial file unless Commit succeeded.
    ~TCacheFileDownload();
    TCacheFileDownload(const TCacheFileDownload&) = delete;
    TCacheFileDownload& operator=(const TCacheFileDownload&) = delete;

    // Creates the partial file; false with ErrorText().
    bool Open();
    // The stream the body is written into.
    std::ostream& Stream() { return fStream; }
    // A write into the stream failed (the transfer then fails too); ErrorText() says why.
    bool WriteFailed() const { return fBuffer.Error() != 0; }
    // Completes the file: closes and syncs it, checks it has `expectedSize` bytes (a size below 0
    // is not checked) and renames it to its final name. False with ErrorText() and nothing left.
    bool Commit(int64_t expectedSize);
    // Gives up: the partial file goes.
    void Discard();

    // The text for the user after a failure; a write error wins over `transferError`.
    std::string ErrorText(const std::string& transferError = std::string()) const;
    const std::string& PartialFile() const { return fPartialFile; }

private:
    std::string fLocalFile;
    std::string fPartialFile;
    std::string fName;
    TFileWriteBuffer fBuffer;
    std::ostream fStream{&fBuffer};
    std::string fError;
    bool fCommitted = false;
};

}  // namespace melvane
