// MelvaneService: the community title database as a web service (see --help).
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/end_signals.h"
#include "platform/exception.h"
#include "webservice/pg_title_store.h"
#include "webservice/sqlite_title_store.h"
#include "webservice/webservice_handler.h"
#include "webservice/webservice_http.h"
#include "webservice/webservice_import.h"
#include "webservice/webservice_settings.h"

namespace {

using namespace melvane;

// "data/titles.db" gives "data". A bare "titles.db" has no parent part and gives ".", so the
// caller always has a folder name to work with.
std::string ParentFolder(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

TServiceOptions OptionsOf(const TServiceSettings& settings) {
    TServiceOptions options;
    options.online = !settings.offline;
    options.messageDe = settings.messageDe;
    options.messageEn = settings.messageEn;
    options.minClient = settings.minClient;
    options.publicUrl = settings.publicUrl;
    options.votesPerRecord = settings.votesPerRecord;
    options.votesPerMinute = settings.votesPerMinute;
    return options;
}

// Runs the server until a signal or its own end stops it. The signals have to be blocked before
// any thread starts, since a thread takes over the mask of its creator.
int Serve(const TServiceSettings& settings, TTitleStore& store) {
    // SIGTERM and SIGINT are taken by one thread with sigwait; every other thread (the server's
    // pool included) inherits the blocked mask.
    const sigset_t signals = BlockEndSignals();

    TMelvaneService service(store, settings.dataFolder, OptionsOf(settings));
    service.Open();
    THttpSettings http;
    http.workers = settings.workers;
    http.trustedProxies = settings.trustedProxies;
    THttpFrontend frontend(service, http);
    // The address given out for cache files contains the port that Bind reports, so SetPublicUrl
    // has to follow Bind, and it comes before Run starts to serve.
    const int port = frontend.Bind(settings.listenHost, settings.listenPort);
    service.SetPublicUrl(settings.PublicUrlFor(port));
    std::cout << "listening on " << settings.listenHost << ":" << port << std::endl;
    std::cerr << "MelvaneService: " << service.IndexRows() << " comparable fingerprints, cache files under "
              << settings.PublicUrlFor(port) << "cache/" << std::endl;

    // The thread uses `signals` and `frontend` by reference, so it must be joined before this
    // function returns.
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        frontend.Stop();
    });
    // Blocks until the server ends. If a signal ended it, the waiter is already past sigwait; if
    // not, the SIGTERM sent below releases it, and its Stop then meets a server that has ended.
    const bool ran = frontend.Run();
    // Wake the signal thread when the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // The join follows the pthread_kill because the thread's handle is valid only until it is
    // joined.
    waiter.join();
    std::cerr << "MelvaneService: stopped" << std::endl;
    return ran ? 0 : 1;
}

int Import(const TServiceSettings& settings, TTitleStore& store) {
    TMelvaneService service(store, settings.dataFolder, OptionsOf(settings));
    service.Open();
    const TImportSummary summary = ImportFolders(service, settings.importFolders, std::cout);
    std::cout << "files " << summary.files << ", added " << summary.added << ", known " << summary.matched
              << ", failed " << summary.failed << std::endl;
    // Failed files appear in the printed counts but do not change the exit status; only an
    // exception, caught in main, gives 1.
    return 0;
}

}  // namespace

// Exit status: 0 after help, an import or a normal stop, 1 when the server or the setup fails, 2
// for arguments that cannot be read.
int main(int argc, char** argv) {
    TServiceSettings settings;
    std::string error;
    if (!ParseServiceArguments(std::vector<std::string>(argv + 1, argv + argc), settings, error)) {
        std::cerr << "MelvaneService: " << error << "\n\n" << ServiceHelpText();
        return 2;
    }
    if (settings.help) {
        std::cout << ServiceHelpText();
        return 0;
    }
    try {
        std::filesystem::create_directories(settings.dataFolder);
        std::unique_ptr<TTitleStore> store;
        // The database setting is either a PostgreSQL address or a file path. Only a path needs
        // its folder created, which may lie outside the data folder.
        if (IsPostgresUri(settings.DatabaseFile())) {
            store = std::make_unique<TPgTitleStore>(settings.DatabaseFile(), settings.poolSize);
        } else {
            std::filesystem::create_directories(ParentFolder(settings.DatabaseFile()));
            store = std::make_unique<TSQLiteTitleStore>(settings.DatabaseFile());
        }
        // The store outlives the service built on it, because it is destroyed only after Import or
        // Serve has returned.
        return settings.import ? Import(settings, *store) : Serve(settings, *store);
    } catch (const std::exception& e) {
        std::cerr << "MelvaneService: " << e.what() << std::endl;
        return 1;
    }
}
