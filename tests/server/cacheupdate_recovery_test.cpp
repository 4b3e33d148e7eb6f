// The cache update of the server with real cache files: a file damaged in place is reported,
// set aside, fetched again and loaded, so the server becomes ready with every record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "match/afpcachebin_unit.h"
#include "match/afpcomp_unit.h"
#include "platform/main_thread_queue.h"
#include "server/frmcacheupdate_unit.h"
#include "service/cacheaccess_unit.h"
#include "test_http_server.h"
#include "web/webapi_unit.h"

using namespace melvane;
using melvane::testing::HttpConnection;
using melvane::testing::HttpRequest;
using melvane::testing::TestHttpServer;
namespace fs = std::filesystem;

namespace {

// Builds the content of a cache file as records placed back to back, with nothing before or
// between them. The C++ standard fixes the output of mt19937, so one seed gives the same bytes on
// each run, and different seeds keep the two files apart.
std::string Records(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes;
    for (int r = 0; r < count; ++r) {
        std::vector<uint8_t> p1(120);
        std::vector<uint8_t> p2(120);
        for (auto& v : p1) v = static_cast<uint8_t>(random() % 128);
        for (auto& v : p2) v = static_cast<uint8_t>(random() % 128);
        RAFP afp;
        afp.p1 = RAFPValArray(p1);
        afp.p2 = RAFPValArray(p2);
        afp.typ = afpTypAudio;
        afp.loaded = true;
        // The cache's own encoder writes the record, so the test data follows the format without
        // repeating it here.
        const std::vector<uint8_t> record = TAfpCacheBin::AfpCacheEntryBytes(u'6', afp);
        bytes.append(record.begin(), record.end());
    }
    return bytes;
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails without an exception.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Damage done in place, the size kept.
struct Damage {
    const char* what;
    // Changes the bytes but must keep their number; the test asserts that. As a plain function
    // pointer it takes only lambdas without captures.
    void (*apply)(std::string& bytes);
};

// Since each damage keeps the size, comparing sizes with the service's list cannot reveal it; the
// content itself has to be read.
const Damage kDamages[] = {
    {"first byte", [](std::string& b) { b[0] = 0x00; }},
    {"a record length", [](std::string& b) { b[1] = b[2] = static_cast<char>(0xFF); }},
    {"the last byte", [](std::string& b) { b.back() = 0x00; }},
    {"random bytes", [](std::string& b) {
         // The fixed seed makes the damage the same on each run, so a failure can be repeated.
         std::mt19937 random(7);
         for (char& c : b) c = static_cast<char>(random() % 256);
         if (static_cast<uint8_t>(b[0]) == 0xF0) b[0] = 0x01;
     }},
    {"all zeros", [](std::string& b) { b.assign(b.size(), '\0'); }},
};

// Runs the real update against a local HTTP server. The map service_ is what the service offers,
// and the Cache and Backup folders below data_ are what the program has on disk. A test changes
// either side, calls RunUpdate for one start, and then compares output lines, loaded rows and
// files.
class CacheRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test programs that run at the same time out of each
        // other's folders.
        data_ = fs::temp_directory_path() / ("melvane_recovery_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_);
        fs::create_directories(data_ / "Cache");
        fs::create_directories(data_ / "Backup");
        service_["afp0001.afpbin"] = Records(5, 1);
        service_["afp0002.afpbin"] = Records(7, 2);
        server_ = std::make_unique<TestHttpServer>([this](const HttpRequest& request, HttpConnection& connection) {
            Serve(request, connection);
        });
        // The base address is set through a static function and not on an object, so each test has
        // to point it at its own server before an update starts.
        TWebAPI::SetBaseURL(server_->url("/v2/"));
    }
    void TearDown() override { fs::remove_all(data_); }

    void Serve(const HttpRequest& request, HttpConnection& connection) {
        if (request.target == "/v2/getState.php") {
            connection.respond(200, "text/xml", "<apistate><online>1</online></apistate>");
        } else if (request.target == "/v2/getAFPCacheInf.php") {
            // The sizes are taken from the bytes held at that moment, so list and download agree
            // even after a test has changed a file.
            std::string xml = "<afpcache>";
            for (const auto& [name, bytes] : service_)
                xml += "<afpcachefile size=\"" + std::to_string(bytes.size()) + "\">" +
                       server_->url("/v2/cache/" + name) + "</afpcachefile>";
            connection.respond(200, "text/xml", xml + "</afpcache>");
        } else {
            // Other targets are taken as downloads. Cutting off the prefix turns
            // "/v2/cache/afp0001.afpbin" into the key "afp0001.afpbin".
            auto it = service_.find(request.target.substr(std::string("/v2/cache/").size()));
            if (it == service_.end()) connection.respond(404, "text/plain", "missing");
            else connection.respond(200, "application/octet-stream", it->second);
        }
    }

    // One start of the server's update; the output lines and whether the service became ready.
    bool RunUpdate(int32_t& loadedRows) {
        lines_.clear();
        TMainThreadQueue mainThread;
        // Each start gets a new socket name, sock1, sock2 and so on, so it cannot meet what an
        // earlier start in the same folder left behind. The form is declared after the queue and
        // the access object it uses, so it is destroyed before them.
        TCacheAccess access((data_ / ("sock" + std::to_string(++starts_))).string());
        Tfrmcacheupdate form(mainThread, [this](const std::string& line) { lines_.push_back(line); });
        form.start(access, "", (data_ / "Cache").string() + "/", "1.0 64Bit");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Runs the queue in this thread until the service is ready, the update gives up, or 30
        // seconds have passed. The action is compared by its beginning only, because rfind with
        // position 0 matches just there. A timeout needs no flag of its own: the state is then not
        // serverReady and the result is false.
        mainThread.RunUntil([&] {
            return access.PipeServerState() == TPipeServerState::serverReady ||
                   form.Action().rfind(kCacheActionAborted, 0) == 0 || std::chrono::steady_clock::now() > until;
        }, 10);
        // State and row count are read before Destroy, so taking the form down cannot influence
        // them.
        const bool ready = access.PipeServerState() == TPipeServerState::serverReady;
        loadedRows = access.AfpComp().datacountloaded();
        form.Destroy();
        return ready;
    }

    // Joins the lines with line feeds, so one search can also prove that two lines follow each
    // other directly.
    std::string Output() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }
    // The order of the names is unspecified, so callers rely on the count, and on the first name
    // only when it is the single one.
    std::vector<std::string> Backups() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data_ / "Backup")) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path data_;
    std::map<std::string, std::string> service_;
    // Declared after service_, so it is destroyed first and its handler does not outlive the map
    // it reads.
    std::unique_ptr<TestHttpServer> server_;
    std::vector<std::string> lines_;
    // Counts the starts within one test and only serves to make the socket names differ.
    int starts_ = 0;
};

}  // namespace

// Each damage goes through the whole cycle: the second file is found broken, moved to Backup,
// fetched again and loaded. The first file stays intact throughout, so the count also shows that
// the good file was not lost.
TEST_F(CacheRecoveryTest, ADamagedFileIsReportedFetchedAgainAndEveryRecordServed) {
    for (const Damage& damage : kDamages) {
        // Emptied for each damage, because exactly one backup is expected further down.
        fs::remove_all(data_ / "Backup");
        fs::create_directories(data_ / "Backup");
        // The stream is a temporary that closes at the end of the statement, so the content is
        // written out before the update reads it.
        std::ofstream(data_ / "Cache" / "afp0001.afpbin", std::ios::binary) << service_["afp0001.afpbin"];
        std::string damaged = service_["afp0002.afpbin"];
        damage.apply(damaged);
        ASSERT_EQ(damaged.size(), service_["afp0002.afpbin"].size());
        std::ofstream(data_ / "Cache" / "afp0002.afpbin", std::ios::binary) << damaged;

        int32_t rows = 0;
        EXPECT_TRUE(RunUpdate(rows)) << damage.what << "\n" << Output();
        // Five records from the first file and seven from the second.
        EXPECT_EQ(rows, 12) << damage.what;
        const std::string out = Output();
        // The search stops at the underscore, as the backup's name goes on with a part the test
        // does not fix.
        EXPECT_NE(out.find("[Warnung] Die Cache Datei afp0002.afpbin ist beschädigt und wurde nach " +
                           (data_ / "Backup").string() + "/afp0002.afpbin_"),
                  std::string::npos)
            << damage.what << "\n" << out;
        EXPECT_NE(out.find("verschoben: AfpCache DoConvert(): Fehler beim Konvertieren des AFP Cache: " +
                           (data_ / "Cache" / "afp0002.afpbin").string()),
                  std::string::npos)
            << damage.what << "\n" << out;
        EXPECT_NE(out.find("[Warnung] Die Cache Datei afp0002.afpbin wurde erneut heruntergeladen\n"), std::string::npos)
            << damage.what;
        // Summary and status are searched as one text, so no other line may come between them.
        EXPECT_NE(out.find("Lokaler Cache: 12 Fingerabdrücke aus 2 Dateien geladen\nStatus: Lokaler Cache vorbereitet\n"),
                  std::string::npos)
            << damage.what << "\n" << out;
        EXPECT_EQ(out.find("unvollständig"), std::string::npos) << damage.what;
        // The cache must hold the service's bytes again and the backup the damaged ones, which
        // shows that the broken file was moved away and not overwritten.
        EXPECT_EQ(ReadWhole(data_ / "Cache" / "afp0002.afpbin"), service_["afp0002.afpbin"]) << damage.what;
        const auto backups = Backups();
        ASSERT_EQ(backups.size(), 1u) << damage.what;
        EXPECT_EQ(ReadWhole(data_ / "Backup" / backups[0]), damaged) << damage.what;
    }
}

TEST_F(CacheRecoveryTest, AFileDamagedAtTheServiceIsLeftOutAndTheRestServed) {
    // Serve reads the map for each request, so this change takes effect without restarting the
    // server. The cache folder is empty here, so both downloads bring the same broken bytes and a
    // second attempt cannot help.
    service_["afp0002.afpbin"][0] = 0x00;
    int32_t rows = 0;
    EXPECT_TRUE(RunUpdate(rows)) << Output();
    // Only the five records of the intact file remain, yet the service still becomes ready.
    EXPECT_EQ(rows, 5);
    const std::string out = Output();
    EXPECT_NE(out.find("[Warnung] Der lokale Cache ist unvollständig, es fehlt: afp0002.afpbin. Die Titelerkennung "
                       "verwendet die übrigen Cache Dateien.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Lokaler Cache: 5 Fingerabdrücke aus 1 Dateien geladen"), std::string::npos) << out;
    EXPECT_EQ(Backups().size(), 2u);  // the file found at the start and the one fetched again
    // The second broken copy is set aside too, so no later start finds it in the cache.
    EXPECT_FALSE(fs::exists(data_ / "Cache" / "afp0002.afpbin"));
}

// Drives the form directly, without a server or a start, and records each text it writes. The same
// calls run once for a terminal, where progress rewrites one line, and once for a plain file,
// where each progress text stands alone.
TEST(HeadlessProgress, BytesOfTheCurrentFileAndProblemsGoToStandardError) {
    for (const bool terminal : {false, true}) {
        TMainThreadQueue mainThread;
        std::vector<std::string> written;
        Tfrmcacheupdate form(mainThread, [&](const std::string& text) { written.push_back(text); });
        form.SetTerminal(terminal);
        form.SetAction("Download der Titelerkennungsdatenbank 1 / 2");
        form.SetFileBar(20 * 1048576, 0);  // the file's start
        // One byte above 5 MiB still shows as 5,0, with a comma as the decimal sign. The call
        // before it, at position 0, adds no output.
        form.SetFileBar(20 * 1048576, 5 * 1048576 + 1);
        form.SetFileBar(20 * 1048576, 10 * 1048576 + 2);
        // Without a known total only the amount is shown, "15,0 MiB", with no "von" part.
        form.SetFileBar(-1, 15 * 1048576 + 3);  // a size the list did not give
        form.SetAction("Download der Titelerkennungsdatenbank 2 / 2");
        form.ShowProblem("Die Cache Datei afp2.afpbin konnte nicht heruntergeladen werden: weg");
        form.SetAction(kCacheActionPrepare);
        form.SetFileBar(100, 100);  // the bars of a later step show no bytes
        const std::string head = "Status: Download der Titelerkennungsdatenbank 1 / 2";
        std::vector<std::string> expected;
        if (terminal) {
            // The prefix returns to the start of the line and erases it, so a shorter text leaves
            // no remains of a longer one. The last entry erases the progress before the next
            // status is written, and it is expected once only, as no progress follows later.
            expected = {head, "\r\x1b[K" + head + ": 5,0 von 20,0 MiB", "\r\x1b[K" + head + ": 10,0 von 20,0 MiB",
                        "\r\x1b[K" + head + ": 15,0 MiB", "\r\x1b[K"};
        } else {
            expected = {head, head + ": 5,0 von 20,0 MiB", head + ": 10,0 von 20,0 MiB", head + ": 15,0 MiB"};
        }
        expected.push_back("Status: Download der Titelerkennungsdatenbank 2 / 2");
        expected.push_back("[Warnung] Die Cache Datei afp2.afpbin konnte nicht heruntergeladen werden: weg");
        expected.push_back(std::string("Status: ") + kCacheActionPrepare);
        // Comparing the whole list also catches extra output and a wrong order, such as a byte
        // count after the prepare step.
        EXPECT_EQ(written, expected) << (terminal ? "terminal" : "file");
    }
}
