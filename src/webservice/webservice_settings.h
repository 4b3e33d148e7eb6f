#pragma once
// Command line of MelvaneService.
#include <string>
#include <vector>

namespace melvane {

struct TServiceSettings {
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;
    std::string dataFolder = "MelvaneService-data";
    std::string dbFile;      // empty: <data folder>/titles.sqlite; or a postgresql:// URI
    int poolSize = 8;        // connections to a PostgreSQL database
    std::string publicUrl;   // empty: http://<listen host>:<port>/v2/
    std::string minClient;
    bool offline = false;
    std::string messageDe;
    std::string messageEn;
    int workers = 16;
    int votesPerRecord = 1;
    int votesPerMinute = 20;
    std::vector<std::string> trustedProxies;
    bool help = false;
    // "import FOLDER...": seed the store instead of serving.
    bool import = false;
    std::vector<std::string> importFolders;

    std::string DatabaseFile() const;
    // The public URL for the port actually bound.
    std::string PublicUrlFor(int boundPort) const;
};

// Parses the arguments after the program name. False with `error` for an unknown option, a
// missing value or a bad address.
bool ParseServiceArguments(const std::vector<std::string>& args, TServiceSettings& settings, std::string& error);
// "HOST:PORT" (IPv6 hosts in brackets); false for anything else.
bool ParseListenAddress(const std::string& text, std::string& host, int& port);

std::string ServiceHelpText();

}  // namespace melvane
