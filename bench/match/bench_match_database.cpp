// The comparison table at database scale, in the server's on-demand mode. A database of
// MELVANE_BENCH_RECORDS records (default 1,000,000) of fingerprint-like random walks is
// generated once and reused, into MELVANE_BENCH_DATA (default: bench-data in the build
// folder). MELVANE_BENCH_LENGTHS chooses the lengths: "spread" (default; 600 to 4784 values,
// 11 minutes on average) or "library" (4 values a second of songs as a music library holds
// them: most 2 to 6 minutes, a few up to 20). Each figure is measured against a baseline in
// the same run:
//   load: loadfromafpcache of the folder  vs  reading the same files in 10 MiB pieces
//   memory: resident memory of the process when the table is ready, and per loaded row
//   scan without a match (ScanIdentify)   vs  one sequential read over all quick data
//   two scans at once                     vs  one scan
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/random_fingerprint.h"
#include "match/afpcachebin_unit.h"
#include "platform/huge_buffer.h"
#include "match/afpcomp_unit.h"

namespace {

using namespace melvane;
using Clock = std::chrono::steady_clock;

constexpr int kRecordsPerFile = 50000;
constexpr std::size_t kMinValues = 600, kMaxValues = 4784;

int64_t RecordCount() {
    const char* env = std::getenv("MELVANE_BENCH_RECORDS");
    return env ? std::max<int64_t>(1, std::atoll(env)) : 1000000;
}

bool LibraryLengths() {
    const char* env = std::getenv("MELVANE_BENCH_LENGTHS");
    return env != nullptr && std::string(env) == "library";
}

std::string DataFolder() {
    const char* env = std::getenv("MELVANE_BENCH_DATA");
    const std::string base = env && *env ? env : std::string(MELVANE_BINARY_DIR) + "/bench-data";
    // The spread folder keeps the name it had before the library lengths came.
    return base + "/match-" + (LibraryLengths() ? "library-" : "") + std::to_string(RecordCount());
}

RAFP GeneratedFingerprint(std::mt19937& rng) {
    return LibraryLengths() ? bench::LibraryFingerprint(rng) : bench::RandomFingerprint(rng, kMinValues, kMaxValues);
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Processor time of the whole process (all threads, user and system), for figures that the
// other programs on a shared machine would distort in wall-clock time.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void GenerateOnce() {
    const std::string folder = DataFolder();
    const std::string done = folder + "/complete";
    if (std::filesystem::exists(done)) return;
    std::filesystem::create_directories(folder);
    std::fprintf(stderr, "generating %lld records in %s ...\n", static_cast<long long>(RecordCount()), folder.c_str());
    std::mt19937 rng(20261215);
    std::vector<uint8_t> buffer;
    for (int64_t first = 0; first < RecordCount(); first += kRecordsPerFile) {
        char name[64];
        std::snprintf(name, sizeof name, "/afp%06lld.afpbin", static_cast<long long>(first / kRecordsPerFile));
        std::ofstream out(folder + name, std::ios::binary | std::ios::trunc);
        const int64_t last = std::min<int64_t>(RecordCount(), first + kRecordsPerFile);
        for (int64_t i = first; i < last; ++i) {
            std::vector<uint8_t> record = TAfpCacheBin::AfpCacheEntryBytes(afpRevision, GeneratedFingerprint(rng));
            const std::string guid = "BENCH" + std::to_string(i);
            std::copy(guid.begin(), guid.end(), record.begin() + 4);
            out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
        }
    }
    std::ofstream(done) << RecordCount() << "\n";
}

// Resident memory of the process in bytes.
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory of the process so far ("VmHWM"), in bytes.
std::size_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::atoll(line.c_str() + 6)) * 1024;
    return 0;
}

struct Loaded {
    std::unique_ptr<TAFPComp> comp;
    double loadSeconds = 0;
    double loadCpuSeconds = 0;
    std::size_t residentBefore = 0;
    std::size_t residentReady = 0;  // the whole process once the table is loaded
    std::size_t peakResident = 0;
    std::size_t residentGrowth = 0;
};

Loaded& Table() {
    static Loaded loaded = [] {
        GenerateOnce();
        Loaded l;
        ::malloc_trim(0);
        const std::size_t before = ResidentBytes();
        l.comp = std::make_unique<TAFPComp>();
        const auto start = Clock::now();
        const double cpu = CpuSeconds();
        l.comp->loadfromafpcache(DataFolder(), false);
        l.loadSeconds = Seconds(start);
        l.loadCpuSeconds = CpuSeconds() - cpu;
        ::malloc_trim(0);
        l.residentBefore = before;
        l.residentReady = ResidentBytes();
        l.peakResident = PeakResidentBytes();
        l.residentGrowth = l.residentReady - before;
        return l;
    }();
    return loaded;
}

// What fresh memory costs on this machine in this run: the first touch of `bytes` bytes that
// the process never had (on huge pages, as the table's quick rows). Measured after the load,
// while the table still holds its memory, so that it neither helps nor hinders the load. On
// virtual machines this varies a lot between runs (the host may have to back the pages).
double FreshMemorySeconds(std::size_t bytes) {
    const auto start = Clock::now();
    HugeBuffer fresh = NewHugeBuffer(bytes);
    for (std::size_t i = 0; i < bytes; i += 4096) fresh[i] = 1;
    benchmark::DoNotOptimize(fresh.get());
    return Seconds(start);
}

// Baseline of the load: the same files read in 10 MiB pieces.
double ReadAllFiles(std::size_t& bytes, double& cpuSeconds) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(DataFolder()))
        if (entry.path().extension() == ".afpbin") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<char> chunk(afpcache::kChunkSize);
    const auto start = Clock::now();
    const double cpu = CpuSeconds();
    bytes = 0;
    for (const std::string& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) bytes += static_cast<std::size_t>(n);
        ::close(fd);
    }
    cpuSeconds = CpuSeconds() - cpu;
    return Seconds(start);
}

void BM_LoadAgainstReadingTheFiles(benchmark::State& state) {
    GenerateOnce();
    for (auto _ : state) {
        std::size_t bytes = 0;
        double readCpu = 0;
        ReadAllFiles(bytes, readCpu);  // warms the page cache so that both read from memory
        const double read = ReadAllFiles(bytes, readCpu);
        const Loaded& t = Table();
        state.counters["records"] = static_cast<double>(t.comp->datacount());
        state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["read_s"] = read;
        state.counters["load_s"] = t.loadSeconds;
        state.counters["ratio"] = t.loadSeconds / read;
        state.counters["read_cpu_s"] = readCpu;
        state.counters["load_cpu_s"] = t.loadCpuSeconds;
        state.counters["cpu_ratio"] = t.loadCpuSeconds / readCpu;
        state.counters["target_ratio"] = 3;
        // The load needs the quick rows' memory; how much of its time the machine's page
        // clearing alone takes, for the reader of the figures.
        const std::size_t quickMemory = t.comp->Memory().arenaBytes;
        state.counters["quick_memory_MiB"] = static_cast<double>(quickMemory) / (1 << 20);
        state.counters["fresh_memory_s"] = FreshMemorySeconds(quickMemory);
    }
}

void BM_MemoryPerRow(benchmark::State& state) {
    for (auto _ : state) {
        const Loaded& t = Table();
        const TAFPComp::MemoryFigures m = t.comp->Memory();
        const double rows = t.comp->datacount();
        state.counters["quick_bytes_per_row"] = static_cast<double>(m.quickBytes) / rows;
        state.counters["row_bytes_per_row"] = static_cast<double>(m.rowBytes) / rows;
        state.counters["arena_overhead_per_row"] = static_cast<double>(m.arenaBytes - m.quickBytes) / rows;
        state.counters["index_bytes_per_row"] = static_cast<double>(m.indexBytes) / rows;
        state.counters["overhead_per_row"] =
            static_cast<double>(m.rowBytes + m.indexBytes + m.arenaBytes - m.quickBytes) / rows;
        state.counters["resident_overhead_per_row"] =
            (static_cast<double>(t.residentGrowth) - static_cast<double>(m.quickBytes)) / rows;
        state.counters["target_overhead_per_row"] = 48;
        state.counters["full_rows_held"] = static_cast<double>(m.fullRows);
        state.counters["resident_ready_MiB"] = static_cast<double>(t.residentReady) / (1 << 20);
        state.counters["resident_before_MiB"] = static_cast<double>(t.residentBefore) / (1 << 20);
        state.counters["peak_resident_MiB"] = static_cast<double>(t.peakResident) / (1 << 20);
        state.counters["resident_per_row"] = static_cast<double>(t.residentGrowth) / rows;
        state.counters["target_resident_MiB_at_10M"] = 1536;
    }
}

// The new fingerprint of the scans: not in the database; as long as the average piece of its
// database (11 minutes, or a 4-minute song).
RAFP Query() {
    std::mt19937 rng(77);
    RAFP q = bench::RandomFingerprint(rng, kMinValues, kMaxValues);
    const std::size_t n = LibraryLengths() ? 960 : 2700;
    std::vector<uint8_t> p1, p2;
    bench::RandomWalk(rng, p1, n);
    bench::RandomWalk(rng, p2, n);
    q.p1 = RAFPValArray(std::move(p1));
    q.p2 = RAFPValArray(std::move(p2));
    return q;
}

// Baseline of the scan: an array as large as the quick data the table holds (the quick
// blocks as they are stored), read once from start to end.
const std::vector<uint8_t>& AllQuickData() {
    static const std::vector<uint8_t> all = [] {
        std::vector<uint8_t> v(Table().comp->Memory().quickBlockBytes);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131);
        return v;
    }();
    return all;
}

double SequentialRead(const std::vector<uint8_t>& data) {
    const auto start = Clock::now();
    // Eight bytes at a time: the read runs at memory speed.
    uint64_t sum = 0;
    const std::size_t words = data.size() / 8;
    for (std::size_t i = 0; i < words; ++i) {
        uint64_t w;
        std::memcpy(&w, data.data() + 8 * i, 8);
        sum += w;
    }
    for (std::size_t i = words * 8; i < data.size(); ++i) sum += data[i];
    benchmark::DoNotOptimize(sum);
    return Seconds(start);
}

double OneScan(const RAFP& query, TAFPScanResult& result) {
    const auto start = Clock::now();
    Table().comp->ScanIdentify(query, result);
    return Seconds(start);
}

double OneScanCpu(const RAFP& query, TAFPScanResult& result) {
    const double cpu = CpuSeconds();
    Table().comp->ScanIdentify(query, result);
    return CpuSeconds() - cpu;
}

void BM_ScanWithoutMatch(benchmark::State& state) {
    const RAFP query = Query();
    const std::vector<uint8_t>& quick = AllQuickData();
    double read = 0, scan = 0, readCpu = 0, scanCpu = 0;
    TAFPScanResult result;
    for (auto _ : state) {
        double cpu = CpuSeconds();
        read += SequentialRead(quick);
        readCpu += CpuSeconds() - cpu;
        scan += OneScan(query, result);
        scanCpu += OneScanCpu(query, result);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["quick_MiB"] = static_cast<double>(quick.size()) / (1 << 20);
    state.counters["read_ms"] = read / n * 1000;
    state.counters["scan_ms"] = scan / n * 1000;
    state.counters["ratio"] = scan / read;
    state.counters["read_cpu_ms"] = readCpu / n * 1000;
    state.counters["scan_cpu_ms"] = scanCpu / n * 1000;
    state.counters["target_ratio"] = 2;
    state.counters["rows"] = result.rowsToScan;
    state.counters["quick_compared"] = static_cast<double>(result.quickCompared);
    state.counters["quick_passed"] = static_cast<double>(result.quickPassed);
    state.counters["match"] = result.match;
    state.counters["threads"] = std::thread::hardware_concurrency();
}

void BM_TwoScansAtOnce(benchmark::State& state) {
    const RAFP query = Query();
    double one = 0, two = 0;
    for (auto _ : state) {
        TAFPScanResult a, b;
        one += OneScan(query, a);
        const auto start = Clock::now();
        std::thread other([&] { OneScan(query, b); });
        OneScan(query, a);
        other.join();
        two += Seconds(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_scan_ms"] = one / n * 1000;
    state.counters["two_scans_ms"] = two / n * 1000;
    state.counters["ratio"] = two / one;
}

BENCHMARK(BM_LoadAgainstReadingTheFiles)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MemoryPerRow)->Iterations(1);
BENCHMARK(BM_ScanWithoutMatch)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoScansAtOnce)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
