#pragma once
// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port for the web client's tests and
// benchmarks. Every connection carries one request; the handler writes the raw answer, so it can
// also stall, cut or redirect. Requests are recorded with their headers and bodies.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace melvane::testing {

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header value by name, any letter case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpConnection {
public:
    HttpConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    bool send(std::string_view bytes);
    // Status line, Content-Type (when not empty), Content-Length, Connection: close, the extra
    // header lines, then the body.
    bool respond(int status, std::string_view contentType, std::string_view body,
                 const std::vector<std::string>& extraHeaders = {});
    // Status line and headers announcing `contentLength` bytes; the body is up to the caller.
    bool respondHead(int status, std::string_view contentType, long long contentLength,
                     const std::vector<std::string>& extraHeaders = {});
    // Returns when the client closed the connection, the server stops, or `ms` passed.
    void waitForClose(int ms);
    bool stopping() const { return stopping_.load(); }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class TestHttpServer {
public:
    explicit TestHttpServer(HttpHandler handler);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;

private:
    void acceptLoop();
    void serve(int fd);

    HttpHandler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<HttpRequest> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptThread_;
};

std::string StatusReason(int status);

}  // namespace melvane::testing
