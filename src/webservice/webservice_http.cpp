#include "webservice/webservice_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/exception.h"

namespace melvane {

namespace {

// An open file shared by the content provider until the answer is sent.
struct OpenFile {
    explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

void SendFile(const TServiceResponse& answer, httplib::Response& res) {
    auto file = std::make_shared<OpenFile>(answer.filePath);
    if (file->fd < 0) {
        res.status = 404;
        res.set_content("not found\n", kTextContentType);
        return;
    }
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(answer.fileSize), answer.contentType,
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
            constexpr size_t kPiece = 256 * 1024;
            std::vector<char> buffer(std::min(length, kPiece));
            const ssize_t got = ::pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (got <= 0) return false;  // the file shrank: end the connection
            return sink.write(buffer.data(), static_cast<size_t>(got));
        });
}

void WaitReady(const httplib::Server& server, const std::atomic<bool>& stopped) {
    while (!server.is_running() && !stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Runs the accept loop unless a stop came first.
bool RunServer(httplib::Server& server, std::atomic<bool>& stopped, std::atomic<bool>& inRun) {
    inRun.store(true);
    const bool ok = !stopped.load() && server.listen_after_bind();
    inRun.store(false);
    return ok;
}

// httplib's stop() does nothing while the accept loop has not started yet, so a stop that
// arrives in that moment is repeated until the loop has either started or ended.
void StopServer(httplib::Server& server, std::atomic<bool>& stopped, const std::atomic<bool>& inRun) {
    stopped.store(true);
    for (;;) {
        server.stop();
        if (!inRun.load()) return;
        if (server.is_running()) {
            server.stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int BindServer(httplib::Server& server, const std::string& host, int port) {
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw Exception("cannot listen on " + host + ":" + std::to_string(port));
    return bound;
}

}  // namespace

struct THttpFrontend::Impl {
    explicit Impl(TMelvaneService& s) : service(s) {}
    TMelvaneService& service;
    httplib::Server server;
    std::atomic<bool> stopped{false};
    std::atomic<bool> inRun{false};
};

THttpFrontend::THttpFrontend(TMelvaneService& service) : fImpl(std::make_unique<Impl>(service)) {
    httplib::Server& server = fImpl->server;
    server.set_payload_max_length(kMaxRequestBody);
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        const TServiceResponse answer = fImpl->service.HandleRequest(req.method, req.path, req.body);
        if (!answer.filePath.empty()) {
            SendFile(answer, res);
            return;
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType.c_str());
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Delete(".*", handle);
    server.Patch(".*", handle);
    server.Options(".*", handle);
}

THttpFrontend::~THttpFrontend() { Stop(); }

int THttpFrontend::Bind(const std::string& host, int port) { return BindServer(fImpl->server, host, port); }

bool THttpFrontend::Run() { return RunServer(fImpl->server, fImpl->stopped, fImpl->inRun); }

void THttpFrontend::Stop() { StopServer(fImpl->server, fImpl->stopped, fImpl->inRun); }

bool THttpFrontend::Running() const { return fImpl->server.is_running(); }

void THttpFrontend::WaitUntilReady() const { WaitReady(fImpl->server, fImpl->stopped); }

struct TTrivialHttpServer::Impl {
    httplib::Server server;
    std::atomic<bool> stopped{false};
    std::atomic<bool> inRun{false};
};

TTrivialHttpServer::TTrivialHttpServer() : fImpl(std::make_unique<Impl>()) {
    static const std::string kBody = "<?xml version=\"1.0\"?><remoteapi><FGUID/><TGUID/><RATING>0</RATING></remoteapi>";
    const auto handle = [](const httplib::Request&, httplib::Response& res) { res.set_content(kBody, kXmlContentType); };
    fImpl->server.set_payload_max_length(kMaxRequestBody);
    fImpl->server.Get(".*", handle);
    fImpl->server.Post(".*", handle);
}

TTrivialHttpServer::~TTrivialHttpServer() { Stop(); }
int TTrivialHttpServer::Bind(const std::string& host, int port) { return BindServer(fImpl->server, host, port); }
bool TTrivialHttpServer::Run() { return RunServer(fImpl->server, fImpl->stopped, fImpl->inRun); }
void TTrivialHttpServer::Stop() { StopServer(fImpl->server, fImpl->stopped, fImpl->inRun); }
void TTrivialHttpServer::WaitUntilReady() const { WaitReady(fImpl->server, fImpl->stopped); }

}  // namespace melvane
