// A stand-in for the web service's cache part, for the cases the real service never shows:
// downloads cut off halfway or stalled, and answers whose text is no UTF-8. It answers getState.php (online), getAFPCacheInf.php
// (every file of FOLDER/files with its size, in name order) and the files themselves under /v2/cache/.
//
//   cache_standin FOLDER
//
// How a file is delivered is read from FOLDER/modes/NAME at every request (so a script can change
// it between two starts): "half-close" sends the headers and half the body, then closes;
// "half-stall" sends half and then nothing more; anything else (or no such file) sends it whole.
// Tag requests (getAFPTag.php) are answered with the bytes of FOLDER/tag-answer as they stand,
// when that file exists. Each request's target is appended to FOLDER/requests.log. The first line on standard output is
// "listening on 127.0.0.1:PORT". Ends on SIGTERM or SIGINT.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/end_signals.h"
#include "test_http_server.h"

namespace fs = std::filesystem;
using melvane::testing::HttpConnection;
using melvane::testing::HttpRequest;
using melvane::testing::TestHttpServer;

namespace {

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FirstWord(const fs::path& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

class Standin {
public:
    explicit Standin(fs::path folder) : folder_(std::move(folder)) {}

    void Serve(const HttpRequest& request, HttpConnection& connection, const TestHttpServer& server) {
        {
            std::lock_guard<std::mutex> guard(logLock_);
            std::ofstream(folder_ / "requests.log", std::ios::app) << request.target << "\n";
        }
        const std::string cachePrefix = "/v2/cache/";
        if (request.target == "/v2/getState.php") {
            connection.respond(200, "text/xml", "<?xml version=\"1.0\"?><apistate><online>1</online></apistate>");
        } else if (request.target == "/v2/getAFPCacheInf.php") {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(folder_ / "files")) files.push_back(entry.path());
            std::sort(files.begin(), files.end());  // in name order, as the service lists them
            std::string xml = "<?xml version=\"1.0\"?><afpcache>";
            for (const fs::path& file : files) {
                xml += "<afpcachefile size=\"" + std::to_string(fs::file_size(file)) + "\">" +
                       server.url(cachePrefix + file.filename().string()) + "</afpcachefile>";
            }
            connection.respond(200, "text/xml", xml + "</afpcache>");
        } else if (request.target.rfind(cachePrefix, 0) == 0) {
            const std::string name = request.target.substr(cachePrefix.size());
            const fs::path file = folder_ / "files" / name;
            if (name.find('/') != std::string::npos || !fs::is_regular_file(file)) {
                connection.respond(404, "text/plain", "missing");
                return;
            }
            SendFile(ReadWhole(file), FirstWord(folder_ / "modes" / name), connection);
        } else if (request.target == "/v2/getAFPTag.php" && fs::is_regular_file(folder_ / "tag-answer")) {
            connection.respond(200, "text/xml", ReadWhole(folder_ / "tag-answer"));
        } else {
            connection.respond(404, "text/plain", "unknown");
        }
    }

private:
    static void SendFile(const std::string& bytes, const std::string& mode, HttpConnection& connection) {
        if (mode != "half-close" && mode != "half-stall") {
            connection.respond(200, "application/octet-stream", bytes);
            return;
        }
        connection.respondHead(200, "application/octet-stream", static_cast<long long>(bytes.size()));
        connection.send(std::string_view(bytes).substr(0, bytes.size() / 2));
        if (mode == "half-stall") connection.waitForClose(120000);
    }

    fs::path folder_;
    std::mutex logLock_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: cache_standin FOLDER\n";
        return 2;
    }
    const sigset_t signals = melvane::BlockEndSignals();

    Standin standin(argv[1]);
    TestHttpServer* serverPointer = nullptr;
    TestHttpServer server([&](const HttpRequest& request, HttpConnection& connection) {
        standin.Serve(request, connection, *serverPointer);
    });
    serverPointer = &server;
    std::cout << "listening on 127.0.0.1:" << server.port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
