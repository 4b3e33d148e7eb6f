#include "afp/afpfile_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exception.h"

namespace melvane {

TAfpInputFile::TAfpInputFile(const std::string& filename) {
    fd_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd_);
        fd_ = -1;
        errno = error;
    }
    if (fd_ < 0) {
        throw Exception("Cannot open file \"" + filename + "\". " + std::strerror(errno));
    }
    size_ = st.st_size;
}

TAfpInputFile::~TAfpInputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void TAfpInputFile::ReadExact(uint8_t* target, std::size_t n, const char* shortReadText) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd_, target + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Exception(shortReadText);
        done += static_cast<std::size_t>(got);
    }
    position_ += static_cast<int64_t>(n);
}

}  // namespace melvane
