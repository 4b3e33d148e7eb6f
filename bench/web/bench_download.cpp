// Download of a large file from a local server into a file stream, against the curl tool
// (`curl -s -o`) fetching the same file from the same server in the same run.
//   ratio        our time / curl's time (target <= 1.2)
//   peak_rss_mb  the process's peak resident memory during our download (reset before each
//                download); it must not grow with the file size
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "test_http_server.h"
#include "web/WebRequest_Unit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kMiB = 1024 * 1024;

// Serves `size` bytes of a repeating pattern from a 1 MiB buffer.
melvane::testing::HttpHandler PatternFile(long long size) {
    return [size](const melvane::testing::HttpRequest&, melvane::testing::HttpConnection& c) {
        static const std::string block = [] {
            std::string b(kMiB, '\0');
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 31 + 7) & 0xFF);
            return b;
        }();
        c.respondHead(200, "application/octet-stream", size);
        for (long long sent = 0; sent < size; sent += kMiB)
            if (!c.send(std::string_view(block).substr(0, static_cast<std::size_t>(std::min(kMiB, size - sent))))) return;
    };
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory in MiB since the last reset.
double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double RunCurlTool(const std::string& url, const std::string& path) {
    const char* argv[] = {"curl", "-s", "-o", path.c_str(), url.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = Clock::now();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(end - start) : -1;
}

void BM_DownloadIntoFileStream(benchmark::State& state) {
    const long long size = state.range(0) * kMiB;
    melvane::testing::TestHttpServer server(PatternFile(size));
    const std::string url = server.url("/cache/afp_bench.afpbin");
    const std::string ours = "/tmp/melvane_bench_web_" + std::to_string(getpid()) + "_ours.bin";
    const std::string theirs = "/tmp/melvane_bench_web_" + std::to_string(getpid()) + "_curl.bin";
    double oursTotal = 0, curlTotal = 0, peak = 0;
    for (auto _ : state) {
        ResetPeakRss();
        const auto start = Clock::now();
        bool ok;
        {
            std::ofstream file(ours, std::ios::binary | std::ios::trunc);
            melvane::TWebRequest request;
            std::string type;
            ok = request.WebRequest_stream(url, "", false, true, nullptr, &file, type);
        }
        const double seconds = Seconds(Clock::now() - start);
        peak = std::max(peak, PeakRssMiB());
        const double curlSeconds = RunCurlTool(url, theirs);
        if (!ok || curlSeconds < 0) {
            state.SkipWithError("download failed");
            break;
        }
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        curlTotal += curlSeconds;
    }
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["ours_s"] = oursTotal / static_cast<double>(state.iterations());
    state.counters["curl_s"] = curlTotal / static_cast<double>(state.iterations());
    state.counters["ratio"] = curlTotal > 0 ? oursTotal / curlTotal : 0;
    state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_DownloadIntoFileStream)->Arg(20)->Arg(200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
