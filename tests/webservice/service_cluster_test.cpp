// Service nodes on one PostgreSQL database: the database lost in the middle of a request, the
// schema steps, and two MelvaneService processes serving eight clients while one restarts.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "service_fixture.h"
#include "web/base64_unit.h"
#include "webservice/fingerprint_identity.h"

namespace melvane {
namespace {

using servicetest::MakeFingerprint;
using servicetest::MakeTag;
using servicetest::PgAdmin;
using servicetest::PgTestDatabase;
using servicetest::Perturbed;
using servicetest::TempFolder;
using servicetest::UploadBytes;

// A connection of the test itself to the test database.
class AdminConnection {
public:
    // A failed connect is not reported here: Run then returns false and Number returns -1. The one
    // session stays open for the object's life, so a BEGIN in one call and a ROLLBACK in a later
    // one belong to the same transaction.
    explicit AdminConnection(const std::string& uri) : fConn(PQconnectdb(uri.c_str())) {}
    ~AdminConnection() { PQfinish(fConn); }
    bool Run(const std::string& sql) {
        PGresult* result = PQexec(fConn, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        return ok;
    }
    // Reads the first column of the first row, which must be a number: a NULL arrives as empty
    // text and makes std::stoll throw. A failed query or an empty result gives -1, which no
    // count(*) can return.
    int64_t Number(const std::string& sql) {
        PGresult* result = PQexec(fConn, sql.c_str());
        const int64_t value =
            PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
        PQclear(result);
        return value;
    }

private:
    PGconn* fConn;
};

// Title and artist go into the XML unescaped, so they must not contain characters such as & or <.
// The Base64 text needs no escaping.
std::string AddBody(const RAFP& afp, const TWebAPI_Tag& tag) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remoteapi><FUNCTION>A</FUNCTION><AFPPART>" +
           EncodeBase64(UploadBytes(afp)) + "</AFPPART><TITLE>" + tag.Title + "</TITLE><ARTIST>" + tag.Artist +
           "</ARTIST></remoteapi>";
}

std::string UpdateBody(const std::string& fguid) {
    return "<remoteapi><FUNCTION>U</FUNCTION><FGUID>" + fguid + "</FGUID></remoteapi>";
}

// A missing element or an answer that is not XML gives an empty string, because pugixml's null
// nodes can be chained without checks.
std::string Child(const std::string& answer, const char* name) {
    pugi::xml_document document;
    document.load_buffer(answer.data(), answer.size());
    return document.child("remoteapi").child(name).text().get();
}

class PgServiceTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the tests may use db without a
    // null check.
    void SetUp() override {
        if (servicetest::PgClusterUri().empty()) GTEST_SKIP() << "no PostgreSQL test cluster (run the tests through ctest)";
        db = std::make_unique<PgTestDatabase>();
    }
    TempFolder temp;
    std::unique_ptr<PgTestDatabase> db;
};

// The add is stopped after its fingerprint row went in (the metadata table is locked), then
// its connection is cut and the database refuses new ones: 503, nothing half stored; once
// the database takes connections again the service answers as before.
TEST_F(PgServiceTest, DatabaseLostInTheMiddleOfAnAddStoresNothing) {
    TPgTitleStore store(db->uri(), 4);
    TMelvaneService service(store, temp / "data", TServiceOptions{true, "", "", "", "http://h/v2/"});
    service.Open();
    std::vector<std::string> log;
    // The callback can run on the request thread as well as on the test's own thread, so every
    // access to log takes this lock.
    std::mutex logLock;
    service.SetLog([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock);
        log.push_back(line);
    });
    ASSERT_EQ(service.HandleRequest("POST", "/v2/getAFPTag.php", AddBody(MakeFingerprint(1), MakeTag("eins"))).status, 200);

    AdminConnection admin(db->uri());
    // LOCK TABLE needs an open transaction and holds until its end. ACCESS EXCLUSIVE conflicts
    // with every other lock mode, so even a plain read of tags waits.
    ASSERT_TRUE(admin.Run("BEGIN"));
    ASSERT_TRUE(admin.Run("LOCK TABLE tags IN ACCESS EXCLUSIVE MODE"));
    TServiceResponse cut;
    // The add blocks on the locked table, so it needs its own thread. Its result in cut may be
    // read only after the join.
    std::thread request([&] {
        cut = service.HandleRequest("POST", "/v2/getAFPTag.php", AddBody(MakeFingerprint(2), MakeTag("zwei")));
    });
    // Wait until the add waits for the lock (its fingerprint row is inserted by then).
    int64_t waiting = 0;
    // Polls for at most 1000 * 10 ms, about ten seconds, so an add that never reaches the lock
    // fails the check below instead of hanging the test.
    for (int i = 0; i < 1000 && waiting < 1; ++i) {
        waiting = admin.Number("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'MelvaneService' "
                               "AND wait_event_type = 'Lock' AND datname = '" + db->name() + "'");
        if (waiting < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting, 1);
    // Refusing connections comes before cutting them; in the other order the service could
    // reconnect in between and finish the add. The admin session survives both steps: existing
    // sessions are not closed by the ALTER, and its application name does not match the filter.
    // PgAdmin itself connects to another database of the cluster.
    PgAdmin("ALTER DATABASE " + db->name() + " ALLOW_CONNECTIONS false");
    // Only this test's database: other tests run on the same cluster at the same time.
    PgAdmin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'MelvaneService' "
            "AND datname = '" + db->name() + "'");
    request.join();
    EXPECT_EQ(cut.status, 503);
    EXPECT_EQ(cut.body, "database unavailable, please try again later\n");
    EXPECT_EQ(cut.retryAfterSeconds, 5);
    // Releases the table lock, without which the repeated add further down would block again.
    ASSERT_TRUE(admin.Run("ROLLBACK"));
    // The one row left in each table is from the first add; the second add's fingerprint row
    // vanished together with its cut connection.
    EXPECT_EQ(admin.Number("SELECT count(*) FROM fingerprints"), 1);
    EXPECT_EQ(admin.Number("SELECT count(*) FROM tags"), 1);

    // While the database refuses connections every request that needs it answers 503.
    const TServiceResponse refused = service.HandleRequest("POST", "/v2/getAFPTag.php", UpdateBody("X"));
    EXPECT_EQ(refused.status, 503);
    {
        std::lock_guard<std::mutex> guard(logLock);
        // Must stop the test here on an empty log, since back() on an empty vector is undefined.
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("database unavailable"), std::string::npos) << log.back();
    }

    PgAdmin("ALTER DATABASE " + db->name() + " ALLOW_CONNECTIONS true");
    const TServiceResponse again =
        service.HandleRequest("POST", "/v2/getAFPTag.php", AddBody(MakeFingerprint(2), MakeTag("zwei")));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(Child(again.body, "TITLE"), "zwei");
    // One entry from the first add and one from the repeated add. A leftover of the cut add would
    // show up as a different count or title.
    EXPECT_EQ(store.FingerprintCount(), 2);
    EXPECT_EQ(store.TagCount(), 2);
}

// Covers the three outcomes of opening a store: the schema is created, the schema is too new, or
// the server cannot be reached.
TEST_F(PgServiceTest, SchemaIsMadeOnceAndANewerOneIsRefused) {
    {
        // Two nodes starting together: the steps run once.
        std::unique_ptr<TPgTitleStore> first, second;
        // Each thread writes only its own pointer, so no lock is needed. An exception leaving
        // either constructor would end the whole test process.
        std::thread a([&] { first = std::make_unique<TPgTitleStore>(db->uri(), 2); });
        std::thread b([&] { second = std::make_unique<TPgTitleStore>(db->uri(), 2); });
        a.join();
        b.join();
        ASSERT_TRUE(first && second);
    }
    AdminConnection admin(db->uri());
    // Count and maximum together show one row per step: at schema version 3, the rows 1, 2 and 3
    // give 3 for both, while a step recorded twice would raise only the count.
    EXPECT_EQ(admin.Number("SELECT count(*) FROM melvane_schema"), TPgTitleStore::SchemaVersion());
    EXPECT_EQ(admin.Number("SELECT max(version) FROM melvane_schema"), TPgTitleStore::SchemaVersion());
    // Imitates a database already upgraded by a newer program, one version above what this store
    // knows.
    ASSERT_TRUE(admin.Run("INSERT INTO melvane_schema VALUES(" + std::to_string(TPgTitleStore::SchemaVersion() + 1) + ")"));
    EXPECT_THROW(TPgTitleStore(db->uri(), 2), Exception);
    // An address nobody listens on is the store being unavailable, not a crash.
    EXPECT_THROW(TPgTitleStore("postgresql:///x?host=" + temp.path() + "&connect_timeout=2", 2), TStoreUnavailable);
}

// --- two service processes on one database ---------------------------------------------------

class Node {
public:
    // Address and folder are kept so that Start can be called again after Stop with the same data.
    // Port 0 lets the system choose a free one.
    Node(const std::string& uri, const std::string& data, int port) : fUri(uri), fData(data) { Start(port); }
    ~Node() { Stop(); }
    // Returns void because the ASSERT macros need that; they leave only this function, so a caller
    // continues even when the start failed.
    void Start(int port) {
        const servicetest::Child child = servicetest::StartService(
            {"--listen", "127.0.0.1:" + std::to_string(port), "--db", fUri, "--data", fData, "--pool", "4"});
        fPid = child.pid;
        ASSERT_GT(fPid, 0);
        char line[256] = {};
        // Blocks until the service prints its first line, which doubles as the wait for readiness.
        // A process that dies early closes the pipe and gives null here.
        ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
        std::fclose(child.out);
        const std::string first(line);
        ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
        fPort = std::stoi(first.substr(first.rfind(':') + 1));
    }
    // SIGTERM and wait: running requests finish first.
    int Stop() {
        if (fPid <= 0) return -1;
        ::kill(fPid, SIGTERM);
        int status = 0;
        ::waitpid(fPid, &status, 0);
        // Marks the node as stopped, so the destructor after an explicit Stop does not signal a
        // process id that may have been reused.
        fPid = -1;
        // A death by signal is reported the way shells do, for example 128 + 9 = 137 for SIGKILL,
        // so it cannot be mistaken for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int port() const { return fPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/v2/"; }

private:
    std::string fUri, fData;
    pid_t fPid = -1;
    int fPort = 0;
};

struct Reply {
    long status = 0;   // 0: no connection
    std::string body;
};

// A null post sends a GET, otherwise a POST. The status stays 0 on any transfer error, including a
// timeout or a connection broken halfway, when body may already hold part of the answer.
Reply Http(const std::string& url, const std::string* post) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Ignores proxy settings from the environment, so loopback requests reach the nodes directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (post) {
        // curl keeps only the pointer, so the text must live until the transfer has ended.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning less than the received size would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

// The listed files of one node, name -> size.
std::map<std::string, std::string> Listed(const Node& node) {
    const Reply reply = Http(node.base() + "getAFPCacheInf.php", nullptr);
    EXPECT_EQ(reply.status, 200);
    pugi::xml_document document;
    document.load_buffer(reply.body.data(), reply.body.size());
    std::map<std::string, std::string> files;
    for (pugi::xml_node file : document.child("afpcache").children("afpcachefile")) {
        const std::string url = file.text().get();
        // Keeps only the part after the last slash, because the full addresses can differ between
        // nodes while the file names are comparable.
        files[url.substr(url.rfind('/') + 1)] = file.attribute("size").value();
    }
    return files;
}

// Each client adds every entry through one node and queries it through the other while node A goes
// down and comes back. The final counts then show whether the nodes agreed on what was new.
TEST_F(PgServiceTest, TwoNodesServeEightClientsAndOneRestartsInTheMiddle) {
    // The nodes share the database but not their data folders, so whatever one knows of the
    // other's entries has to come through the database.
    Node nodeA(db->uri(), temp / "a", 0);
    Node nodeB(db->uri(), temp / "b", 0);
    Node* nodes[2] = {&nodeA, &nodeB};
    std::atomic<bool> aDown{false};

    // This makes 8 * (6 + 4) = 80 adds, but only 6 + 8 * 4 = 38 different fingerprints.
    constexpr int kClients = 8;
    constexpr int kShared = 6;
    constexpr int kOwn = 4;
    std::vector<RAFP> shared;
    for (int i = 0; i < kShared; ++i) shared.push_back(MakeFingerprint(700 + static_cast<uint32_t>(i), 300));
    std::mutex resultLock;
    std::map<int, std::set<std::string>> sharedFguids;
    std::set<std::string> ownFguids;
    std::atomic<int> failures{0}, done{0};
    std::vector<std::string> problems;
    // Takes resultLock itself, so it must not be called while that lock is held; the mutex is not
    // recursive.
    const auto problem = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(resultLock);
        problems.push_back(text);
        ++failures;
    };
    // A load balancer's part: a request to a node that is down goes to the other one.
    const auto send = [&](int preferred, const std::string& file, const std::string& body) {
        // Alternates between the nodes. With preferred 4 and A down, attempt 0 picks A and is
        // skipped without a pause, and attempt 1 goes to B. Any HTTP status ends the loop, even an
        // error; only a failed transfer is repeated, so an add may reach the service twice.
        for (int attempt = 0; attempt < 40; ++attempt) {
            const int pick = (preferred + attempt) % 2;
            if (pick == 0 && aDown.load()) continue;
            const Reply reply = Http(nodes[pick]->base() + file, &body);
            if (reply.status != 0) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Reply();
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop changes it. Everything else is
        // by reference and must outlive the threads, which the join below ensures.
        clients.emplace_back([&, c] {
            for (int round = 0; round < kShared + kOwn; ++round) {
                // Starts each client at a different entry, so the same shared fingerprint arrives
                // from several clients at different moments. Client 3 in round 8 gets (8 + 3) % 10
                // = 1, and ten rounds cover every entry once.
                const int pick = (round + c) % (kShared + kOwn);
                const bool isShared = pick < kShared;
                // Odd clients send a variant with every value moved by 5, which must still be
                // recognised as the same entry. Own seeds never collide: client 3 with pick 7 uses
                // 2307, far from the shared 700 to 705.
                const RAFP afp = isShared ? (c % 2 == 0 ? shared[pick] : Perturbed(shared[pick], 1, 5))
                                          : MakeFingerprint(2000 + static_cast<uint32_t>(c * 100 + pick), 300);
                const std::string title = isShared ? "geteilt " + std::to_string(pick) + " von " + std::to_string(c)
                                                   : "eigen " + std::to_string(c) + "/" + std::to_string(pick);
                const Reply added = send(c + round, "getAFPTag.php", AddBody(afp, MakeTag(title)));
                const std::string fguid = Child(added.body, "FGUID");
                if (added.status != 200 || !IsFGUIDText(fguid)) {
                    problem("add " + title + ": " + std::to_string(added.status) + " " + added.body);
                    continue;
                }
                // The other node knows the entry at once and answers the same metadata.
                const Reply queried = send(c + round + 1, "getAFPTag.php", UpdateBody(fguid));
                // Compares with the title the add returned, not the one sent, since a shared entry
                // may already carry another client's title.
                if (queried.status != 200 || Child(queried.body, "TITLE") != Child(added.body, "TITLE"))
                    problem("query " + title + ": " + std::to_string(queried.status) + " " + queried.body);
                std::lock_guard<std::mutex> guard(resultLock);
                if (isShared) {
                    sharedFguids[pick].insert(fguid);
                } else {
                    if (Child(added.body, "TITLE") != title) problems.push_back("own entry answered " + added.body);
                    ownFguids.insert(fguid);
                }
                ++done;
            }
        });
    }
    // Node A restarts in the middle, on the same port, with the same folder.
    while (done.load() < kClients * (kShared + kOwn) / 2 && failures.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag goes up before the stop, so new requests avoid A, and comes down only after Start
    // has seen the node listening. Requests already under way either finish or fail and are sent
    // again.
    aDown = true;
    const int port = nodeA.port();
    EXPECT_EQ(nodeA.Stop(), 0);
    nodeA.Start(port);
    aDown = false;
    for (auto& t : clients) t.join();

    EXPECT_EQ(failures.load(), 0) << (problems.empty() ? "" : problems.front());
    // Indexing creates an empty set for a pick nobody stored, so a missing entry fails the check
    // as well as a duplicate does.
    for (int pick = 0; pick < kShared; ++pick) EXPECT_EQ(sharedFguids[pick].size(), 1u) << "shared " << pick;
    EXPECT_EQ(ownFguids.size(), static_cast<std::size_t>(kClients * kOwn));
    AdminConnection admin(db->uri());
    EXPECT_EQ(admin.Number("SELECT count(*) FROM fingerprints"), kShared + kClients * kOwn);
    // Equal to the row count above only if no two rows carry the same hash.
    EXPECT_EQ(admin.Number("SELECT count(DISTINCT hash) FROM fingerprints"), kShared + kClients * kOwn);

    // Both nodes list the same files with the same bytes, and together they hold every
    // fingerprint once.
    std::map<std::string, std::string> listA = Listed(nodeA), listB = Listed(nodeB);
    // A's list published what B had not yet listed: ask B again.
    if (listA != listB) listB = Listed(nodeB);
    // B's second listing may in turn have published something new, so A gets one more chance
    // before the comparison.
    if (listA != listB) listA = Listed(nodeA);
    EXPECT_EQ(listA, listB);
    std::set<std::string> fguids;
    std::size_t records = 0;
    TempFolder client;
    for (const auto& [name, size] : listA) {
        const Reply fromA = Http(nodeA.base() + "cache/" + name, nullptr);
        const Reply fromB = Http(nodeB.base() + "cache/" + name, nullptr);
        EXPECT_EQ(fromA.status, 200) << name;
        EXPECT_EQ(fromB.status, 200) << name;
        EXPECT_EQ(fromA.body.size(), std::stoul(size)) << name;
        EXPECT_TRUE(fromA.body == fromB.body) << name;
        std::FILE* out = std::fopen((client.path() + "/" + name).c_str(), "wb");
        std::fwrite(fromA.body.data(), 1, fromA.body.size(), out);
        // Closing flushes the data, so the reader below sees complete files.
        std::fclose(out);
    }
    TAfpCacheBin reader;
    reader.Init(client.path(), [&](int32_t, int32_t, int64_t, const std::string& fguid, const RAFP&) {
        fguids.insert(fguid);
        ++records;
    });
    // Records counts every entry read while the set keeps distinct identifiers, so an entry stored
    // in two files would make the two numbers differ.
    EXPECT_EQ(records, static_cast<std::size_t>(kShared + kClients * kOwn));
    EXPECT_EQ(fguids.size(), records);
}

}  // namespace
}  // namespace melvane
