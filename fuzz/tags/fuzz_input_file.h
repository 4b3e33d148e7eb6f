#pragma once
// The fuzz input as a file, since the readers take file names. Inputs are padded with zero
// bytes to beyond the smallest size the readers accept, so that short inputs reach the parsers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace melvane::fuzz {

inline constexpr size_t kMinInputFileSize = 600;

// Removes the input file when the fuzzer ends.
struct InputFileRemover {
    std::string name;
    ~InputFileRemover() {
        if (!name.empty()) ::unlink(name.c_str());
    }
};

inline std::string WriteInputFile(const uint8_t* data, size_t size, const char* extension) {
    const std::string name =
        "/tmp/melvane-fuzz-" + std::to_string(::getpid()) + extension;
    static InputFileRemover remover;
    remover.name = name;
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < kMinInputFileSize) bytes.resize(kMinInputFileSize, 0);
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return name;
}

}  // namespace melvane::fuzz
