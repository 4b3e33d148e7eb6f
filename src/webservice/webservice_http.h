#pragma once
// The HTTP/1.1 front of the web service: one event-driven I/O thread and a pool of workers.
//
// Threads. The I/O thread (the caller of Run) accepts connections, reads request heads and
// bodies, writes answers and streams cache files, all without blocking, so an idle or slowly
// trickling connection costs a descriptor and a buffer but never a worker. A request is
// handed to a worker only when it is complete; the worker calls the handler and hands the
// answer back to the I/O thread, which writes it. Stop may be called from any thread.
//
// Limits. The head must arrive within headerTimeoutMs of the connection's start (or of the
// end of the previous answer on a kept-alive connection); the body within bodyTimeoutMs of
// the head; an answer that makes no progress for writeTimeoutMs ends its connection. One
// client address holds at most maxConnectionsPerClient connections (IPv6: one /64 counts as
// one address); a connection over a limit is answered 503 and closed at once. Methods other
// than GET, HEAD and POST answer 405 and a body length over the limit 413 before any body
// byte is read.
//
// Shutdown. Stop ends accepting and reading; requests already with a worker finish and their
// answers are written (within writeTimeoutMs), then Run returns.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webservice/webservice_handler.h"

namespace melvane {

struct THttpSettings {
    int workers = 16;
    int headerTimeoutMs = 5000;
    int bodyTimeoutMs = 30000;
    int writeTimeoutMs = 30000;
    int maxConnectionsPerClient = 32;
    int maxConnections = 4096;
    std::size_t maxBody = kMaxRequestBody;
    // Addresses of reverse proxies whose X-Forwarded-For names the client. Their own
    // connections are not limited per address.
    std::vector<std::string> trustedProxies;
};

using THttpHandler = std::function<TServiceResponse(const TServiceRequest&)>;

class THttpFrontend {
public:
    explicit THttpFrontend(TMelvaneService& service, THttpSettings settings = THttpSettings());
    THttpFrontend(THttpHandler handler, THttpSettings settings);
    ~THttpFrontend();
    THttpFrontend(const THttpFrontend&) = delete;
    THttpFrontend& operator=(const THttpFrontend&) = delete;

    // Binds to host:port (port 0: any free port). Returns the bound port; raises on failure.
    int Bind(const std::string& host, int port);
    // Serves until Stop(); returns false when the server could not run.
    bool Run();
    // Ends Run() from any thread (also before Run has started serving).
    void Stop();
    bool Running() const;
    // Blocks until the server accepts connections or has stopped.
    void WaitUntilReady() const;

    struct Impl;

private:
    std::unique_ptr<Impl> fImpl;
};

// A trivial server on the same front: every GET and POST answers a fixed XML document.
// The benchmark's baseline.
class TTrivialHttpServer {
public:
    TTrivialHttpServer();
    ~TTrivialHttpServer();
    int Bind(const std::string& host, int port);
    bool Run();
    void Stop();
    void WaitUntilReady() const;

private:
    std::unique_ptr<THttpFrontend> fFront;
};

}  // namespace melvane
