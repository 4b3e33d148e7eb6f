// Adds and "U" queries per second against a service holding 100,000 fingerprints, each
// compared in the same run with the same request to a trivial handler on the same HTTP
// library (the baseline): the counters give both rates and their ratio.
//
// MELVANE_BENCH_FINGERPRINTS overrides the number of stored fingerprints.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "match/afpcachebin_unit.h"
#include "platform/random_uuid.h"
#include "web/webapi_unit.h"
#include "webservice/fingerprint_identity.h"
#include "webservice/sqlite_title_store.h"
#include "webservice/webservice_handler.h"
#include "webservice/webservice_http.h"

namespace {

using namespace melvane;
using Clock = std::chrono::steady_clock;

// Two minutes of audio: 480 values per sequence.
constexpr std::size_t kValues = 480;

RAFP RandomFingerprint(std::mt19937& random) {
    std::vector<uint8_t> p1(kValues), p2(kValues);
    int a = 64, b = 64;
    for (std::size_t i = 0; i < kValues; ++i) {
        a = std::clamp(a + static_cast<int>(random() % 41) - 20, 0, 127);
        b = std::clamp(b + static_cast<int>(random() % 41) - 20, 0, 127);
        p1[i] = static_cast<uint8_t>(a);
        p2[i] = static_cast<uint8_t>(b);
    }
    RAFP afp;
    afp.p1 = RAFPValArray(std::move(p1));
    afp.p2 = RAFPValArray(std::move(p2));
    afp.typ = afpTypAudio;
    afp.loaded = true;
    return afp;
}

struct Fixture {
    std::string folder;
    std::unique_ptr<TSQLiteTitleStore> store;
    std::unique_ptr<TMelvaneService> service;
    std::unique_ptr<THttpFrontend> frontend;
    std::unique_ptr<TTrivialHttpServer> trivial;
    std::thread serviceThread, trivialThread;
    std::string serviceBase, trivialBase;
    std::vector<std::string> fguids;
    std::mt19937 random{12345};

    Fixture() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
        std::string pattern = (std::filesystem::temp_directory_path() / "melvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        const char* env = std::getenv("MELVANE_BENCH_FINGERPRINTS");
        const int64_t count = env ? std::atoll(env) : 100000;

        const auto start = Clock::now();
        store = std::make_unique<TSQLiteTitleStore>(folder + "/titles.sqlite");
        {
            auto bulk = store->BeginBulk();
            for (int64_t i = 0; i < count; ++i) {
                TAfpCacheRecord record;
                record.revision = afpRevision;
                record.afp = RandomFingerprint(random);
                TStoredTag first;
                first.tguid = NewRandomUUID();
                first.tag.Title = "Title " + std::to_string(i);
                first.tag.Artist = "Artist";
                const std::string fguid = NewFGUID();
                bulk->Add(FingerprintHash(record.afp), fguid, StoredRecordBytes(record, fguid), first);
                fguids.push_back(fguid);
            }
            bulk->Commit();
        }
        const auto stored = Clock::now();
        service = std::make_unique<TMelvaneService>(*store, folder + "/data", TServiceOptions());
        service->Open();
        const auto loaded = Clock::now();
        std::cerr << "stored " << count << " fingerprints in "
                  << std::chrono::duration<double>(stored - start).count() << " s, loaded the comparison table ("
                  << service->IndexRows() << " rows) in " << std::chrono::duration<double>(loaded - stored).count()
                  << " s\n";

        frontend = std::make_unique<THttpFrontend>(*service);
        const int port = frontend->Bind("127.0.0.1", 0);
        serviceBase = "http://127.0.0.1:" + std::to_string(port) + "/v2/";
        service->SetPublicUrl(serviceBase);
        serviceThread = std::thread([this] { frontend->Run(); });
        trivial = std::make_unique<TTrivialHttpServer>();
        const int trivialPort = trivial->Bind("127.0.0.1", 0);
        trivialBase = "http://127.0.0.1:" + std::to_string(trivialPort) + "/v2/";
        trivialThread = std::thread([this] { trivial->Run(); });
        frontend->WaitUntilReady();
        trivial->WaitUntilReady();
    }
    ~Fixture() {
        frontend->Stop();
        trivial->Stop();
        serviceThread.join();
        trivialThread.join();
        service.reset();
        store.reset();
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class Request>
void Compare(benchmark::State& state, Request request) {
    Fixture& f = Shared();
    double serviceSeconds = 0, trivialSeconds = 0;
    for (auto _ : state) {
        TWebAPI::SetBaseURL(f.trivialBase);
        auto t0 = Clock::now();
        if (!request(f)) state.SkipWithError("baseline request failed");
        trivialSeconds += Seconds(Clock::now() - t0);
        TWebAPI::SetBaseURL(f.serviceBase);
        t0 = Clock::now();
        if (!request(f)) state.SkipWithError("service request failed");
        const double s = Seconds(Clock::now() - t0);
        serviceSeconds += s;
        state.SetIterationTime(s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["service_per_s"] = n / serviceSeconds;
    state.counters["trivial_per_s"] = n / trivialSeconds;
    state.counters["time_ratio"] = serviceSeconds / trivialSeconds;
    state.counters["stored"] = static_cast<double>(f.store->FingerprintCount());
}

void BM_Add(benchmark::State& state) {
    Compare(state, [](Fixture& f) {
        const std::vector<uint8_t> bytes = TAfpCacheBin::AfpCacheEntryBytes(afpRevision, RandomFingerprint(f.random));
        std::stringstream part(std::string(bytes.begin(), bytes.end()));
        TWebAPI api;
        TWebAPI_Add add;
        add.AFPpart = &part;
        add.Tag.Title = "bench";
        return api.getAFPTag_Add(add);
    });
}

void BM_Update(benchmark::State& state) {
    Compare(state, [](Fixture& f) {
        TWebAPI api;
        TWebAPI_Update update;
        update.FGUID = f.fguids[f.random() % f.fguids.size()];
        return api.getAFPTag_Update(update, false);
    });
}

}  // namespace

BENCHMARK(BM_Update)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_Add)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

BENCHMARK_MAIN();
