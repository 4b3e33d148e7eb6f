// Child program for the process tests.
//   args A B ...      prints every argument on a line of its own
//   spew N            writes N bytes ('x') to standard output
//   lock PATH MARKER RELEASE  takes the single-instance lock on PATH, creates MARKER, holds the lock
//                     until RELEASE exists; exit code 1 when the lock is busy
//   spewboth N        writes N bytes to standard output and N bytes to standard error, interleaved
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/pipe_path_unit.h"


namespace {

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put <= 0) std::exit(4);
        data += put;
        size -= std::size_t(put);
    }
}

void Spew(long long total, bool both) {
    std::string chunk(64 * 1024, 'x');
    std::string errChunk(64 * 1024, 'e');
    while (total > 0) {
        const std::size_t n = std::size_t(std::min<long long>(total, (long long)chunk.size()));
        WriteAll(1, chunk.data(), n);
        if (both) WriteAll(2, errChunk.data(), n);
        total -= (long long)n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
        return 0;
    }
    if ((mode == "spew" || mode == "spewboth") && argc == 3) {
        Spew(std::atoll(argv[2]), mode == "spewboth");
        return 0;
    }
    if (mode == "lock" && argc == 5) {
        melvane::SingleInstanceLock lock(argv[2]);
        if (!lock.tryAcquire()) {
            std::printf("busy\n");
            return 1;
        }
        std::FILE* marker = std::fopen(argv[3], "w");
        if (marker) std::fclose(marker);
        // Held until the test creates the release file (at most about 30 s).
        for (int i = 0; i < 3000 && ::access(argv[4], F_OK) != 0; ++i) ::usleep(10000);
        std::printf("released\n");
        return 0;
    }
    return 2;
}
