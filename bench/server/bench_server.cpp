// The server end to end under load: a local web service holding 100,000 fingerprints, a
// headless server that fetches them in its normal start-up update, and 8 clients asking at once
// for four-minute MP3s. Each round reports requests per second, p50 and p99 latency and the
// server's memory, and measures in the same run its baseline: the same files fingerprinted
// 8 at a time without the server, in process (the decoder the server uses) and as
// MelvaneFingerprint processes. The ratios show what the server adds (connection, table scan,
// tag reading, web service call) over the fingerprint work itself.
//
//   unknown_files  8 files that are in no database: every request scans the whole table
//                  without a match, then the server contributes the fingerprint to the service
//                  (the first time it is stored, later the service finds it again)
//   known_file     one file whose fingerprint the service holds: the scan finds it and the
//                  server asks the service for the stored metadata
//
//   MemoryAfterBursts  a server of its own, started fresh: MELVANE_BENCH_ROUNDS (35) rounds
//                  of one request from each client at once (the unknown files), then the
//                  server's VmRSS over its ready figure and its requests a second. With
//                  MELVANE_BENCH_BASELINE_SERVER=<path of another build's Melvane> that server
//                  runs beside it, round for round, and per_s_ratio_baseline is this build's
//                  throughput over the baseline's (above 1: faster). Counters per server
//                  (prefix server_ or baseline_): VmRSS_ready_MiB, VmRSS_peak_round_MiB (the
//                  highest figure right after a round), VmRSS_after_MiB (after the last
//                  round), VmRSS_settled_MiB (one second later), after_over_ready,
//                  settled_over_ready, per_s, ready_s.
//
// Run from a build folder configured with -DMELVANE_BENCH=ON:
//   cmake --build . --target bench_server && ./bench/server/bench_server
// Every process it starts (web service, server, sox, lame, MelvaneFingerprint) is ended and
// the temporary folder removed, also on failure or SIGINT/SIGTERM.
//
// Settings (environment): MELVANE_BENCH_FINGERPRINTS (100000), MELVANE_BENCH_CLIENTS (8),
// MELVANE_BENCH_REQUESTS per client and round (5), MELVANE_BENCH_READY_SECONDS (900).
// The database and the MP3s are made once into <build>/bench-data/server-<fingerprints>/.
// Counters (prefix server_, decode_ for the decoder in process, fpproc_ for the processes):
// per_s requests a second, p50_ms/p99_ms latency, cpu_ms processor time per request (the
// server process alone; service_cpu_ms is the web service's share); ratio_* the wall time of
// the server round over the baseline's, cpu_ratio_decode the same for processor time;
// VmRSS_ready_MiB before the first request, VmHWM_MiB and VmRSS_after_MiB after the server
// round. *_ms are milliseconds, *_MiB mebibytes; p99 is the nearest rank, so with 40
// requests it is the slowest one. load1 and load1_end are the 1-minute load average before
// and after the round. A summary line of each round goes to standard error.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "afp/afpdecode_unit.h"
#include "child_process.h"
#include "clients/melvaneclient_unit.h"
#include "server_bench_data.h"

#ifndef MELVANE_SERVER_PATH
#define MELVANE_SERVER_PATH "Melvane"
#endif
#ifndef MELVANE_SERVICE_PATH
#define MELVANE_SERVICE_PATH "MelvaneService"
#endif
#ifndef MELVANEFINGERPRINT_PATH
#define MELVANEFINGERPRINT_PATH "MelvaneFingerprint"
#endif

namespace {

using namespace melvane;
using namespace melvane::serverbench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUnknownFiles = 8;
constexpr const char* kStoredTitle = "Gespeicherter Titel";
// Texts of the server's replies that the probe and the checks look for.
constexpr const char* kNotReadyText = "Der lokale Server ist noch nicht bereit";
constexpr const char* kMissingFileText = "Datei existiert nicht";
constexpr const char* kUpdateAborted = "Status: Abgebrochen";
constexpr const char* kListeningPrefix = "listening on ";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(60);
constexpr auto kServiceStartLimit = std::chrono::seconds(300);
constexpr double kKiBPerMiB = 1024.0;

int64_t EnvNumber(const char* name, int64_t fallback) {
    const char* value = std::getenv(name);
    const int64_t number = value ? std::atoll(value) : 0;
    return number > 0 ? number : fallback;
}

struct Settings {
    int64_t fingerprints = EnvNumber("MELVANE_BENCH_FINGERPRINTS", 100000);
    int clients = static_cast<int>(EnvNumber("MELVANE_BENCH_CLIENTS", 8));
    int requestsPerClient = static_cast<int>(EnvNumber("MELVANE_BENCH_REQUESTS", 5));
    std::chrono::seconds readyLimit{EnvNumber("MELVANE_BENCH_READY_SECONDS", 900)};
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Tail(const std::string& text, std::size_t bytes = 2000) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "melvane-serverbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw BenchFailure("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

int64_t AfpbinBytes(const std::string& folder) {
    int64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().extension() == ".afpbin") bytes += static_cast<int64_t>(entry.file_size());
    return bytes;
}

// One request as the console client makes it: connect, send, wait for the reply.
std::string AskServer(const std::string& pipe, const std::string& file) {
    TMelvaneClient client(pipe);
    client.DoRequest(file);
    client.WaitFinishedOrTerminated();
    if (!client.Finished()) throw BenchFailure("the server closed the connection without a reply for " + file);
    return client.ReceivedStream();
}

// The web service and the server on a temporary folder, from start to ready.
class ServerUnderTest {
public:
    // `serverPath` is the Melvane program to start (this build's, or another build's for a
    // comparison in the same run).
    ServerUnderTest(const Settings& settings, std::string serverPath = MELVANE_SERVER_PATH)
        : serverPath_(std::move(serverPath)) {
        const std::string dataCache = std::string(MELVANE_BINARY_DIR) + "/bench-data/server-" +
                                      std::to_string(settings.fingerprints);
        files_ = PrepareFixtureFiles(dataCache, settings.fingerprints, kUnknownFiles);
        StartService();
        StartServer(settings);
    }

    // Ends the server and the service with SIGTERM; their exit codes in `report`.
    void Stop(std::string& report) {
        std::ostringstream text;
        if (server_) text << "Melvane exit code " << server_->Stop(kStopGrace);
        if (service_) text << ", MelvaneService exit code " << service_->Stop(kStopGrace);
        server_.reset();
        service_.reset();
        report = text.str();
    }

    const FixtureFiles& Files() const { return files_; }
    const std::string& Pipe() const { return pipe_; }
    pid_t ServerPid() const { return server_->Pid(); }
    pid_t ServicePid() const { return service_->Pid(); }
    std::string ServerLog() const { return ReadFile(work_.Path() + "/melvane.err"); }

    // Raises BenchFailure with the server's log when the server has ended.
    void CheckAlive() {
        if (!server_->Running()) throw BenchFailure("the server has ended: " + Tail(ServerLog()));
        if (!service_->Running()) throw BenchFailure("the web service has ended");
    }

    double serviceStartSeconds = 0;
    double serverReadySeconds = 0;
    int64_t readyRssKiB = 0;
    int64_t readyHwmKiB = 0;
    int64_t serviceRssKiB = 0;
    int64_t cacheBytes = 0;

private:
    std::string Home() const { return work_.Path() + "/home"; }

    std::vector<std::string> ChildEnvironment() const {
        return EnvironmentWith({"HOME=" + Home(), "XDG_DATA_HOME=" + Home() + "/data", "XDG_CONFIG_HOME=" + Home() + "/config",
                                "XDG_RUNTIME_DIR=" + work_.Path() + "/run", "MELVANE_PIPE=" + pipe_,
                                "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"},
                               {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    }

    void StartService() {
        const std::string folder = work_.Path() + "/service";
        fs::create_directories(folder);
        const std::string database = folder + "/titles.sqlite";
        fs::copy_file(files_.database, database);
        AddKnownFingerprint(database, files_.known.path, kStoredTitle);

        const std::string out = work_.Path() + "/service.out";
        const auto start = Clock::now();
        service_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MELVANE_SERVICE_PATH, "--listen", "127.0.0.1:0", "--db", database, "--data",
                                     folder + "/data"},
            ChildEnvironment(), out, work_.Path() + "/service.err");
        while (port_.empty()) {
            ThrowIfInterrupted();
            if (!service_->Running())
                throw BenchFailure("the web service has ended: " + Tail(ReadFile(work_.Path() + "/service.err")));
            if (Clock::now() - start > kServiceStartLimit) throw BenchFailure("the web service does not listen");
            const std::string text = ReadFile(out);
            const std::size_t line = text.find(kListeningPrefix);
            const std::size_t end = text.find('\n', line);
            if (line != std::string::npos && end != std::string::npos) {
                const std::string address = text.substr(line, end - line);
                port_ = address.substr(address.rfind(':') + 1);
            } else {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        serviceStartSeconds = SecondsSince(start);
        serviceRssKiB = StatusKiB(service_->Pid(), "VmRSS");
    }

    void StartServer(const Settings& settings) {
        const std::string dataFolder = Home() + "/data/Melvane";
        fs::create_directories(dataFolder);
        fs::create_directories(work_.Path() + "/run");
        fs::permissions(work_.Path() + "/run", fs::perms::owner_all, fs::perm_options::replace);
        pipe_ = work_.Path() + "/run/Melvane";
        std::ofstream(dataFolder + "/Melvane.ini") << "[WEBAPI]\nBaseURL=http://127.0.0.1:" << port_ << "/v2/\n";

        const auto start = Clock::now();
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{serverPath_, "--headless"}, ChildEnvironment(), "/dev/null",
            work_.Path() + "/melvane.err");
        WaitUntilReady(start + settings.readyLimit);
        serverReadySeconds = SecondsSince(start);
        readyRssKiB = StatusKiB(server_->Pid(), "VmRSS");
        readyHwmKiB = StatusKiB(server_->Pid(), "VmHWM");
        cacheBytes = AfpbinBytes(dataFolder);
        const int64_t published = AfpbinBytes(work_.Path() + "/service/data");
        if (cacheBytes != published)
            throw BenchFailure("the server's cache holds " + std::to_string(cacheBytes) + " bytes, the service published " +
                               std::to_string(published));
    }

    // The probe asks for a file that does not exist: "not ready" until the table is loaded,
    // then the missing-file error, which costs the server nothing.
    void WaitUntilReady(Clock::time_point deadline) {
        const std::string probe = work_.Path() + "/no-such-file.mp3";
        for (;;) {
            ThrowIfInterrupted();
            CheckAlive();
            if (Clock::now() > deadline) throw BenchFailure("the server is not ready in time: " + Tail(ServerLog()));
            if (ServerLog().find(kUpdateAborted) != std::string::npos)
                throw BenchFailure("the cache update was aborted: " + Tail(ServerLog()));
            std::string reply;
            try {
                reply = AskServer(pipe_, probe);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(kPollInterval);  // the socket is not there yet
                continue;
            }
            if (reply.find(kMissingFileText) != std::string::npos) return;
            if (reply.find(kNotReadyText) == std::string::npos) throw BenchFailure("unexpected reply: " + reply);
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    std::string serverPath_;
    TempFolder work_;
    FixtureFiles files_;
    std::string port_;
    std::string pipe_;
    std::unique_ptr<ChildProcess> service_;
    std::unique_ptr<ChildProcess> server_;
};

// The server is started by the first benchmark that needs it and stopped after the last.
std::unique_ptr<ServerUnderTest> gServer;
std::string gStartError;

ServerUnderTest& SharedServer(const Settings& settings) {
    if (!gServer && gStartError.empty()) {
        try {
            gServer = std::make_unique<ServerUnderTest>(settings);
            std::fprintf(stderr,
                         "web service listening after %.2f s (VmRSS %.1f MiB); server ready after %.2f s with %.1f MiB "
                         "of cache files (VmRSS %.1f MiB, VmHWM %.1f MiB); load %.2f\n",
                         gServer->serviceStartSeconds, gServer->serviceRssKiB / kKiBPerMiB, gServer->serverReadySeconds,
                         static_cast<double>(gServer->cacheBytes) / (1 << 20), gServer->readyRssKiB / kKiBPerMiB,
                         gServer->readyHwmKiB / kKiBPerMiB, LoadAverage1());
        } catch (const std::exception& error) {
            gStartError = error.what();
            gServer.reset();
        }
    }
    if (!gServer) throw BenchFailure("start failed: " + gStartError);
    return *gServer;
}

// A round: `clients` threads, each doing `perClient` jobs one after the other, all starting
// together. The wall time runs from the common start to the end of the last job.
struct Round {
    std::vector<double> latencies;  // seconds
    double wallSeconds = 0;
    std::string firstError;
};

Round RunRound(int clients, int perClient, const std::function<std::string(int client, int request)>& pick,
               const std::function<void(const std::string& file)>& job) {
    Round round;
    std::mutex lock;
    std::latch start(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double> mine;
            start.arrive_and_wait();
            for (int r = 0; r < perClient && !Interrupted(); ++r) {
                const auto t0 = Clock::now();
                try {
                    job(pick(c, r));
                } catch (const std::exception& error) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (round.firstError.empty()) round.firstError = error.what();
                    break;
                }
                mine.push_back(SecondsSince(t0));
            }
            std::lock_guard<std::mutex> guard(lock);
            round.latencies.insert(round.latencies.end(), mine.begin(), mine.end());
        });
    }
    const auto t0 = Clock::now();
    start.arrive_and_wait();
    for (auto& thread : threads) thread.join();
    round.wallSeconds = SecondsSince(t0);
    ThrowIfInterrupted();
    if (!round.firstError.empty()) throw BenchFailure(round.firstError);
    std::sort(round.latencies.begin(), round.latencies.end());
    return round;
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Expected {
    std::string file;
    std::string fragment;  // the reply must contain it
};

using Pick = std::function<std::string(int client, int request)>;

// A round with the processor time it cost per request.
struct Measured {
    Round round;
    double cpuPerRequest = 0;  // seconds
    double serviceCpuPerRequest = 0;
};

std::size_t RequestCount(const Settings& settings) {
    return static_cast<std::size_t>(settings.clients) * static_cast<std::size_t>(settings.requestsPerClient);
}

// The baseline: the server's decoder in this process, one decoder object per request as the
// server makes it.
Measured DecodeRound(const Settings& settings, const Pick& pick) {
    Measured m;
    const double cpu = CpuSeconds(RUSAGE_SELF);
    m.round = RunRound(settings.clients, settings.requestsPerClient, pick, [](const std::string& file) {
        TAFPDecoder decoder;
        RAFP afp;
        if (!decoder.AFPDecode(file, afp)) throw BenchFailure("no fingerprint: " + decoder.LastError());
    });
    m.cpuPerRequest = (CpuSeconds(RUSAGE_SELF) - cpu) / static_cast<double>(RequestCount(settings));
    return m;
}

// The baseline as whole processes.
Measured FingerprintProcessRound(const Settings& settings, const Pick& pick) {
    Measured m;
    const double cpu = CpuSeconds(RUSAGE_CHILDREN);
    m.round = RunRound(settings.clients, settings.requestsPerClient, pick, [](const std::string& file) {
        if (RunToEnd({MELVANEFINGERPRINT_PATH, file}) != 0) throw BenchFailure("MelvaneFingerprint failed for " + file);
    });
    m.cpuPerRequest = (CpuSeconds(RUSAGE_CHILDREN) - cpu) / static_cast<double>(RequestCount(settings));
    return m;
}

Measured ServerRound(const Settings& settings, const Pick& pick, ServerUnderTest& server,
                     const std::vector<Expected>& expected) {
    auto fragmentFor = [&](const std::string& file) -> const std::string& {
        return std::find_if(expected.begin(), expected.end(), [&](const Expected& e) { return e.file == file; })->fragment;
    };
    Measured m;
    server.CheckAlive();
    const double serverCpu = ProcessCpuSeconds(server.ServerPid());
    const double serviceCpu = ProcessCpuSeconds(server.ServicePid());
    m.round = RunRound(settings.clients, settings.requestsPerClient, pick, [&](const std::string& file) {
        const std::string reply = AskServer(server.Pipe(), file);
        if (reply.find(fragmentFor(file)) == std::string::npos) throw BenchFailure("wrong reply for " + file + ": " + reply);
    });
    server.CheckAlive();
    const double n = static_cast<double>(RequestCount(settings));
    m.cpuPerRequest = (ProcessCpuSeconds(server.ServerPid()) - serverCpu) / n;
    m.serviceCpuPerRequest = (ProcessCpuSeconds(server.ServicePid()) - serviceCpu) / n;
    return m;
}

// Two rounds as one: all their latencies, the mean wall time and processor time.
Measured Merged(const Measured& a, const Measured& b) {
    Measured m;
    m.round.latencies = a.round.latencies;
    m.round.latencies.insert(m.round.latencies.end(), b.round.latencies.begin(), b.round.latencies.end());
    std::sort(m.round.latencies.begin(), m.round.latencies.end());
    m.round.wallSeconds = (a.round.wallSeconds + b.round.wallSeconds) / 2;
    m.cpuPerRequest = (a.cpuPerRequest + b.cpuPerRequest) / 2;
    return m;
}

void ReportRound(benchmark::State& state, const std::string& prefix, const Measured& m, std::size_t requests) {
    state.counters[prefix + "per_s"] = static_cast<double>(requests) / m.round.wallSeconds;
    state.counters[prefix + "p50_ms"] = Percentile(m.round.latencies, 0.50) * 1e3;
    state.counters[prefix + "p99_ms"] = Percentile(m.round.latencies, 0.99) * 1e3;
    state.counters[prefix + "cpu_ms"] = m.cpuPerRequest * 1e3;
}

std::vector<Expected> ExpectedReplies(const FixtureFiles& files, bool knownFile) {
    std::vector<Expected> expected;
    if (knownFile) {
        expected.push_back({files.known.path, "<TITLE>" + std::string(kStoredTitle) + "</TITLE>"});
    } else {
        for (const auto& audio : files.unknown)
            expected.push_back({audio.path, "<FILENAME>" + audio.path + "</FILENAME><TITLE>" + audio.title + "</TITLE>"});
    }
    return expected;
}

// The decoder baseline runs before and after the server round and counts as their mean, so
// that a change of the machine's load during the run does not favour either side.
void BM_Identify(benchmark::State& state, bool knownFile) {
    const Settings settings;
    try {
        ServerUnderTest& server = SharedServer(settings);
        const std::vector<Expected> expected = ExpectedReplies(server.Files(), knownFile);
        // Client c starts with file c, so that the clients never ask for the same file at once.
        const Pick pick = [&](int c, int r) { return expected[static_cast<std::size_t>(c + r) % expected.size()].file; };
        const std::size_t requests = RequestCount(settings);

        for (auto _ : state) {
            state.counters["load1"] = LoadAverage1();
            const Measured decodeBefore = DecodeRound(settings, pick);
            const Measured served = ServerRound(settings, pick, server, expected);
            const int64_t hwmKiB = StatusKiB(server.ServerPid(), "VmHWM");
            const int64_t rssKiB = StatusKiB(server.ServerPid(), "VmRSS");
            const Measured decode = Merged(decodeBefore, DecodeRound(settings, pick));
            const Measured processes = FingerprintProcessRound(settings, pick);

            state.SetIterationTime(served.round.wallSeconds);
            ReportRound(state, "server_", served, requests);
            ReportRound(state, "decode_", decode, requests);
            ReportRound(state, "fpproc_", processes, requests);
            const double ratioDecode = served.round.wallSeconds / decode.round.wallSeconds;
            const double ratioProcesses = served.round.wallSeconds / processes.round.wallSeconds;
            const double cpuRatio = served.cpuPerRequest / decode.cpuPerRequest;
            state.counters["ratio_decode"] = ratioDecode;
            state.counters["ratio_fpproc"] = ratioProcesses;
            state.counters["cpu_ratio_decode"] = cpuRatio;
            state.counters["service_cpu_ms"] = served.serviceCpuPerRequest * 1e3;
            state.counters["VmRSS_ready_MiB"] = server.readyRssKiB / kKiBPerMiB;
            state.counters["VmHWM_MiB"] = hwmKiB / kKiBPerMiB;
            state.counters["VmRSS_after_MiB"] = rssKiB / kKiBPerMiB;
            state.counters["requests"] = static_cast<double>(requests);
            state.counters["load1_end"] = LoadAverage1();
            std::fprintf(stderr,
                         "%s: %zu requests, %d clients | server %.2f/s p50 %.0f ms p99 %.0f ms | decode %.2f/s p50 %.0f ms "
                         "p99 %.0f ms | MelvaneFingerprint %.2f/s | time ratio %.2f (decode) %.2f (processes) | "
                         "cpu/request server %.0f ms + service %.1f ms, decode %.0f ms (ratio %.2f) | server VmRSS ready "
                         "%.1f MiB, VmHWM %.1f MiB, VmRSS %.1f MiB | load %.2f .. %.2f\n",
                         knownFile ? "known_file" : "unknown_files", requests, settings.clients,
                         requests / served.round.wallSeconds, Percentile(served.round.latencies, 0.5) * 1e3,
                         Percentile(served.round.latencies, 0.99) * 1e3, requests / decode.round.wallSeconds,
                         Percentile(decode.round.latencies, 0.5) * 1e3, Percentile(decode.round.latencies, 0.99) * 1e3,
                         requests / processes.round.wallSeconds, ratioDecode, ratioProcesses,
                         served.cpuPerRequest * 1e3, served.serviceCpuPerRequest * 1e3, decode.cpuPerRequest * 1e3,
                         cpuRatio, server.readyRssKiB / kKiBPerMiB, hwmKiB / kKiBPerMiB, rssKiB / kKiBPerMiB,
                         state.counters["load1"].value, state.counters["load1_end"].value);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// ---- memory after bursts ----

// One server's figures over the burst rounds.
struct BurstServer {
    std::string name;
    std::unique_ptr<ServerUnderTest> server;
    double wallSeconds = 0;  // the rounds' wall times added up
    int64_t peakAfterRoundKiB = 0;
    int64_t afterKiB = 0;    // right after the last reply
    int64_t settledKiB = 0;  // kSettleTime later, without requests
};

constexpr auto kSettleTime = std::chrono::seconds(1);

void BurstRound(const Settings& settings, BurstServer& target,
                const std::vector<Expected>& expected) {
    const Pick pick = [&](int c, int) {
        return expected[static_cast<std::size_t>(c) % expected.size()].file;
    };
    Settings one = settings;
    one.requestsPerClient = 1;
    const Measured m = ServerRound(one, pick, *target.server, expected);
    target.wallSeconds += m.round.wallSeconds;
    target.peakAfterRoundKiB =
        std::max(target.peakAfterRoundKiB, StatusKiB(target.server->ServerPid(), "VmRSS"));
}

// Starts this build's server and, with MELVANE_BENCH_BASELINE_SERVER naming another build's
// Melvane, that one beside it; runs the rounds alternately on each, so that both see the same
// load, and reports each one's ready and after-burst memory and its requests a second.
void BM_MemoryAfterBursts(benchmark::State& state) {
    const Settings settings;
    const int rounds = static_cast<int>(EnvNumber("MELVANE_BENCH_ROUNDS", 35));
    try {
        std::vector<BurstServer> servers;
        servers.push_back({"server", std::make_unique<ServerUnderTest>(settings)});
        if (const char* baseline = std::getenv("MELVANE_BENCH_BASELINE_SERVER");
            baseline && *baseline)
            servers.push_back({"baseline", std::make_unique<ServerUnderTest>(settings, baseline)});
        for (auto _ : state) {
            state.counters["load1"] = LoadAverage1();
            const std::vector<Expected> expected =
                ExpectedReplies(servers.front().server->Files(), false);
            for (int r = 0; r < rounds; ++r)
                for (BurstServer& s : servers) BurstRound(settings, s, expected);
            for (BurstServer& s : servers) s.afterKiB = StatusKiB(s.server->ServerPid(), "VmRSS");
            std::this_thread::sleep_for(kSettleTime);
            state.counters["load1_end"] = LoadAverage1();
            const double requests = static_cast<double>(rounds) * settings.clients;
            double totalWall = 0;
            for (BurstServer& s : servers) {
                s.settledKiB = StatusKiB(s.server->ServerPid(), "VmRSS");
                totalWall += s.wallSeconds;
                const std::string p = s.name + "_";
                const double ready = static_cast<double>(s.server->readyRssKiB);
                state.counters[p + "per_s"] = requests / s.wallSeconds;
                state.counters[p + "VmRSS_ready_MiB"] = ready / kKiBPerMiB;
                state.counters[p + "ready_s"] = s.server->serverReadySeconds;
                state.counters[p + "VmRSS_peak_round_MiB"] =
                    static_cast<double>(s.peakAfterRoundKiB) / kKiBPerMiB;
                state.counters[p + "VmRSS_after_MiB"] =
                    static_cast<double>(s.afterKiB) / kKiBPerMiB;
                state.counters[p + "VmRSS_settled_MiB"] =
                    static_cast<double>(s.settledKiB) / kKiBPerMiB;
                state.counters[p + "after_over_ready"] = static_cast<double>(s.afterKiB) / ready;
                state.counters[p + "settled_over_ready"] =
                    static_cast<double>(s.settledKiB) / ready;
                std::fprintf(stderr,
                             "bursts %s: ready after %.1f s; %d rounds of %d requests, %.2f "
                             "requests/s | VmRSS ready %.1f "
                             "MiB, highest after "
                             "a round %.1f MiB, after the last round %.1f MiB (%.2f x ready), %lld "
                             "s later %.1f MiB "
                             "(%.2f x ready)\n",
                             s.name.c_str(), s.server->serverReadySeconds, rounds, settings.clients,
                             requests / s.wallSeconds, ready / kKiBPerMiB,
                             static_cast<double>(s.peakAfterRoundKiB) / kKiBPerMiB,
                             static_cast<double>(s.afterKiB) / kKiBPerMiB,
                             static_cast<double>(s.afterKiB) / ready,
                             static_cast<long long>(kSettleTime.count()),
                             static_cast<double>(s.settledKiB) / kKiBPerMiB,
                             static_cast<double>(s.settledKiB) / ready);
            }
            if (servers.size() == 2) {
                // Throughput of this build over the baseline's: below 1 is a loss.
                const double ratio = servers[1].wallSeconds / servers[0].wallSeconds;
                state.counters["per_s_ratio_baseline"] = ratio;
                std::fprintf(stderr,
                             "bursts: requests/s of this build over the baseline's %.3f | load "
                             "%.2f .. %.2f\n",
                             ratio, state.counters["load1"].value,
                             state.counters["load1_end"].value);
            }
            state.SetIterationTime(totalWall);
        }
        for (BurstServer& s : servers) {
            std::string report;
            s.server->Stop(report);
            std::fprintf(stderr, "%s: %s\n", s.name.c_str(), report.c_str());
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void StopSharedServer() {
    if (!gServer) return;
    std::string report;
    gServer->Stop(report);
    std::fprintf(stderr, "%s\n", report.c_str());
    gServer.reset();
}

}  // namespace

BENCHMARK_CAPTURE(BM_Identify, unknown_files, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Identify, known_file, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryAfterBursts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    InstallInterruptHandler();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int code = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
        StopSharedServer();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "server benchmark: %s\n", error.what());
        code = 1;
    }
    gServer.reset();  // kills what still runs and removes the temporary folder
    benchmark::Shutdown();
    if (!gStartError.empty()) code = 1;
    return Interrupted() ? 130 : code;
}
