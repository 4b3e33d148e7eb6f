/*
 * Accepts connections on the loopback interface and runs each one on its own thread: the request
 * is read and parsed, stored in a shared list, and then passed to the handler together with a
 * connection object for writing the answer. Waits for incoming data are cut into short polls that
 * look at one stop flag, so blocked threads notice a shutdown. One mutex guards the request list,
 * the open descriptors and the growth of the worker list. The destructor relies on a fixed order
 * of stop, join, shutdown and join.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace melvane::testing {
namespace {

constexpr int kPollStepMs = 20;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Waits until `fd` is readable or the server stops; false on stop.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, kPollStepMs);
        // A hang-up or socket error also makes poll return a positive count, so true only means
        // that the next recv or accept will not wait; that call reports the actual outcome.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

bool ReadRequest(int fd, const std::atomic<bool>& stopping, HttpRequest& request) {
    std::string data;
    char buffer[16384];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        // The limit is tested before each read, so the buffer can pass 65536 bytes by at most one
        // read of 16384 before the request is refused.
        if (data.size() > kMaxHeaderBytes || !WaitReadable(fd, stopping)) return false;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return false;
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    // The head was cut before the blank line, so its last header has no line break: find then
    // gives npos, the rest of the text is taken, and the loop ends. Lines without a colon are
    // skipped.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    std::size_t length = 0;
    if (auto value = request.header("Content-Length")) length = std::stoul(*value);
    // The reads above may already have fetched part of the body. With Content-Length 10 and 4
    // bytes behind the blank line, the loop below waits for the other 6. Without the header,
    // length stays 0 and nothing more is read.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
        if (!WaitReadable(fd, stopping)) return false;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::string HeadText(int status, std::string_view contentType, long long contentLength,
                     const std::vector<std::string>& extraHeaders) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusReason(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
    // A negative length leaves the header out, so the client can recognise the end of the body
    // only by the connection closing.
    if (contentLength >= 0) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    head += "Connection: close\r\n";
    for (const std::string& line : extraHeaders) head += line + "\r\n";
    head += "\r\n";
    return head;
}

}  // namespace

std::string StatusReason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Any other code still gets a well-formed status line, for example "HTTP/1.1 206 Status".
        default: return "Status";
    }
}

// Compares both names in lower case and returns the first match, so a repeated header yields its
// earliest value.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string wanted = Lower(name);
    for (const auto& [key, value] : headers)
        if (Lower(key) == wanted) return value;
    return std::nullopt;
}

bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a connection closed by the client into an error return;
        // otherwise SIGPIPE would by default end the whole test process. The kernel may take only
        // part of the bytes, hence the loop.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool HttpConnection::respond(int status, std::string_view contentType, std::string_view body,
                             const std::vector<std::string>& extraHeaders) {
    return send(HeadText(status, contentType, static_cast<long long>(body.size()), extraHeaders) + std::string(body));
}

bool HttpConnection::respondHead(int status, std::string_view contentType, long long contentLength,
                                 const std::vector<std::string>& extraHeaders) {
    return send(HeadText(status, contentType, contentLength, extraHeaders));
}

void HttpConnection::waitForClose(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kPollStepMs) > 0) {
            // Incoming bytes are read and dropped, because a close shows up as a result of 0 only
            // after the pending data is consumed. EAGAIN and EINTR just mean another round.
            const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }
}

TestHttpServer::TestHttpServer(HttpHandler handler) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 64) != 0) {
        // The destructor does not run when the constructor throws, so the descriptor has to be
        // closed here.
        close(listenFd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t length = sizeof address;
    // Port 0 in bind lets the system pick a free port; the chosen number is read back here for
    // port_ and url().
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
    stopping_ = true;
    // Once the accept thread has ended, workers_ can no longer grow, so the loop below may walk it
    // without the lock.
    acceptThread_.join();
    {
        std::lock_guard lock(lock_);
        // Wakes workers blocked in a send or recv. The lock must be released before the joins,
        // since serve() takes it to finish. A handler that waits on something else holds up the
        // destructor until it returns.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    close(listenFd_);
}

std::string TestHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

std::size_t TestHttpServer::requestCount() const {
    std::lock_guard lock(lock_);
    return requests_.size();
}

void TestHttpServer::acceptLoop() {
    while (WaitReadable(listenFd_, stopping_)) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(lock_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestHttpServer::serve(int fd) {
    HttpRequest request;
    if (ReadRequest(fd, stopping_, request)) {
        {
            // Recorded before the handler runs, so a test that has received an answer already
            // finds its request in the list.
            std::lock_guard lock(lock_);
            requests_.push_back(request);
        }
        HttpConnection connection(fd, stopping_);
        handler_(request, connection);
    }
    // Closing and removing the descriptor under one lock keeps the destructor from shutting down a
    // number that the system has already given to another file.
    std::lock_guard lock(lock_);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

}  // namespace melvane::testing
