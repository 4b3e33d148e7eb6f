// Files per second of `MelvaneClientCMD --jobs 2` over a folder of four-minute MP3s, against the
// baseline of fpcalc (Chromaprint's command-line fingerprinter) over the same files, two
// processes at a time, measured in the same run.
//
// The console client asks a headless server that runs with a local web service, as users run
// it. Each iteration measures, in this order: fpcalc, the client on files the database has
// never seen (the server contributes each fingerprint), fpcalc again, the client on the same
// files once more (now found in the table), fpcalc a third time. The baseline is the mean of
// the fpcalc rounds, so that a change of the machine's load during the run favours neither side.
//
// Run from a build folder configured with -DMELVANE_BENCH=ON:
//   cmake --build . --target bench_clientcmd && ./bench/clients/bench_clientcmd
// Settings (environment): MELVANE_BENCH_FILES (12 MP3s), MELVANE_BENCH_READY_SECONDS (300).
// The MP3s are made once into <build>/bench-data/clients-<files>/ (sox and lame).
// Counters: client_new_per_s and client_known_per_s files a second of the two client rounds,
// fpcalc_per_s the baseline, ratio_new and ratio_known the client's rate over fpcalc's (the
// target is at least 1.5), fpcalc_whole_per_s and ratio_new_whole the same against fpcalc over
// the whole file (-length 0, after the three rounds), load1 and load1_end the 1-minute load
// average before and after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "clients/melvaneclient_unit.h"
#include "server_bench_data.h"

#ifndef MELVANE_SERVER_PATH
#define MELVANE_SERVER_PATH "Melvane"
#endif
#ifndef MELVANE_SERVICE_PATH
#define MELVANE_SERVICE_PATH "MelvaneService"
#endif
#ifndef MELVANE_CLIENT_CMD_PATH
#define MELVANE_CLIENT_CMD_PATH "MelvaneClientCMD"
#endif

namespace {

using namespace melvane;
using namespace melvane::serverbench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 2;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(60);
constexpr const char* kMissingFileText = "Datei existiert nicht";
constexpr const char* kNotReadyText = "Der lokale Server ist noch nicht bereit";

int64_t EnvNumber(const char* name, int64_t fallback) {
    const char* value = std::getenv(name);
    const int64_t number = value ? std::atoll(value) : 0;
    return number > 0 ? number : fallback;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The web service on an empty database and a headless server with its own data folder, from
// start until the server answers requests; both are ended at the end of the benchmark.
class System {
public:
    System() {
        char pattern[] = "/tmp/melvane-clientbench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw BenchFailure("mkdtemp failed");
        work_ = pattern;
        const std::string run = work_ + "/run";
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        pipe_ = run + "/Melvane";
        StartService();
        StartServer(std::chrono::seconds(EnvNumber("MELVANE_BENCH_READY_SECONDS", 300)));
    }
    ~System() {
        if (server_) server_->Stop(kStopGrace);
        if (service_) service_->Stop(kStopGrace);
        std::error_code error;
        fs::remove_all(work_, error);
    }
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    const std::string& Pipe() const { return pipe_; }
    const std::string& Work() const { return work_; }
    std::vector<std::string> Environment() const {
        return EnvironmentWith({"HOME=" + work_ + "/home", "XDG_DATA_HOME=" + work_ + "/home/data",
                                "XDG_CONFIG_HOME=" + work_ + "/home/config", "XDG_RUNTIME_DIR=" + work_ + "/run",
                                "MELVANE_PIPE=" + pipe_, "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"},
                               {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    }

private:
    void StartService() {
        const std::string out = work_ + "/service.out";
        service_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MELVANE_SERVICE_PATH, "--listen", "127.0.0.1:0", "--db", work_ + "/titles.sqlite",
                                     "--data", work_ + "/service"},
            Environment(), out, work_ + "/service.err");
        const auto start = Clock::now();
        while (port_.empty()) {
            ThrowIfInterrupted();
            if (!service_->Running()) throw BenchFailure("the web service has ended: " + ReadFile(work_ + "/service.err"));
            if (SecondsSince(start) > 60) throw BenchFailure("the web service does not listen");
            const std::string text = ReadFile(out);
            const std::size_t line = text.find("listening on ");
            const std::size_t end = text.find('\n', line);
            if (line != std::string::npos && end != std::string::npos) {
                port_ = text.substr(text.rfind(':', end) + 1, end - text.rfind(':', end) - 1);
            } else {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
    }

    void StartServer(std::chrono::seconds readyLimit) {
        const std::string dataFolder = work_ + "/home/data/Melvane";
        fs::create_directories(dataFolder);
        std::ofstream(dataFolder + "/Melvane.ini") << "[WEBAPI]\nBaseURL=http://127.0.0.1:" << port_ << "/v2/\n";
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{MELVANE_SERVER_PATH, "--headless"},
                                                 Environment(), "/dev/null", work_ + "/melvane.err");
        // A missing file is answered at once by a ready server, and with "not ready" before.
        const std::string probe = work_ + "/no-such-file.mp3";
        const auto start = Clock::now();
        for (;;) {
            ThrowIfInterrupted();
            if (!server_->Running()) throw BenchFailure("the server has ended: " + ReadFile(work_ + "/melvane.err"));
            if (SecondsSince(start) > static_cast<double>(readyLimit.count()))
                throw BenchFailure("the server is not ready in time: " + ReadFile(work_ + "/melvane.err"));
            std::string reply;
            try {
                TMelvaneClient client(pipe_);
                client.DoRequest(probe);
                client.WaitFinishedOrTerminated();
                reply = client.ReceivedStream();
            } catch (const std::exception&) {
                // the socket is not there yet
            }
            if (reply.find(kMissingFileText) != std::string::npos) return;
            if (!reply.empty() && reply.find(kNotReadyText) == std::string::npos)
                throw BenchFailure("unexpected reply: " + reply);
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    std::string work_;
    std::string pipe_;
    std::string port_;
    std::unique_ptr<ChildProcess> service_;
    std::unique_ptr<ChildProcess> server_;
};

// fpcalc over the files, kJobs processes at a time; the wall time in seconds. fpcalc reads only
// the first 120 s of a file unless told otherwise, while the server's fingerprint covers the
// whole MP3: `wholeFile` passes -length 0, the same audio as the server decodes. Read to the
// end, fpcalc 1.5 reports the end of the file as a decoding error (exit code 3) after printing
// the whole fingerprint, so that code counts as done there.
double FpcalcRound(const std::string& fpcalc, const std::vector<std::string>& files, bool wholeFile = false) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int j = 0; j < kJobs; ++j) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < files.size(); i = next++) {
                std::vector<std::string> argv = {fpcalc};
                if (wholeFile) argv.insert(argv.end(), {"-length", "0"});
                argv.push_back(files[i]);
                const int code = RunToEnd(argv);
                if (code != 0 && !(wholeFile && code == 3)) failed = true;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) throw BenchFailure("fpcalc failed");
    return SecondsSince(start);
}

// The console client over the files; the wall time in seconds. Every file must come back with
// metadata.
double ClientRound(const System& system, const std::vector<std::string>& files) {
    std::vector<std::string> argv = {MELVANE_CLIENT_CMD_PATH, "--jobs", std::to_string(kJobs), "--json"};
    argv.insert(argv.end(), files.begin(), files.end());
    const std::string out = system.Work() + "/client.jsonl";
    const auto start = Clock::now();
    ChildProcess client(argv, system.Environment(), out, system.Work() + "/client.err");
    const int code = client.Wait();
    const double seconds = SecondsSince(start);
    ThrowIfInterrupted();
    const std::string lines = ReadFile(out);
    std::size_t matched = 0;
    for (std::size_t at = 0; (at = lines.find("\"outcome\":\"matched\"", at)) != std::string::npos; ++at) ++matched;
    if (code != 0 || matched != files.size()) {
        throw BenchFailure("the client answered " + std::to_string(matched) + " of " + std::to_string(files.size()) +
                           " files (exit code " + std::to_string(code) + "): " + lines.substr(0, 2000) +
                           ReadFile(system.Work() + "/client.err"));
    }
    return seconds;
}

void BM_ClientCmdAgainstFpcalc(benchmark::State& state) {
    try {
        InstallInterruptHandler();
        const int count = static_cast<int>(EnvNumber("MELVANE_BENCH_FILES", 12));
        const std::string data = std::string(MELVANE_BINARY_DIR) + "/bench-data/clients-" + std::to_string(count);
        const FixtureFiles fixture = PrepareFixtureFiles(data, 1, count);
        std::vector<std::string> files;
        for (const BenchAudio& audio : fixture.unknown) files.push_back(audio.path);
        const std::string fpcalc = ProgramOnPath("fpcalc");
        const double n = static_cast<double>(files.size());

        for (auto _ : state) {
            // A fresh system each time, so that the first client round always meets new files.
            System system;
            const double load = LoadAverage1();
            const double fp1 = FpcalcRound(fpcalc, files);
            const double clientNew = ClientRound(system, files);
            const double fp2 = FpcalcRound(fpcalc, files);
            const double clientKnown = ClientRound(system, files);
            const double fp3 = FpcalcRound(fpcalc, files);
            const double fpcalcSeconds = (fp1 + fp2 + fp3) / 3;
            const double fpcalcWhole = FpcalcRound(fpcalc, files, true);
            state.SetIterationTime(clientNew);
            state.counters["files"] = n;
            state.counters["client_new_per_s"] = n / clientNew;
            state.counters["client_known_per_s"] = n / clientKnown;
            state.counters["fpcalc_per_s"] = n / fpcalcSeconds;
            state.counters["ratio_new"] = fpcalcSeconds / clientNew;
            state.counters["ratio_known"] = fpcalcSeconds / clientKnown;
            state.counters["fpcalc_whole_per_s"] = n / fpcalcWhole;
            state.counters["ratio_new_whole"] = fpcalcWhole / clientNew;
            state.counters["load1"] = load;
            state.counters["load1_end"] = LoadAverage1();
            std::fprintf(stderr,
                         "%d four-minute MP3s, %d at a time | MelvaneClientCMD new %.2f files/s, known %.2f files/s | "
                         "fpcalc %.2f files/s (rounds %.1f %.1f %.1f s) | ratio new %.2f, known %.2f | "
                         "fpcalc -length 0 %.2f files/s, ratio new %.2f | load %.2f .. %.2f\n",
                         count, kJobs, n / clientNew, n / clientKnown, n / fpcalcSeconds, fp1, fp2, fp3,
                         fpcalcSeconds / clientNew, fpcalcSeconds / clientKnown, n / fpcalcWhole,
                         fpcalcWhole / clientNew, load, LoadAverage1());
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK(BM_ClientCmdAgainstFpcalc)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
