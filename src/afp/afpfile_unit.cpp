/*
 * Opens a regular file read-only, notes its size once and reads it strictly forward, turning
 * failures into exceptions.
 */
#include "afp/afpfile_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exception.h"

namespace melvane {

TAfpInputFile::TAfpInputFile(const std::string& filename) {
    fFd.reset(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fFd && (::fstat(fFd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        // Saved before reset(), since closing may overwrite errno; a directory opens read-only
        // without error, so its code is supplied here.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        fFd.reset();
        errno = error;
    }
    if (!fFd) {
        throw Exception("Cannot open file \"" + filename + "\". " + std::strerror(errno));
    }
    size_ = st.st_size;
}

void TAfpInputFile::ReadExact(uint8_t* target, std::size_t n, const char* shortReadText) {
    std::size_t done = 0;
    // One read() may deliver less than asked.
    while (done < n) {
        const ssize_t got = ::read(fFd.get(), target + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Exception(shortReadText);
        done += static_cast<std::size_t>(got);
    }
    // Stays unchanged when a read fails.
    position_ += static_cast<int64_t>(n);
}

}  // namespace melvane
