#pragma once
// A file opened read-only for the decoders: size, exact reads, closed on every way out.
// Failures raise melvane::Exception with the texts the user sees in LastError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace melvane {

class TAfpInputFile {
public:
    // Raises "Cannot open file "<name>". <system text>" when the file cannot be opened.
    explicit TAfpInputFile(const std::string& filename);

    int64_t size() const { return size_; }
    int64_t position() const { return position_; }
    int fd() const { return fFd.get(); }
    // Reads exactly n bytes at the current position; a short read raises `shortReadText`.
    void ReadExact(uint8_t* target, std::size_t n, const char* shortReadText);

private:
    UniqueFd fFd;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

// Text of a short read of the file stream.
inline constexpr const char* kStreamReadError = "Stream read error";

}  // namespace melvane
