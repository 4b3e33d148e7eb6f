// Requests per second of MelvaneService over HTTP with many stored fingerprints: "U" (metadata
// of a known fingerprint) and "A" (add with the server-side match), on SQLite and on
// PostgreSQL with one and two service nodes, each beside a trivial handler on the same HTTP
// front measured in the same run (the baseline).
//
// Every answer is checked: "U" must name the asked fingerprint with its stored title; an "A"
// of a near copy of a stored fingerprint must name that fingerprint, an "A" of a new one a new
// entry with the sent title. For a sample of adds the service's choice is compared with a
// plain full comparison against every stored fingerprint (the clients' comparison, row by
// row, without the quick pre-test).
//
// Environment:
//   MELVANE_BENCH_FINGERPRINTS  stored fingerprints (default 100000)
//   MELVANE_BENCH_STORES        "sqlite,pg" (default), "sqlite" or "pg"
//   MELVANE_BENCH_CLIENTS       concurrent clients (default 4)
//   MELVANE_BENCH_SECONDS       seconds per measurement (default 5)
//   MELVANE_BENCH_ORACLE        adds compared with the full comparison (default 20)
//   MELVANE_BENCH_PLAIN=1       the service keeps one comparison table instead of length bands
//   MELVANE_BENCH_DIR           a folder that keeps the SQLite store between runs (seeding a
//                               million fingerprints takes minutes); default a temporary one
// PostgreSQL runs on a throwaway cluster of scripts/pg-test-cluster.sh.
// Lengths follow a music library (most songs 2 to 6 minutes, a few up to 20, 4 values a second).
#include <curl/curl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <random>
#include <thread>
#include <unordered_map>

#include "common/random_fingerprint.h"
#include "match/afpcompare_unit.h"
#include "match/afpcomp_unit.h"
#include "match/scan_oracle.h"
#include "platform/random_uuid.h"
#include "web/base64_unit.h"
#include "webservice/fingerprint_identity.h"
#include "webservice/fingerprint_index.h"
#include "webservice/pg_title_store.h"
#include "webservice/sqlite_title_store.h"
#include "webservice/webservice_handler.h"
#include "webservice/webservice_http.h"

namespace {

using namespace melvane;
using Clock = std::chrono::steady_clock;

int64_t EnvNumber(const char* name, int64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoll(value) : fallback;
}

std::string EnvText(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The stored fingerprints: made again from one seed for every store, so that only their
// identifiers and a sample for near copies stay in memory.
struct Corpus {
    int64_t count = 0;
    std::vector<std::string> fguids;
    std::vector<std::pair<std::size_t, RAFP>> samples;   // index, fingerprint
    std::unordered_map<std::string, std::size_t> indexOf;
};
constexpr std::size_t kSampleEvery = 997;

// Stored fingerprint i, made from its own seed so that any one can be made again.
RAFP StoredFingerprint(std::size_t i) {
    std::mt19937 rng(static_cast<uint32_t>(12345 + i));
    return bench::LibraryFingerprint(rng);
}

template <class Visit>
void ForEachFingerprint(int64_t count, Visit visit) {
    for (int64_t i = 0; i < count; ++i) visit(static_cast<std::size_t>(i), StoredFingerprint(static_cast<std::size_t>(i)));
}

Corpus MakeCorpus(int64_t count) {
    Corpus corpus;
    corpus.count = count;
    ForEachFingerprint(count, [&](std::size_t i, const RAFP& afp) {
        corpus.fguids.push_back(NewFGUID());
        corpus.indexOf[corpus.fguids.back()] = i;
        if (i % kSampleEvery == 0) corpus.samples.emplace_back(i, afp);
    });
    return corpus;
}

std::string TitleOf(int64_t i) { return "Title " + std::to_string(i); }

void Seed(TTitleStore& store, const Corpus& corpus) {
    auto bulk = store.BeginBulk();
    ForEachFingerprint(corpus.count, [&](std::size_t i, const RAFP& afp) {
        TAfpCacheRecord record;
        record.revision = afpRevision;
        record.afp = afp;
        TStoredTag first;
        first.tguid = NewRandomUUID();
        first.tag.Title = TitleOf(static_cast<int64_t>(i));
        first.tag.Artist = "Artist";
        bulk->Add(FingerprintHash(afp), corpus.fguids[i], StoredRecordBytes(record, corpus.fguids[i]), first);
    });
    bulk->Commit();
}

// One service node (store, service, front) on an ephemeral port.
struct Node {
    std::unique_ptr<TTitleStore> store;
    std::unique_ptr<TMelvaneService> service;
    std::unique_ptr<THttpFrontend> front;
    std::thread thread;
    std::string base;

    Node(std::unique_ptr<TTitleStore> s, const std::string& data) : store(std::move(s)) {
        TServiceOptions options;
        options.lengthBands = EnvNumber("MELVANE_BENCH_PLAIN", 0) == 0;
        service = std::make_unique<TMelvaneService>(*store, data, options);
        service->Open();
        front = std::make_unique<THttpFrontend>(*service);
        base = "http://127.0.0.1:" + std::to_string(front->Bind("127.0.0.1", 0)) + "/v2/";
        service->SetPublicUrl(base);
        thread = std::thread([this] { front->Run(); });
        front->WaitUntilReady();
    }
    ~Node() {
        front->Stop();
        thread.join();
    }
};

struct TrivialNode {
    TTrivialHttpServer server;
    std::thread thread;
    std::string base;
    TrivialNode() {
        base = "http://127.0.0.1:" + std::to_string(server.Bind("127.0.0.1", 0)) + "/v2/";
        thread = std::thread([this] { server.Run(); });
        server.WaitUntilReady();
    }
    ~TrivialNode() {
        server.Stop();
        thread.join();
    }
};

// A client with one kept-alive connection per base address.
class Client {
public:
    Client() : fCurl(curl_easy_init()) {
        curl_easy_setopt(fCurl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(fCurl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(fCurl, CURLOPT_WRITEDATA, &fBody);
        curl_easy_setopt(fCurl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
        fHeaders = curl_slist_append(nullptr, "Expect:");
        curl_easy_setopt(fCurl, CURLOPT_HTTPHEADER, fHeaders);
    }
    ~Client() {
        curl_slist_free_all(fHeaders);
        curl_easy_cleanup(fCurl);
    }
    // The answer body of a POST; empty when the status was not 200.
    std::string Post(const std::string& url, const std::string& body) {
        fBody.clear();
        curl_easy_setopt(fCurl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(fCurl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(fCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long status = 0;
        if (curl_easy_perform(fCurl) == CURLE_OK) curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &status);
        return status == 200 ? fBody : std::string();
    }

private:
    CURL* fCurl;
    curl_slist* fHeaders;
    std::string fBody;
};

std::string Child(const std::string& answer, const char* name) {
    pugi::xml_document document;
    document.load_buffer(answer.data(), answer.size());
    return document.child("remoteapi").child(name).text().get();
}

std::string UpdateBody(const std::string& fguid) {
    return "<remoteapi><FUNCTION>U</FUNCTION><FGUID>" + fguid + "</FGUID></remoteapi>";
}

std::string AddBody(const RAFP& afp, const std::string& title) {
    const std::vector<uint8_t> bytes = TAfpCacheBin::AfpCacheEntryBytes(afpRevision, afp);
    return "<remoteapi><FUNCTION>A</FUNCTION><AFPPART>" + EncodeBase64(std::string(bytes.begin(), bytes.end())) +
           "</AFPPART><TITLE>" + title + "</TITLE></remoteapi>";
}

// `afp` with every value moved by 5: within the comparison's tolerance, a different hash.
RAFP NearCopy(const RAFP& afp) {
    std::vector<uint8_t> p1 = afp.p1.values(), p2 = afp.p2.values();
    for (auto& v : p1) v = static_cast<uint8_t>(v + 5 <= 127 ? v + 5 : v - 5);
    for (auto& v : p2) v = static_cast<uint8_t>(v + 5 <= 127 ? v + 5 : v - 5);
    RAFP copy = afp;
    copy.p1 = RAFPValArray(std::move(p1));
    copy.p2 = RAFPValArray(std::move(p2));
    return copy;
}

struct Measured {
    double perSecond = 0;
    int64_t requests = 0;
    int64_t wrong = 0;
    double cpuSeconds = 0;   // processor time of the whole process meanwhile
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `clients` threads send requests made by `make` (thread, sequence) to the bases in turn for
// `seconds`; `check` judges each answer.
template <class Make, class Check>
Measured Run(const std::vector<std::string>& bases, int clients, double seconds, Make make, Check check) {
    std::atomic<int64_t> requests{0}, wrong{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client client;
            for (int64_t n = 0; Clock::now() < end; ++n) {
                auto request = make(c, n);
                const std::string answer =
                    client.Post(bases[static_cast<std::size_t>(c + n) % bases.size()] + "getAFPTag.php", request.body);
                ++requests;
                if (!check(request, answer)) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return Measured{static_cast<double>(requests.load()) / elapsed, requests.load(), wrong.load(),
                    ProcessCpuSeconds() - cpuStart};
}

struct UpdateRequest {
    std::string body;
    std::size_t index;
};

struct AddRequest {
    std::string body;
    int64_t nearOf;   // -1: a new fingerprint
    std::string title;
    RAFP afp;
};

struct Configuration {
    std::string name;
    std::vector<std::string> bases;
};

void Measure(const Configuration& config, const std::vector<std::string>& trivial, const Corpus& corpus, int clients,
             double seconds, std::mt19937& rng, int64_t& fresh) {
    const auto makeUpdate = [&](int, int64_t n) {
        const std::size_t i = static_cast<std::size_t>((n * 7919 + rng()) % corpus.fguids.size());
        return UpdateRequest{UpdateBody(corpus.fguids[i]), i};
    };
    const auto checkUpdate = [&](const UpdateRequest& request, const std::string& answer) {
        return Child(answer, "FGUID") == corpus.fguids[request.index] &&
               Child(answer, "TITLE") == TitleOf(static_cast<int64_t>(request.index));
    };
    std::mutex rngLock;
    const auto makeAdd = [&](int c, int64_t n) {
        std::lock_guard<std::mutex> guard(rngLock);
        AddRequest request;
        if (n % 10 == 3) {
            const auto& sample = corpus.samples[rng() % corpus.samples.size()];
            request.nearOf = static_cast<int64_t>(sample.first);
            request.body = AddBody(NearCopy(sample.second), "near");
        } else {
            request.nearOf = -1;
            request.title = "new " + std::to_string(c) + "/" + std::to_string(fresh++);
            request.afp = bench::LibraryFingerprint(rng);
            request.body = AddBody(request.afp, request.title);
        }
        return request;
    };
    std::atomic<int64_t> chance{0};
    std::mutex addedLock;
    std::unordered_map<std::string, RAFP> added;   // new entries of this run
    // A random new fingerprint may by chance pass the comparison with a stored one (seeded or
    // added in this run); the answer is right when the full comparison of the pair agrees.
    const auto chanceMatch = [&](const AddRequest& request, const std::string& answer) {
        const std::string fguid = Child(answer, "FGUID");
        RAFP stored;
        const auto it = corpus.indexOf.find(fguid);
        if (it != corpus.indexOf.end()) {
            stored = StoredFingerprint(it->second);
        } else {
            std::lock_guard<std::mutex> guard(addedLock);
            const auto run = added.find(fguid);
            if (run == added.end()) return false;
            stored = run->second;
        }
        const TAFPCompareReport report = CompareFingerprints(request.afp, stored);
        if (report.comparisons[0].result) ++chance;
        return report.comparisons[0].result;
    };
    const auto checkAdd = [&](const AddRequest& request, const std::string& answer) {
        const bool right = request.nearOf >= 0
                               ? Child(answer, "FGUID") == corpus.fguids[static_cast<std::size_t>(request.nearOf)]
                               : (IsFGUIDText(Child(answer, "FGUID")) && Child(answer, "TITLE") == request.title) ||
                                     chanceMatch(request, answer);
        if (right && request.nearOf < 0 && Child(answer, "TITLE") == request.title) {
            std::lock_guard<std::mutex> guard(addedLock);
            added[Child(answer, "FGUID")] = request.afp;
        }
        if (!right) {
            std::lock_guard<std::mutex> guard(rngLock);
            std::printf("wrong answer to an add of %s (near copy of %lld): %s\n", request.title.c_str(),
                        static_cast<long long>(request.nearOf), answer.c_str());
        }
        return right;
    };
    const auto trivialCheck = [](const auto&, const std::string& answer) { return !answer.empty(); };
    for (const char* kind : {"U", "A"}) {
        const bool update = kind[0] == 'U';
        const Measured base = update ? Run(trivial, clients, seconds, makeUpdate, trivialCheck)
                                     : Run(trivial, clients, seconds, makeAdd, trivialCheck);
        const std::string load = LoadAverage();
        const Measured service = update ? Run(config.bases, clients, seconds, makeUpdate, checkUpdate)
                                        : Run(config.bases, clients, seconds, makeAdd, checkAdd);
        // Processor time per request (clients included, in this process) does not depend on how
        // busy the machine is; two cores give at most 2 / that requests a second.
        std::printf("%-22s %s  %9.1f/s  baseline %9.1f/s  ratio %6.3f  cpu %7.3f ms/request (baseline %6.3f)  "
                    "requests %7lld  wrong %lld  load %s\n",
                    config.name.c_str(), kind, service.perSecond, base.perSecond, service.perSecond / base.perSecond,
                    1000 * service.cpuSeconds / static_cast<double>(std::max<int64_t>(1, service.requests)),
                    1000 * base.cpuSeconds / static_cast<double>(std::max<int64_t>(1, base.requests)),
                    static_cast<long long>(service.requests), static_cast<long long>(service.wrong), load.c_str());
        if (!update && chance.load() > 0)
            std::printf("%-22s    %lld new uploads matched a stored fingerprint, confirmed by the full comparison\n",
                        config.name.c_str(), static_cast<long long>(chance.exchange(0)));
        std::fflush(stdout);
    }
}

// The service's choice for a sample of uploads (near copies and new fingerprints) against the
// identification loop written out row by row over a table of its own, loaded from the store.
void CompareWithOracle(TMelvaneService& service, TTitleStore& store, const Corpus& corpus, int samples,
                       std::mt19937& rng) {
    const auto t0 = Clock::now();
    TFingerprintIndex plain(store, false);
    plain.Load();
    int agreed = 0;
    for (int s = 0; s < samples; ++s) {
        const RAFP afp = s % 2 == 0 ? NearCopy(corpus.samples[rng() % corpus.samples.size()].second)
                                    : bench::LibraryFingerprint(rng);
        int32_t proz = 0;
        const std::string got = service.MatchOnly(afp, proz);
        const testing_match::OracleOutcome want = testing_match::OracleScan(plain.Table(), afp);
        if (got == want.ref && proz == want.match) {
            ++agreed;
        } else {
            std::printf("oracle: sample %d differs: service %s %d%%, plain loop %s %d%%\n", s, got.c_str(), proz,
                        want.ref.c_str(), want.match);
        }
    }
    std::printf("oracle: %d of %d uploads decided as the plain loop decides (%.1f s)\n", agreed, samples,
                std::chrono::duration<double>(Clock::now() - t0).count());
}

std::string StartCluster(const std::string& state) {
    const std::string script = std::string(MELVANE_SOURCE_DIR) + "/scripts/pg-test-cluster.sh";
    if (std::system(("bash " + script + " start " + state + " >&2").c_str()) != 0) return std::string();
    std::ifstream in(state + "/uri");
    std::string uri;
    std::getline(in, uri);
    return uri;
}

void StopCluster(const std::string& state) {
    const std::string script = std::string(MELVANE_SOURCE_DIR) + "/scripts/pg-test-cluster.sh";
    [[maybe_unused]] const int rc = std::system(("bash " + script + " stop " + state + " >&2").c_str());
}

}  // namespace

int main() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int64_t count = EnvNumber("MELVANE_BENCH_FINGERPRINTS", 100000);
    const std::string stores = EnvText("MELVANE_BENCH_STORES", "sqlite,pg");
    const int clients = static_cast<int>(EnvNumber("MELVANE_BENCH_CLIENTS", 4));
    const double seconds = static_cast<double>(EnvNumber("MELVANE_BENCH_SECONDS", 5));
    const int samples = static_cast<int>(EnvNumber("MELVANE_BENCH_ORACLE", 20));
    const std::string keep = EnvText("MELVANE_BENCH_DIR", "");
    std::string folder = keep.empty() ? (std::filesystem::temp_directory_path() / "melvane-bench-XXXXXX").string() : keep;
    if (keep.empty() ? ::mkdtemp(folder.data()) == nullptr : !std::filesystem::create_directories(folder) &&
                                                               !std::filesystem::is_directory(folder))
        return 1;
    std::mt19937 rng(777);
    int64_t fresh = 0;

    auto t0 = Clock::now();
    auto sqlite = stores.find("sqlite") != std::string::npos
                      ? std::make_unique<TSQLiteTitleStore>(folder + "/titles.sqlite")
                      : std::unique_ptr<TSQLiteTitleStore>();
    // A kept store of at least `count` fingerprints is used again with its identifiers.
    const bool reuse = sqlite && !keep.empty() && sqlite->FingerprintCount() >= count;
    Corpus corpus;
    if (reuse) {
        corpus.count = count;
        sqlite->ForEachFingerprint(0, count, [&](int64_t id, const std::string& fguid, const std::vector<uint8_t>&) {
            const std::size_t i = static_cast<std::size_t>(id - 1);
            corpus.fguids.push_back(fguid);
            corpus.indexOf[fguid] = i;
            if (i % kSampleEvery == 0) corpus.samples.emplace_back(i, StoredFingerprint(i));
        });
    } else {
        corpus = MakeCorpus(count);
    }
    std::printf("%lld fingerprints of library lengths made in %.1f s; %d clients, %.0f s each; load %s\n",
                static_cast<long long>(count), std::chrono::duration<double>(Clock::now() - t0).count(), clients,
                seconds, LoadAverage().c_str());
    TrivialNode trivial;
    const std::vector<std::string> trivialBases = {trivial.base};

    if (sqlite) {
        t0 = Clock::now();
        auto store = std::move(sqlite);
        if (!reuse) Seed(*store, corpus);
        const double seeded = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        Node node(std::move(store), folder + "/sqlite-data");
        std::printf("SQLite: seeded in %.1f s, table of %d rows loaded in %.1f s\n", seeded, node.service->IndexRows(),
                    std::chrono::duration<double>(Clock::now() - t0).count());
        if (samples > 0) CompareWithOracle(*node.service, *node.store, corpus, samples, rng);
        Measure({"SQLite, one node", {node.base}}, trivialBases, corpus, clients, seconds, rng, fresh);
    }
    if (stores.find("pg") != std::string::npos) {
        const std::string state = folder + "/pg-state";
        const std::string uri = StartCluster(state);
        if (uri.empty()) {
            std::fprintf(stderr, "no PostgreSQL cluster\n");
            return 1;
        }
        {
            t0 = Clock::now();
            {
                TPgTitleStore seeding(uri, 2);
                Seed(seeding, corpus);
            }
            // The server's work after a bulk load (statistics, vacuum, checkpoint) is done before
            // measuring, not during the first measurement.
            PGconn* admin = PQconnectdb(uri.c_str());
            for (const char* sql : {"VACUUM ANALYZE", "CHECKPOINT"}) PQclear(PQexec(admin, sql));
            PQfinish(admin);
            const double seeded = std::chrono::duration<double>(Clock::now() - t0).count();
            t0 = Clock::now();
            Node first(std::make_unique<TPgTitleStore>(uri, 8), folder + "/pg-data-a");
            std::printf("PostgreSQL: seeded in %.1f s, table of %d rows loaded in %.1f s\n", seeded,
                        first.service->IndexRows(), std::chrono::duration<double>(Clock::now() - t0).count());
            Measure({"PostgreSQL, one node", {first.base}}, trivialBases, corpus, clients, seconds, rng, fresh);
            Node second(std::make_unique<TPgTitleStore>(uri, 8), folder + "/pg-data-b");
            Measure({"PostgreSQL, two nodes", {first.base, second.base}}, trivialBases, corpus, clients, seconds, rng,
                    fresh);
            // Once more on one node, so that the order of the runs does not decide the figures.
            Measure({"PostgreSQL, one node", {first.base}}, trivialBases, corpus, clients, seconds, rng, fresh);
        }
        StopCluster(state);
    }
    std::error_code error;
    if (keep.empty()) std::filesystem::remove_all(folder, error);
    curl_global_cleanup();
    return 0;
}
