// Loading a store file of 100,000 rows and 4 columns (column 0 kept in memory), and the
// case-insensitive search over it, each against reading the file's bytes in the same run.
// The ratio counters give store time / read time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/msgbox.h"
#include "store/dbdyngrid_unit.h"

namespace {

using namespace melvane;
constexpr int kRows = 100000;

// Writes the store file byte by byte in its on-disk form, a bit over 1,000 bytes a row and about
// 100 MB in all, and removes it when the program ends.
struct Fixture {
    std::string folder;
    std::string path;
    Fixture() {
        char pattern[] = "/tmp/melvane-bench-store-XXXXXX";
        folder = ::mkdtemp(pattern);
        path = folder + "/bench.db";
        // The header is 1024 bytes. The replacements below put in exactly as many characters as
        // they take out, so the fields keep their offsets and the rows start right behind it.
        std::string bytes(1024, '\0');
        bytes.replace(0, 3, "#DB");
        bytes[15] = 'C';
        char count[16];
        // Ten digits with leading zeros, "0000100000", filling bytes 17 to 26.
        std::snprintf(count, sizeof count, "%010d", kRows);
        bytes.replace(17, 10, count);
        bytes.replace(28, 10, "0000000004");
        bytes.replace(39, 4, "1000");
        std::string p1(480, 'a'), p2(480, 'b');
        for (int r = 1; r <= kRows; ++r) {
            char number[16];
            std::snprintf(number, sizeof number, "%010d", r);
            // Changes one character per row and keeps it, so neighbouring rows differ in at most
            // one place. The values run from '0' to 'u' and cannot collide with the control bytes
            // 2 and 5 used as separators.
            p1[r % 480] = static_cast<char>('0' + r % 70);
            // A row starts with byte 2, its number counted from 1, a tab and a zero; byte 5 ends
            // this part and each of the four columns after it.
            bytes += std::string("\x02") + number + "\t0\x05";
            bytes += "\xEF\xBB\xBF/home/user/Musik/Album " + std::to_string(r / 12) + "/Titel " + std::to_string(r) + ".mp3\x05";
            // The literal is split because "A" is a hex digit and would otherwise be read as part
            // of the \xBF escape.
            bytes += "\xEF\xBB\xBF" "A\x05";
            bytes += "\xEF\xBB\xBF" + p1 + "\x05";
            bytes += "\xEF\xBB\xBF" + p2 + "\x05";
        }
        // The temporary stream is flushed and closed here, before a benchmark opens the file.
        std::ofstream(path, std::ios::binary) << bytes;
        // Answers message boxes in code, so that a question during loading does not wait for a
        // user.
        SetMessageBoxHandler([](MessageKind, const std::string&, MessageButtons b) { return CautiousAnswer(b); });
    }
    ~Fixture() {
        // The error code overload reports a failed removal without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// Built on first use and shared by the benchmarks, which call it before their loops, so writing
// the file is not timed.
Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Processor time of the calling thread: on a machine that others use at the same time, the
// wall-clock figures vary with their load, these much less.
double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The baseline: the file's bytes read into memory in chunks of the store's size.
double ReadFileSeconds(const std::string& path, std::size_t& bytes, double* cpu = nullptr) {
    // `bytes` is set afresh on every call, while `cpu` is added to, so that a caller can sum it
    // over its iterations.
    const double cpuStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(1048577, '\0');
    bytes = 0;
    for (;;) {
        const ssize_t n = ::read(f, buf.data(), buf.size());
        if (n <= 0) break;
        bytes += static_cast<std::size_t>(n);
        // Keeps the compiler from treating the bytes read as unused.
        benchmark::DoNotOptimize(buf.data());
    }
    ::close(f);
    if (cpu != nullptr) *cpu += ThreadCpuSeconds() - cpuStart;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadFileBytes(benchmark::State& state) {
    Fixture& fx = TheFixture();
    std::size_t bytes = 0;
    for (auto _ : state) state.SetIterationTime(ReadFileSeconds(fx.path, bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LoadStore(benchmark::State& state) {
    Fixture& fx = TheFixture();
    double load = 0, read = 0, loadCpu = 0, readCpu = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Read right before each load, so both meet a similar machine load and the file is likely
        // in the page cache for both.
        read += ReadFileSeconds(fx.path, bytes, &readCpu);
        // A new table each round, so every load starts from nothing; building and destroying it
        // lies outside the timed part.
        TDbDynGrid table("bench");
        const double cpuStart = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (!table.db_init(fx.folder, {"bench"}, kDbMemoryIndexed) || table.rowcount() != kRows)
            state.SkipWithError("load failed");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        loadCpu += ThreadCpuSeconds() - cpuStart;
        load += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // Both sums cover the same number of iterations, so their quotient is also that of the
    // averages.
    state.counters["load/read"] = load / read;
    state.counters["cpu_load/read"] = loadCpu / readCpu;
    state.counters["load_ms"] = load / static_cast<double>(state.iterations()) * 1000;
    state.counters["read_ms"] = read / static_cast<double>(state.iterations()) * 1000;
    state.counters["target"] = 3;
}

void BM_IndexofCIS(benchmark::State& state) {
    Fixture& fx = TheFixture();
    TDbDynGrid table("bench");
    // Loaded once ahead of the loop; only the searches are timed.
    if (!table.db_init(fx.folder, {"bench"}, kDbMemoryIndexed)) state.SkipWithError("load failed");
    // The last row, written in other letter case: every row is looked at.
    const std::string key = "/HOME/USER/musik/ALBUM " + std::to_string(kRows / 12) + "/titel " + std::to_string(kRows) + ".MP3";
    double search = 0, read = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        read += ReadFileSeconds(fx.path, bytes);
        const auto start = std::chrono::steady_clock::now();
        // Rows are counted from 0 here and from 1 in the file: row 100,000, in "Album 8333", has
        // to come back as 99,999.
        const int64_t row = table.indexofCIS(key, 0, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (row != kRows - 1) state.SkipWithError("not found");
        search += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["search/read"] = search / read;
}

// Manual time is needed in all three, since the loops also do work that must not count, such as
// the baseline read.
BENCHMARK(BM_ReadFileBytes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStore)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexofCIS)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
