// Round trip of one request through the socket server with a trivial handler, against a raw
// Unix-socket echo server (SOCK_SEQPACKET, one blocking thread per connection) measured in the
// same run. Reports p50/p99 latencies and the ratio of the server's p50 to the raw echo's p50,
// for one client and for 64 clients at once.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/melvane_share_unit.h"
#include "service/pipeserver_unit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;

// The folder is made on the first call and shared by all later ones, so the same name gives the
// same path again; the benchmarks rely on this to let client and server meet. mkdtemp writes into
// its argument, hence the local array.
std::string TempSocketPath(const char* name) {
    static std::string folder = [] {
        char pattern[] = "/tmp/melvane-bench-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    return folder + "/" + name;
}

// The zeroed struct and the -1 keep the path terminated. The longest path used here, with
// "pipe64", has 32 characters, well within sun_path.
sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// The baseline: accept, then echo every packet back from a thread of its own per connection.
class RawEchoServer {
public:
    // Socket and stop descriptor are ready before the thread starts. Since the socket already
    // listens, a client may connect as soon as the constructor returns, even if Run has not
    // reached accept yet.
    explicit RawEchoServer(const std::string& path) : path_(path) {
        ::unlink(path.c_str());
        // SOCK_SEQPACKET keeps packet boundaries, so one packet is one request and no length
        // prefix is needed.
        listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address = Address(path);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, SOMAXCONN);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        listener_ = std::thread([this] { Run(); });
    }
    // The listener is joined first; after that nothing adds to echoes_ and it can be walked
    // without a lock. Echo threads end when their peer closes, so every client must be gone before
    // the server is destroyed, or the join waits on.
    ~RawEchoServer() {
        ::eventfd_write(stopFd_, 1);
        listener_.join();
        for (auto& t : echoes_) t.join();
        ::close(listenFd_);
        ::close(stopFd_);
        ::unlink(path_.c_str());
    }

private:
    void Run() {
        for (;;) {
            // Waits without a timeout for a connection or the stop signal, so the idle listener
            // takes no processor time from the measurement.
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            ::poll(fds, 2, -1);
            // The event is not read, and stop is looked at before a pending connection, so
            // shutdown wins over new clients.
            if (fds[1].revents & POLLIN) return;
            int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The descriptor is captured by value and from here on belongs to the echo thread,
            // which closes it.
            if (connection >= 0) echoes_.emplace_back([connection] { Echo(connection); });
        }
    }
    static void Echo(int connection) {
        std::string buffer;
        for (;;) {
            // Returns the full length of the next packet without taking it from the queue, so the
            // buffer can be sized exactly. Zero or less, as after the peer has closed, ends the
            // thread.
            ssize_t size = ::recv(connection, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (size <= 0) break;
            buffer.resize(static_cast<std::size_t>(size));
            if (::recv(connection, buffer.data(), buffer.size(), 0) != size) break;
            if (::send(connection, buffer.data(), buffer.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(connection);
    }

    std::string path_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread listener_;
    std::vector<std::thread> echoes_;
};

// One blocking connection. The reply buffer is a member, so an object serves one thread at a time.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address = Address(path);
        // A failed connect is only noted; callers have to ask ok() before they count on replies.
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }
    // One request and its reply; false when the reply is missing or wrong.
    bool RoundTrip(const std::string& request) {
        // Without MSG_NOSIGNAL a vanished server would end the whole benchmark by SIGPIPE instead
        // of giving false.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
        ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size <= 0) return false;
        reply_.resize(static_cast<std::size_t>(size));
        // The comparison falls within the measured time, for both servers alike.
        return ::recv(fd_, reply_.data(), reply_.size(), 0) == size && reply_ == request;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string reply_;
};

// Built on the first call and then shared by all client threads, which only read it. Both servers
// get the same bytes, so their ratio compares equal payloads.
const std::string& Request() {
    static const std::string request = melvane::SaveClientApiDocument(
        *melvane::CreateErrorResponse("/home/user/Musik/Interpret/Album/01 - Titel.mp3"));
    return request;
}

// Takes a copy because it sorts. The index is rounded down: for 20,000 values and 0.99 it is
// 19799.01, thus 19799, and 1.0 gives the largest value. No values give 0.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// p50 of the baselines, remembered for the ratios of the server runs that follow them.
double g_rawSingleP50 = 0;
// Zero means the baseline has not run, for instance because a filter left it out; the ratios are
// then omitted.
double g_rawManyP50 = 0;
double g_rawManyP99 = 0;

void Report(benchmark::State& state, const std::vector<double>& latencies, bool failed) {
    if (failed) state.SkipWithError("wrong or missing reply");
    state.counters["p50_us"] = Percentile(latencies, 0.50);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
    state.counters["max_us"] = Percentile(latencies, 1.0);
}

// Every trip is timed by hand, so storing the latency stays outside the figure. A failure is
// remembered while the loop goes on to its end.
std::vector<double> SingleClient(benchmark::State& state, const std::string& path, bool& failed) {
    Client client(path);
    failed = !client.ok();
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = Clock::now();
        failed |= !client.RoundTrip(Request());
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
    }
    return latencies;
}

// 64 clients at once, each doing `perClient` round trips; one benchmark iteration is the batch.
std::vector<double> ManyClients(benchmark::State& state, const std::string& path, bool& failed) {
    // With 200 trips a batch yields 64 * 200 = 12,800 latencies.
    const int perClient = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    std::mutex lock;
    std::atomic<bool> wrong{false};
    for (auto _ : state) {
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c) {
            threads.emplace_back([&] {
                // Each thread connects for itself, so connecting counts towards the batch time but
                // not towards the single latencies.
                Client client(path);
                std::vector<double> own;
                if (!client.ok()) wrong = true;
                for (int r = 0; r < perClient && client.ok(); ++r) {
                    auto begin = Clock::now();
                    if (!client.RoundTrip(Request())) wrong = true;
                    own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
                }
                // Taken once per thread, after its last trip, so waiting for the lock does not
                // enter a latency.
                std::lock_guard<std::mutex> guard(lock);
                latencies.insert(latencies.end(), own.begin(), own.end());
            });
        }
        // Joining completes both the batch and `latencies` before the time is read.
        for (auto& t : threads) t.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    failed = wrong.load();
    return latencies;
}

std::unique_ptr<melvane::TPipeServer> StartPipeServer(const std::string& path) {
    auto server = std::make_unique<melvane::TPipeServer>(path);
    // The handler is set before Start and only copies the request, leaving the server's own
    // transport as the thing measured.
    server->SetOnReceive([](melvane::TPipeServerIOHandler&, const std::string& in, std::string& out) {
        out = in;
    });
    server->Start();
    return server;
}

void BM_RawEcho_OneClient(benchmark::State& state) {
    RawEchoServer server(TempSocketPath("raw1"));
    bool failed = false;
    // The client lives inside this call and has closed its connection before `server` is
    // destroyed, as the echo threads need.
    auto latencies = SingleClient(state, TempSocketPath("raw1"), failed);
    Report(state, latencies, failed);
    g_rawSingleP50 = Percentile(latencies, 0.5);
}

void BM_PipeServer_OneClient(benchmark::State& state) {
    auto server = StartPipeServer(TempSocketPath("pipe1"));
    bool failed = false;
    auto latencies = SingleClient(state, TempSocketPath("pipe1"), failed);
    Report(state, latencies, failed);
    // A value of 2 would mean that the server's median trip takes twice as long as the raw echo's.
    if (g_rawSingleP50 > 0) state.counters["p50_ratio_to_raw"] = Percentile(latencies, 0.5) / g_rawSingleP50;
}

void BM_RawEcho_64Clients(benchmark::State& state) {
    RawEchoServer server(TempSocketPath("raw64"));
    bool failed = false;
    auto latencies = ManyClients(state, TempSocketPath("raw64"), failed);
    Report(state, latencies, failed);
    g_rawManyP50 = Percentile(latencies, 0.5);
    g_rawManyP99 = Percentile(latencies, 0.99);
}

void BM_PipeServer_64Clients(benchmark::State& state) {
    auto server = StartPipeServer(TempSocketPath("pipe64"));
    bool failed = false;
    auto latencies = ManyClients(state, TempSocketPath("pipe64"), failed);
    Report(state, latencies, failed);
    if (g_rawManyP50 > 0) {
        state.counters["p50_ratio_to_raw"] = Percentile(latencies, 0.5) / g_rawManyP50;
        state.counters["p99_ratio_to_raw"] = Percentile(latencies, 0.99) / g_rawManyP99;
    }
}

// Each baseline is registered ahead of the server run that divides by its result; swapping a pair
// would lose the ratio. The fixed count of 20,000 leaves 200 samples above the p99.
BENCHMARK(BM_RawEcho_OneClient)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_PipeServer_OneClient)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_RawEcho_64Clients)->UseManualTime()->Arg(200)->Iterations(5);
BENCHMARK(BM_PipeServer_64Clients)->UseManualTime()->Arg(200)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
