#pragma once
// The HTTP server in front of the request handler (cpp-httplib, thread pool). It passes
// method, path and body through and streams cache files from disk.
#include <memory>
#include <string>

#include "webservice/webservice_handler.h"

namespace melvane {

class THttpFrontend {
public:
    explicit THttpFrontend(TMelvaneService& service);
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

// A trivial server on the same library: every GET and POST answers a fixed XML document.
// The benchmark's baseline.
class TTrivialHttpServer {
public:
    TTrivialHttpServer();
    ~TTrivialHttpServer();
    int Bind(const std::string& host, int port);
    bool Run();
    void Stop();
    void WaitUntilReady() const;

    struct Impl;

private:
    std::unique_ptr<Impl> fImpl;
};

}  // namespace melvane
