/*
 * Serves HTTP/1.1 with one I/O thread, the one inside Run, which owns epoll and all connections,
 * and a pool of workers that run the handler. A connection reads a head and a body, waits for a
 * worker, writes the answer, then closes or reads again. Workers touch no connection: they put the
 * answer under the connection's key into a locked list and wake the I/O thread through an eventfd.
 * Bind must succeed before Run. Stop may come from another thread, since it only sets an atomic
 * flag and writes to the eventfd.
 */
#include "webservice/webservice_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/exception.h"
#include "platform/unique_fd.h"
#include "webservice/client_address.h"
#include "webservice/http_request_head.h"

namespace melvane {

namespace {

using Clock = std::chrono::steady_clock;

// Epoll events carry a key, not a pointer. Keys 0 and 1 are taken by the listener and the eventfd,
// which is why nextKey starts at 2.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

// For any other address family the zero-filled buffer is returned as empty text.
std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

// The last address of X-Forwarded-For: the one the trusted proxy itself saw.
std::string LastForwarded(const std::string& header) {
    const std::size_t comma = header.rfind(',');
    std::string last = comma == std::string::npos ? header : header.substr(comma + 1);
    // "a, b " gives "b". For a blank entry the first erase empties the string, and npos + 1 in the
    // second wraps to 0, which is a valid position in an empty string.
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    return last;
}

// The length is passed in because the body does not always tell it: a file answer has its size
// elsewhere.
std::string ResponseHead(const TServiceResponse& answer, std::size_t length, bool keepAlive) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + HttpReason(answer.status) + "\r\n";
    if (!answer.contentType.empty()) head += "Content-Type: " + answer.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (answer.status == 405) head += "Allow: GET, HEAD, POST\r\n";
    if (answer.retryAfterSeconds > 0) head += "Retry-After: " + std::to_string(answer.retryAfterSeconds) + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

TServiceResponse FixedText(int status, const char* text) {
    TServiceResponse answer;
    answer.status = status;
    answer.contentType = kTextContentType;
    answer.body = std::string(text) + "\n";
    return answer;
}

// Handlers run here, a fixed number of threads taking jobs in order.
class TWorkerPool {
public:
    // A setting of 0 or less still gives one thread, as otherwise no job would ever run. The
    // threads start in the constructor's body, when the members they use, including fStop declared
    // after them, are initialized.
    explicit TWorkerPool(int threads) {
        for (int i = 0; i < std::max(1, threads); ++i) fThreads.emplace_back([this] { Work(); });
    }
    ~TWorkerPool() {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fStop = true;
        }
        fWake.notify_all();
        for (auto& thread : fThreads) thread.join();
    }
    void Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fJobs.push_back(std::move(job));
        }
        fWake.notify_one();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(fLock);
                fWake.wait(guard, [this] { return fStop || !fJobs.empty(); });
                // Looks at the queue and not at fStop: jobs posted before the stop are still run,
                // and a thread leaves only once nothing is queued.
                if (fJobs.empty()) return;
                job = std::move(fJobs.front());
                fJobs.pop_front();
            }
            // Runs without the lock, so other threads can take jobs meanwhile. A job must not
            // throw, because an exception leaving the thread's function ends the process.
            job();
        }
    }
    std::mutex fLock;
    std::condition_variable fWake;
    std::deque<std::function<void()>> fJobs;
    std::vector<std::thread> fThreads;
    bool fStop = false;
};

// One client connection, going kHead, kBody, kWorking, kWriting and, when kept alive, back to
// kHead. Only the I/O thread reads or changes it.
struct Connection {
    enum class State { kHead, kBody, kWorking, kWriting };

    uint64_t key = 0;
    UniqueFd socket;
    std::string peer;       // the peer's address as text
    std::string identity;   // what the per-address limit counts (empty: not limited)
    State state = State::kHead;
    Clock::time_point deadline;
    // May hold the start of the next request behind the current one, so taking a request removes
    // just its own bytes.
    std::string in;         // received bytes not yet taken by a request
    THttpRequestHead head;
    THeadVerdict verdict;
    // The answer being written: `out` first, then the file range.
    std::string out;
    std::size_t outDone = 0;
    UniqueFd file;
    off_t fileOffset = 0;
    off_t fileEnd = 0;
    bool closeAfter = false;

    int fd() const { return socket.get(); }
};

// An answer made by a worker, waiting for the I/O thread.
struct Finished {
    // A key instead of a pointer, because the connection may be closed while the worker is still
    // busy. Keys are not reused, so a late answer cannot reach another client.
    uint64_t key = 0;
    TServiceResponse answer;
    UniqueFd file;
};

}  // namespace

struct THttpFrontend::Impl {
    Impl(THttpHandler h, THttpSettings s) : handler(std::move(h)), settings(std::move(s)) {
        wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epollFd.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!wakeFd || !epollFd) throw Exception("cannot create the server's event descriptors");
        // Kept in the form ClientIdentity gives, the same form Accept compares them in.
        for (const std::string& proxy : settings.trustedProxies) trusted.push_back(ClientIdentity(proxy));
    }
    ~Impl() { connections.clear(); }

    int Bind(const std::string& host, int port);
    bool Run();
    void Wake() {
        // An eventfd adds up what is written, so several wakes before one read merge into one. The
        // result can be ignored: a write that fails because the counter is full leaves the
        // descriptor readable anyway.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd.get(), &one, sizeof one);
    }

    // Replaces the whole set of watched events. Without EPOLLET the watch is level-triggered: a
    // socket with unread bytes is reported again on the next wait. EPOLLERR and EPOLLHUP are
    // reported even when not asked for.
    void Watch(Connection& c, uint32_t events, bool add = false) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = c.key;
        ::epoll_ctl(epollFd.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd(), &event);
    }
    bool IsTrusted(const std::string& peerIdentity) const {
        return std::find(trusted.begin(), trusted.end(), peerIdentity) != trusted.end();
    }
    void Accept();
    void Refuse(UniqueFd fd);
    void Close(uint64_t key);
    void OnEvent(uint64_t key, uint32_t events);
    void Read(Connection& c);
    void Advance(Connection& c);
    // False when the head was answered at once (the connection may be gone).
    bool StartRequest(Connection& c);
    void Dispatch(Connection& c);
    void Answer(Connection& c, const TServiceResponse& answer, UniqueFd file = UniqueFd());
    void Write(Connection& c);
    void AfterAnswer(Connection& c);
    void CollectFinished();
    void Sweep(Clock::time_point now);
    Clock::time_point After(int ms) const { return Clock::now() + std::chrono::milliseconds(ms); }

    THttpHandler handler;
    THttpSettings settings;
    std::vector<std::string> trusted;
    UniqueFd listenFd;
    UniqueFd wakeFd;
    UniqueFd epollFd;
    bool listening = false;
    std::atomic<bool> stopped{false};
    std::atomic<bool> running{false};
    uint64_t nextKey = 2;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    // Open connections per identity; Close removes an entry when its count reaches 0, so the table
    // does not keep clients that left.
    std::unordered_map<std::string, int> perClient;
    // Connections in state kWorking. It drops once for each, either in Close or in
    // CollectFinished.
    int working = 0;
    std::mutex finishedLock;
    std::vector<Finished> finished;
    // Declared last and so destroyed first: its destructor waits for the workers, whose jobs still
    // use the handler, the finished list and wakeFd.
    std::unique_ptr<TWorkerPool> pool;
};

int THttpFrontend::Impl::Bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // "[name]" becomes "name", because getaddrinfo takes an IPv6 address without brackets. An
    // empty host becomes a null pointer, which together with AI_PASSIVE means all local addresses.
    const std::string name = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        throw Exception("cannot listen on " + host + ":" + service);
    UniqueFd fd;
    for (addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
        fd.reset(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A failed address is dropped, and the empty fd lets the loop try the next one. The first
        // address that can be bound and listened on is the only one used.
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) fd.reset();
    }
    ::freeaddrinfo(found);
    if (!fd) throw Exception("cannot listen on " + host + ":" + service);
    // The port is read back from the socket because port 0 lets the system choose one, and the
    // caller needs the real number.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
    listenFd = std::move(fd);
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

// Takes the descriptor by value, so the connection closes on return. The answer is built once, and
// it never waits for the client, as this runs on the I/O thread.
void THttpFrontend::Impl::Refuse(UniqueFd fd) {
    static const std::string kBusy = [] {
        TServiceResponse answer = FixedText(503, "too many connections");
        answer.retryAfterSeconds = 1;
        return ResponseHead(answer, answer.body.size(), false) + answer.body;
    }();
    // Fits any empty socket buffer; what does not go out is dropped with the connection.
    [[maybe_unused]] const ssize_t sent = ::send(fd.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void THttpFrontend::Impl::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        UniqueFd fd(::accept4(listenFd.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // A waiting client keeps the listener readable, so leaving it in epoll would make Run
            // spin without being able to accept. Sweep adds it again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting until the next sweep.
                ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, listenFd.get(), nullptr);
                listening = false;
            }
            return;
        }
        auto c = std::make_unique<Connection>();
        c->peer = AddressText(peer);
        const std::string identity = ClientIdentity(c->peer);
        // A trusted proxy gets no identity: it carries many clients, so the per-client limit skips
        // it, though maxConnections still counts it. Dispatch also relies on the empty identity.
        if (!IsTrusted(identity)) c->identity = identity;
        if (static_cast<int>(connections.size()) >= settings.maxConnections ||
            (!c->identity.empty() && perClient[c->identity] >= settings.maxConnectionsPerClient)) {
            Refuse(std::move(fd));
            continue;
        }
        if (!c->identity.empty()) ++perClient[c->identity];
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c->socket = std::move(fd);
        c->key = nextKey++;
        c->deadline = After(settings.headerTimeoutMs);
        // Watching before the connection is in the map does no harm, since events are handled by
        // this same thread after Accept has returned.
        Watch(*c, EPOLLIN | EPOLLRDHUP, true);
        connections.emplace(c->key, std::move(c));
    }
}

// Destroys the Connection, so a reference to it is dead afterwards and callers return at once. An
// unknown key is ignored, which covers events of a connection closed earlier in the same batch.
void THttpFrontend::Impl::Close(uint64_t key) {
    const auto it = connections.find(key);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    if (c.state == Connection::State::kWorking) --working;
    if (!c.identity.empty()) {
        const auto count = perClient.find(c.identity);
        if (count != perClient.end() && --count->second <= 0) perClient.erase(count);
    }
    ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, c.fd(), nullptr);
    connections.erase(it);
}

void THttpFrontend::Impl::OnEvent(uint64_t key, uint32_t events) {
    const auto it = connections.find(key);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    if (events & EPOLLERR) return Close(key);
    // Input is not read while an answer is being written; bytes that arrive wait in the socket
    // until AfterAnswer watches for them again.
    if (c.state == Connection::State::kWriting) {
        if (events & (EPOLLOUT | EPOLLHUP)) Write(c);
        return;
    }
    if (c.state == Connection::State::kWorking) {
        // The client went away while its request runs: the answer is dropped when it comes.
        if (events & (EPOLLHUP | EPOLLRDHUP)) Close(key);
        return;
    }
    Read(c);
}

void THttpFrontend::Impl::Read(Connection& c) {
    // Reads until the socket is empty or the buffer passes its bound. Bytes left in the socket by
    // the bound are reported again, as the watch is level-triggered.
    const uint64_t key = c.key;
    for (;;) {
        char piece[kReadPiece];
        const ssize_t got = ::recv(c.fd(), piece, sizeof piece, 0);
        if (got > 0) {
            c.in.append(piece, static_cast<std::size_t>(got));
            // Never more than one request head or body ahead.
            if (c.in.size() > kMaxRequestHead + settings.maxBody + kReadPiece) break;
            continue;
        }
        if (got == 0) return Close(key);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Close(key);
    }
    Advance(c);
}

// Moves a reading connection on as far as its bytes allow.
void THttpFrontend::Impl::Advance(Connection& c) {
    if (c.state == Connection::State::kHead) {
        // The blank line is looked for only where a head of the allowed size can end: a longer
        // head is refused the same way however its bytes arrived, and the body bytes that may
        // follow in the buffer are not scanned.
        const std::string_view window = std::string_view(c.in).substr(0, kMaxRequestHead + 4);
        std::size_t end = window.find("\r\n\r\n");
        std::size_t skip = 4;
        // Bare line feeds end a head too, and the earlier of the two endings wins. For "GET /
        // HTTP/1.1\n\nab" the end is 14 and the skip 2, so 16 bytes are removed and "ab" stays as
        // the body.
        const std::size_t bare = window.find("\n\n");
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
            end = bare;
            skip = 2;
        }
        // The window leaves room for four bytes after the limit, so the two-byte ending can be
        // found one or two bytes too far; such a head counts as too large.
        if (end != std::string::npos && end > kMaxRequestHead) end = std::string::npos;
        if (end == std::string::npos) {
            // Up to the limit the head may still be incomplete, and the connection just waits for
            // more bytes or its deadline.
            if (c.in.size() > kMaxRequestHead)
                Answer(c, FixedText(431, "request head too large"));
            return;
        }
        if (!ParseRequestHead(std::string_view(c.in).substr(0, end), c.head)) {
            c.closeAfter = true;
            return Answer(c, FixedText(400, "bad request"));
        }
        c.in.erase(0, end + skip);
        if (!StartRequest(c)) return;
    }
    // A request without a body has length 0 and is dispatched in the same call.
    if (c.state == Connection::State::kBody && c.in.size() >= c.verdict.bodyLength) Dispatch(c);
}

bool THttpFrontend::Impl::StartRequest(Connection& c) {
    c.verdict = JudgeRequestHead(c.head, settings.maxBody);
    if (c.verdict.status != 0) {
        // A refused request may have body bytes still to come that could not be told from a next
        // request, so the connection is not kept.
        c.closeAfter = true;
        Answer(c, FixedText(c.verdict.status, c.verdict.text));
        return false;
    }
    c.state = Connection::State::kBody;
    // Covers the whole body: Read does not extend it, so a body that trickles in still has to be
    // complete within bodyTimeoutMs.
    c.deadline = After(settings.bodyTimeoutMs);
    // The client is holding the body back until it gets this line. When the body is already in the
    // buffer, the interim answer is left out.
    if (c.verdict.expectContinue && c.in.size() < c.verdict.bodyLength) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] const ssize_t sent = ::send(c.fd(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    return true;
}

void THttpFrontend::Impl::Dispatch(Connection& c) {
    c.state = Connection::State::kWorking;
    ++working;
    // Without EPOLLIN, bytes of a next request stay in the socket and do not wake the loop; only
    // the client's leaving is reported.
    Watch(c, EPOLLRDHUP);
    std::string client = c.peer;
    // The forwarded address is used only for a peer without an identity, as Accept leaves it for
    // trusted proxies. If its last entry gives no identity, the peer's own address stays.
    if (c.identity.empty() && !trusted.empty()) {
        const std::string forwarded = LastForwarded(c.head.Field("x-forwarded-for"));
        if (!ClientIdentity(forwarded).empty()) client = forwarded;
    }
    // One owner for what the request's views point at while a worker handles it.
    struct Job {
        std::string method;
        std::string path;
        std::string body;
        std::string client;
    };
    // Shared, because std::function must be able to copy the lambda. The strings live as long as
    // the job, which the views in TServiceRequest need.
    auto job = std::make_shared<Job>();
    if (c.in.size() == c.verdict.bodyLength) {
        job->body.swap(c.in);   // the usual case: nothing pipelined behind the body
    } else {
        job->body.assign(c.in, 0, c.verdict.bodyLength);
        c.in.erase(0, c.verdict.bodyLength);
    }
    job->path = c.head.target.substr(0, c.head.target.find('?'));
    job->method = c.head.method;   // the answer still looks at it (HEAD)
    job->client = std::move(client);
    // Captures the key and the job but not the connection, which may be closed before the worker
    // gets to it.
    pool->Post([this, key = c.key, job] {
        Finished done;
        done.key = key;
        try {
            done.answer = handler(TServiceRequest{job->method, job->path, job->body, job->client});
        } catch (...) {
            done.answer = FixedText(500, "internal error");
        }
        if (!done.answer.filePath.empty()) {
            // Opened on the worker so that the I/O thread does not wait for the disk. Once open,
            // the file can still be sent if its name is deleted before the answer goes out.
            done.file.reset(::open(done.answer.filePath.c_str(), O_RDONLY | O_CLOEXEC));
            if (!done.file) done.answer = FixedText(404, "not found");
        }
        {
            std::lock_guard<std::mutex> guard(finishedLock);
            finished.push_back(std::move(done));
        }
        // Comes after the answer is in the list; the other way round the I/O thread could wake,
        // find nothing and go back to waiting.
        Wake();
    });
}

// Starts writing at once and can finish, or close the connection, before it returns. Callers must
// not use the connection afterwards.
void THttpFrontend::Impl::Answer(Connection& c, const TServiceResponse& answer, UniqueFd file) {
    const bool head = c.head.method == "HEAD";
    // State kHead means no request was accepted, as with a 431, so where the next one would start
    // is unknown and the connection closes.
    c.closeAfter = c.closeAfter || !c.verdict.keepAlive || c.state == Connection::State::kHead || stopped.load();
    const std::size_t length = file ? static_cast<std::size_t>(answer.fileSize) : answer.body.size();
    c.out = ResponseHead(answer, length, !c.closeAfter);
    // For HEAD the head keeps the length a GET would get, but neither body nor file is queued; the
    // file closes with the parameter.
    if (!head) {
        if (file) {
            c.file = std::move(file);
            c.fileOffset = 0;
            c.fileEnd = static_cast<off_t>(answer.fileSize);
        } else {
            c.out += answer.body;
        }
    }
    c.outDone = 0;
    c.state = Connection::State::kWriting;
    c.deadline = After(settings.writeTimeoutMs);
    Watch(c, EPOLLOUT);
    Write(c);
}

void THttpFrontend::Impl::Write(Connection& c) {
    const uint64_t key = c.key;
    // Continues where the last call stopped: if 300 of 500 bytes went out, the next call sends
    // from 300. When the socket is full the function returns, and the EPOLLOUT watch calls it
    // again.
    while (c.outDone < c.out.size()) {
        const ssize_t sent = ::send(c.fd(), c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Close(key);
        }
        c.outDone += static_cast<std::size_t>(sent);
        // Each bit of progress renews the deadline, so writeTimeoutMs limits a stall and not the
        // whole transfer; a large file may take longer.
        c.deadline = After(settings.writeTimeoutMs);
    }
    while (c.file && c.fileOffset < c.fileEnd) {
        // sendfile moves fileOffset on by itself, which is why the loop does not add `sent`.
        const ssize_t sent =
            ::sendfile(c.fd(), c.file.get(), &c.fileOffset, static_cast<std::size_t>(c.fileEnd - c.fileOffset));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Close(key);
        }
        if (sent == 0) return Close(key);   // the file shrank: the client sees a short answer
        c.deadline = After(settings.writeTimeoutMs);
    }
    AfterAnswer(c);
}

void THttpFrontend::Impl::AfterAnswer(Connection& c) {
    if (c.closeAfter || stopped.load()) {
        ::shutdown(c.fd(), SHUT_WR);
        return Close(c.key);
    }
    c.file.reset();
    c.out.clear();
    c.outDone = 0;
    // What belongs to the last request is reset. The key, the socket, the identity and the bytes
    // in `in` stay for the next one.
    c.head = THttpRequestHead();
    c.verdict = THeadVerdict();
    c.state = Connection::State::kHead;
    c.deadline = After(settings.headerTimeoutMs);
    Watch(c, EPOLLIN | EPOLLRDHUP);
    // Bytes already in the buffer cause no new epoll event, so a request that came with the last
    // one has to be started from here.
    if (!c.in.empty()) Advance(c);
}

void THttpFrontend::Impl::CollectFinished() {
    uint64_t value = 0;
    // Clears the eventfd before the list is taken. A worker that adds an answer later then wakes
    // the loop again; clearing afterwards could swallow that wake.
    [[maybe_unused]] const ssize_t got = ::read(wakeFd.get(), &value, sizeof value);
    std::vector<Finished> done;
    {
        std::lock_guard<std::mutex> guard(finishedLock);
        done.swap(finished);
    }
    for (Finished& f : done) {
        const auto it = connections.find(f.key);
        // The client left while the worker was busy. Close has already lowered `working`, so it is
        // not lowered again here.
        if (it == connections.end()) continue;
        --working;
        Answer(*it->second, f.answer, std::move(f.file));
    }
}

void THttpFrontend::Impl::Sweep(Clock::time_point now) {
    if (!listening && !stopped.load() && listenFd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenerKey;
        listening = ::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, listenFd.get(), &event) == 0;
    }
    // The keys are gathered first because Close and Answer may erase from the map, which must not
    // happen while it is being walked.
    std::vector<uint64_t> expired;
    for (const auto& [key, c] : connections)
        if (c->state != Connection::State::kWorking && c->deadline <= now) expired.push_back(key);
    for (uint64_t key : expired) {
        Connection& c = *connections[key];
        // A started head or body gets its 408; an idle connection and a stalled answer just end.
        if ((c.state == Connection::State::kHead && !c.in.empty()) || c.state == Connection::State::kBody) {
            c.closeAfter = true;
            c.state = Connection::State::kHead;
            Answer(c, FixedText(408, "request timeout"));
        } else {
            Close(key);
        }
    }
}

bool THttpFrontend::Impl::Run() {
    // Returns false without serving when Bind has not succeeded or Stop came first.
    if (!listenFd || stopped.load()) return false;
    pool = std::make_unique<TWorkerPool>(settings.workers);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &event);
    event.data.u64 = kListenerKey;
    listening = ::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, listenFd.get(), &event) == 0;
    running.store(true);
    Clock::time_point lastSweep = Clock::now();
    Clock::time_point stopBy{};
    for (;;) {
        if (stopped.load()) {
            // Runs once, as `listening` is cleared here. Connections still reading a request are
            // closed; those working or writing may finish.
            if (listening) {
                ::epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, listenFd.get(), nullptr);
                listening = false;
                listenFd.reset();
                stopBy = After(settings.writeTimeoutMs);
                std::vector<uint64_t> idle;
                for (const auto& [key, c] : connections)
                    if (c->state == Connection::State::kHead || c->state == Connection::State::kBody) idle.push_back(key);
                for (uint64_t key : idle) Close(key);
            }
            // Ends as soon as no connection is left. After stopBy, stalled writers are no longer
            // waited for, but answers still being made are.
            if (connections.empty() || (working == 0 && Clock::now() >= stopBy)) break;
        }
        epoll_event events[64];
        // Waits at most 100 ms, so deadlines and the stop flag are looked at even without traffic.
        // An interrupted wait returns -1, and the loop over the events is skipped.
        const int count = ::epoll_wait(epollFd.get(), events, 64, static_cast<int>(kSweepInterval.count()));
        for (int i = 0; i < count; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kListenerKey) {
                if (!stopped.load()) Accept();
            } else if (key == kWakeKey) {
                CollectFinished();
            } else {
                OnEvent(key, events[i].events);
            }
        }
        const Clock::time_point now = Clock::now();
        if (now - lastSweep >= kSweepInterval) {
            lastSweep = now;
            Sweep(now);
        }
    }
    // Waits for the workers before anything else is torn down.
    pool.reset();
    connections.clear();
    perClient.clear();
    running.store(false);
    return true;
}

// The lambda keeps a reference, so the service must outlive the front.
THttpFrontend::THttpFrontend(TMelvaneService& service, THttpSettings settings)
    : THttpFrontend([&service](const TServiceRequest& request) { return service.HandleRequest(request); },
                    std::move(settings)) {}

THttpFrontend::THttpFrontend(THttpHandler handler, THttpSettings settings)
    : fImpl(std::make_unique<Impl>(std::move(handler), std::move(settings))) {}

// Stop only asks and does not wait. Run works on fImpl, so it must have returned before the object
// is destroyed.
THttpFrontend::~THttpFrontend() { Stop(); }

int THttpFrontend::Bind(const std::string& host, int port) { return fImpl->Bind(host, port); }

bool THttpFrontend::Run() { return fImpl->Run(); }

void THttpFrontend::Stop() {
    // The flag is set before the wake so that the loop finds it set when it comes round.
    fImpl->stopped.store(true);
    fImpl->Wake();
}

bool THttpFrontend::Running() const { return fImpl->running.load(); }

// Also returns after a Stop, so a caller does not hang when Run never gets to start.
void THttpFrontend::WaitUntilReady() const {
    while (!fImpl->running.load() && !fImpl->stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TTrivialHttpServer::TTrivialHttpServer() {
    // Static, so the lambda needs no capture for it. All requests the front accepts get this same
    // text, whatever their path.
    static const std::string kBody =
        "<?xml version=\"1.0\"?><remoteapi><FGUID/><TGUID/><RATING>0</RATING></remoteapi>";
    fFront = std::make_unique<THttpFrontend>(
        [](const TServiceRequest&) {
            TServiceResponse answer;
            answer.contentType = kXmlContentType;
            answer.body = kBody;
            return answer;
        },
        THttpSettings());
}

TTrivialHttpServer::~TTrivialHttpServer() = default;
int TTrivialHttpServer::Bind(const std::string& host, int port) { return fFront->Bind(host, port); }
bool TTrivialHttpServer::Run() { return fFront->Run(); }
void TTrivialHttpServer::Stop() { fFront->Stop(); }
void TTrivialHttpServer::WaitUntilReady() const { fFront->WaitUntilReady(); }

}  // namespace melvane
