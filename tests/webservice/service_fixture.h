#pragma once
// Shared parts of the web service's tests: temporary folders, fingerprints made from a seed,
// and a running service on an ephemeral loopback port that the project's web client talks to.
#include <libpq-fe.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "afp/afpconst_unit.h"
#include "match/afpcachebin_unit.h"
#include "web/WebRequest_Unit.h"
#include "web/webapi_unit.h"
#include "webservice/pg_title_store.h"
#include "webservice/sqlite_title_store.h"
#include "webservice/webservice_handler.h"
#include "webservice/webservice_http.h"

extern "C" char** environ;

namespace melvane::servicetest {

inline const std::string kServiceProgram =
    std::string(MELVANE_BINARY_DIR) + "/src/webservice/MelvaneService/MelvaneService";

// A MelvaneService process with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

inline Child StartService(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return Child();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> all = {kServiceProgram};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, kServiceProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    child.out = ::fdopen(pipeFds[0], "r");
    return child;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "melvane-ws-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        fPath = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(fPath, error);
    }
    const std::string& path() const { return fPath; }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

// The two stores the request tests run against.
enum class StoreKind { kSQLite, kPostgres };

inline std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::kSQLite ? "SQLite" : "PostgreSQL";
}

// The test cluster's connection URI (to its "postgres" database), from the file the cluster
// script wrote; empty when the tests run without one (outside CTest).
inline std::string PgClusterUri() {
    const char* state = std::getenv("MELVANE_TEST_PG_STATE");
    if (state == nullptr || *state == '\0') return std::string();
    std::ifstream in(std::string(state) + "/uri");
    std::string uri;
    if (!std::getline(in, uri) || uri.empty())
        throw std::runtime_error(std::string("no PostgreSQL test cluster: ") + state + "/uri is missing");
    return uri;
}

// Runs one administrative statement on the test cluster.
inline void PgAdmin(const std::string& sql) {
    PGconn* conn = PQconnectdb(PgClusterUri().c_str());
    const bool connected = PQstatus(conn) == CONNECTION_OK;
    std::string error = connected ? "" : PQerrorMessage(conn);
    if (connected) {
        PGresult* result = PQexec(conn, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            error = PQerrorMessage(conn);
        PQclear(result);
    }
    PQfinish(conn);
    if (!error.empty()) throw std::runtime_error(sql + ": " + error);
}

// A new, empty database on the test cluster, dropped again at the end.
class PgTestDatabase {
public:
    PgTestDatabase() {
        static std::atomic<int> counter{0};
        fName = "melvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        PgAdmin("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
        PgAdmin("CREATE DATABASE " + fName);
        const std::string cluster = PgClusterUri();
        const std::size_t slash = cluster.find("/postgres?");
        fUri = cluster.substr(0, slash) + "/" + fName + cluster.substr(slash + std::string("/postgres").size());
    }
    ~PgTestDatabase() {
        try {
            PgAdmin("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
        } catch (...) {
        }
    }
    const std::string& uri() const { return fUri; }
    const std::string& name() const { return fName; }

private:
    std::string fName;
    std::string fUri;
};

// The database of one test: an SQLite file in the test's folder, or a new database on the
// test cluster. Open() may be called again (a restarted service).
class TestStore {
public:
    TestStore(StoreKind kind, std::string folder) : fKind(kind), fFolder(std::move(folder)) {
        if (kind == StoreKind::kPostgres && !PgClusterUri().empty()) fDatabase = std::make_unique<PgTestDatabase>();
    }
    bool available() const { return fKind == StoreKind::kSQLite || fDatabase != nullptr; }
    StoreKind kind() const { return fKind; }
    const std::string& folder() const { return fFolder; }
    std::string uri() const { return fDatabase ? fDatabase->uri() : std::string(); }
    std::unique_ptr<TTitleStore> Open() const {
        if (fKind == StoreKind::kSQLite) return std::make_unique<TSQLiteTitleStore>(fFolder + "/titles.sqlite");
        return std::make_unique<TPgTitleStore>(fDatabase->uri(), 8);
    }

private:
    StoreKind fKind;
    std::string fFolder;
    std::unique_ptr<PgTestDatabase> fDatabase;
};

// A plausible audio fingerprint: `length` values per sequence, a random walk over 0..127.
inline RAFP MakeFingerprint(uint32_t seed, std::size_t length = 400, char16_t typ = afpTypAudio) {
    std::mt19937 random(seed);
    std::vector<uint8_t> p1(length), p2(length);
    int a = 64, b = 64;
    for (std::size_t i = 0; i < length; ++i) {
        a = std::clamp(a + static_cast<int>(random() % 41) - 20, 0, 127);
        b = std::clamp(b + static_cast<int>(random() % 41) - 20, 0, 127);
        p1[i] = static_cast<uint8_t>(a);
        p2[i] = static_cast<uint8_t>(b);
    }
    RAFP afp;
    afp.p1 = RAFPValArray(std::move(p1));
    afp.p2 = RAFPValArray(std::move(p2));
    afp.typ = typ;
    afp.loaded = true;
    return afp;
}

// `afp` with every `every`-th value of both sequences moved by exactly `delta` (downwards
// where upwards would leave 0..127).
inline uint8_t Moved(uint8_t value, int delta) {
    return static_cast<uint8_t>(value + delta <= 127 ? value + delta : value - delta);
}
inline RAFP Perturbed(const RAFP& afp, std::size_t every, int delta) {
    std::vector<uint8_t> p1 = afp.p1.values(), p2 = afp.p2.values();
    for (std::size_t i = 0; i < p1.size(); i += every) p1[i] = Moved(p1[i], delta);
    for (std::size_t i = 0; i < p2.size(); i += every) p2[i] = Moved(p2[i], delta);
    RAFP copy = afp;
    copy.p1 = RAFPValArray(std::move(p1));
    copy.p2 = RAFPValArray(std::move(p2));
    return copy;
}

// The upload form of a fingerprint (revision "6", identifier of zero bytes).
inline std::string UploadBytes(const RAFP& afp, char16_t revision = afpRevision) {
    const std::vector<uint8_t> bytes = TAfpCacheBin::AfpCacheEntryBytes(revision, afp);
    return std::string(bytes.begin(), bytes.end());
}

inline TWebAPI_Tag MakeTag(const std::string& title, int32_t track = 0) {
    TWebAPI_Tag tag;
    tag.Title = title;
    tag.Artist = "Artist of " + title;
    tag.Album = "Album";
    tag.Track = track;
    tag.Year = 1999;
    tag.Genre = "Pop";
    tag.BPM = 120;
    tag.SynPos = 7;
    return tag;
}

// The web client's add, as the identification sends it.
struct AddOutcome {
    bool ok = false;
    int32_t responseCode = 0;
    std::string fguid;
    std::string tguid;
    TWebAPI_Tag tag;
};

inline AddOutcome ClientAdd(const RAFP& afp, const TWebAPI_Tag& tag) {
    TWebAPI api;
    std::stringstream part(UploadBytes(afp));
    TWebAPI_Add add;
    add.AFPpart = &part;
    add.Tag = tag;
    AddOutcome outcome;
    outcome.ok = api.getAFPTag_Add(add);
    outcome.responseCode = api.ResponseCode();
    outcome.fguid = add.retFGUID;
    outcome.tguid = add.retTGUID;
    outcome.tag = add.Tag;
    return outcome;
}

// Store, service and HTTP server on 127.0.0.1 with an ephemeral port; the web client's base
// address points at it while it runs.
class RunningService {
public:
    RunningService(const std::string& folder, TServiceOptions options = TServiceOptions(),
                   THttpSettings http = THttpSettings())
        : RunningService(TestStore(StoreKind::kSQLite, folder), std::move(options), std::move(http)) {}
    RunningService(const TestStore& store, TServiceOptions options = TServiceOptions(),
                   THttpSettings http = THttpSettings(), const std::string& dataFolder = std::string()) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            unsetenv(name);
        fStore = store.Open();
        fService = std::make_unique<TMelvaneService>(
            *fStore, dataFolder.empty() ? store.folder() + "/data" : dataFolder, options);
        fService->Open();
        fFrontend = std::make_unique<THttpFrontend>(*fService, http);
        fPort = fFrontend->Bind("127.0.0.1", 0);
        fBase = "http://127.0.0.1:" + std::to_string(fPort) + "/v2/";
        if (options.publicUrl.empty()) fService->SetPublicUrl(fBase);
        fThread = std::thread([this] { fFrontend->Run(); });
        fFrontend->WaitUntilReady();
        fSavedBase = TWebAPI::GetBaseURL();
        TWebAPI::SetBaseURL(fBase);
    }
    ~RunningService() {
        fFrontend->Stop();
        fThread.join();
        TWebAPI::SetBaseURL(fSavedBase);
    }

    TMelvaneService& service() { return *fService; }
    TTitleStore& store() { return *fStore; }
    const std::string& base() const { return fBase; }
    int port() const { return fPort; }

private:
    std::unique_ptr<TTitleStore> fStore;
    std::unique_ptr<TMelvaneService> fService;
    std::unique_ptr<THttpFrontend> fFrontend;
    std::thread fThread;
    int fPort = 0;
    std::string fBase;
    std::string fSavedBase;
};

}  // namespace melvane::servicetest
