/*
 * Runs the cache update thread against a local HTTP server and checks the files it leaves, the
 * messages it shows and what the folder held at each load. Serve answers the state, list and file
 * requests from service_, and the load callback hands out the outcomes in loads_. Tests fill these
 * before RunUpdate, which returns when the thread has ended, and replace view_ before a further
 * run because it accumulates. The download class and the folder functions are also tested
 * directly, without the server.
 */
#include "web/cacheupdate_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "test_http_server.h"
#include "web/cachefile_download.h"
#include "web_test_support.h"

using namespace melvane;
using melvane::testing::HttpConnection;
using melvane::testing::HttpRequest;
using melvane::testing::TestHttpServer;
namespace fs = std::filesystem;

namespace {

// The version test depends on this value: as text it sorts after "1.9" and before "2.0".
constexpr const char* kVersion = "1.9 64Bit";

// Captions and problem texts are collected in order, while the bars keep just their last values.
// There is no lock: the update's display steps run inline on its thread, and the test reads the
// results after WaitFor.
class RecordingView : public TCacheUpdateView {
public:
    void SetAction(const std::string& caption) override { actions.push_back(caption); }
    void SetMainBar(int32_t maximum, int32_t position) override { mainBar = {maximum, position}; }
    void SetFileBar(int32_t maximum, int32_t position) override { fileBar = {maximum, position}; }
    void SetBarsFull() override { full = true; }
    void PostReady() override { ready = true; }
    void ShowProblem(const std::string& text) override { problems.push_back(text); }
    std::vector<std::string> actions;
    std::vector<std::string> problems;
    std::pair<int32_t, int32_t> mainBar{0, 0};
    std::pair<int32_t, int32_t> fileBar{0, 0};
    bool full = false;
    bool ready = false;
};

// How the stand-in service answers a cache file request.
enum class Delivery { Whole, HalfThenClose, HalfThenStall, ShortOfTheList };

// One map feeds both the list and the downloads, so the announced sizes match the real bytes
// unless a Delivery says otherwise. With its defaults the service is online, asks for no minimum
// version and lists no files.
struct Service {
    bool online = true;
    std::string minVersion;
    std::map<std::string, std::string> files;  // name -> bytes
    bool listFails = false;
    std::map<std::string, Delivery> delivery;  // files not named here are delivered whole
};

std::string StateXml(const Service& s) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><apistate><online>" + std::string(s.online ? "1" : "0") +
           "</online><message_de>Wartung</message_de><message_en>Maintenance</message_en><client_minvers>" +
           s.minVersion + "</client_minvers></apistate>";
}

class CacheUpdateTest : public ::testing::Test {
protected:
    // Process id and test name keep parallel runs apart, and leftovers under the same name are
    // removed first. The backup folder lies beside the cache folder, not in it, so it never
    // appears in the cache listings.
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("melvane_cacheupdate_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        backup_ = folder_.string() + "_backup";
        fs::remove_all(backup_);
        fs::create_directories(backup_);
        server_ = std::make_unique<TestHttpServer>([this](const HttpRequest& request, HttpConnection& connection) {
            Serve(request, connection);
        });
        // The base URL is set on the class, not on an update object, so each test has to point it
        // at its own server before the first run.
        TWebAPI::SetBaseURL(server_->url("/v2/"));
    }
    void TearDown() override {
        fs::remove_all(folder_);
        fs::remove_all(backup_);
    }

    void Serve(const HttpRequest& request, HttpConnection& connection) {
        const std::string& target = request.target;
        if (target == "/v2/getState.php") {
            connection.respond(200, "text/xml", StateXml(service_));
        } else if (target == "/v2/getAFPCacheInf.php") {
            if (service_.listFails) {
                connection.respond(500, "text/plain", "broken");
                return;
            }
            std::string xml = "<?xml version=\"1.0\"?><afpcache>";
            // The size attribute is what the update compares local files and downloads with; the
            // local file name comes from the end of the URL.
            for (const auto& [name, bytes] : service_.files)
                xml += "<afpcachefile size=\"" + std::to_string(bytes.size()) + "\">" +
                       server_->url("/v2/cache/" + name) + "</afpcachefile>";
            connection.respond(200, "text/xml", xml + "</afpcache>");
        } else if (target.rfind("/v2/cache/", 0) == 0) {
            // 10 is the length of "/v2/cache/", so the file name remains.
            const std::string name = target.substr(10);
            auto it = service_.files.find(name);
            if (it == service_.files.end()) {
                connection.respond(404, "text/plain", "missing");
                return;
            }
            const std::string& bytes = it->second;
            const auto mode = service_.delivery.count(name) ? service_.delivery.at(name) : Delivery::Whole;
            switch (mode) {
                case Delivery::Whole: connection.respond(200, "application/octet-stream", bytes); break;
                case Delivery::ShortOfTheList:  // a complete answer, but not what the list announced
                    connection.respond(200, "application/octet-stream", bytes.substr(0, bytes.size() - 1));
                    break;
                case Delivery::HalfThenClose:
                case Delivery::HalfThenStall:
                    // The head announces the full length, but only half the body follows: of 4000
                    // bytes, 2000 are sent. The client can therefore tell that the body was cut.
                    connection.respondHead(200, "application/octet-stream", static_cast<long long>(bytes.size()));
                    connection.send(bytes.substr(0, bytes.size() / 2));
                    // Holding the connection open makes the client run into its receive timeout
                    // instead of seeing a closed connection.
                    if (mode == Delivery::HalfThenStall) connection.waitForClose(20000);
                    break;
            }
        } else {
            connection.respond(404, "text/plain", "unknown");
        }
    }

    // Runs the update on its own thread; display steps run inline (the test thread waits).
    // Each load takes the next scripted outcome (loaded when none is left).
    void RunUpdate(const std::string& lang = "") {
        // Builds a new thread object for each run. The folder is listed at the start of each load,
        // before the scripted outcome is returned, so loadedFiles_ shows what the loader would
        // have found, not what later steps made of it.
        TWebAPICacheUpdateThread thread([](const std::function<void()>& task) { task(); },
                                        [this](const std::string& path) {
                                            loadedFrom_ = path;
                                            loadedFiles_.push_back(CacheFilesNow());
                                            if (loads_.empty()) return TCacheLoadOutcome{};
                                            TCacheLoadOutcome next = loads_.front();
                                            loads_.erase(loads_.begin());
                                            return next;
                                        },
                                        kVersion);
        thread.SetDestForm(&view_);
        thread.SetLang(lang);
        thread.SetCachepath(folder_.string() + "/");
        thread.SetBackuppath(backup_.string());
        thread.Start();
        thread.WaitFor();
        // Read after WaitFor, when the thread can no longer change it. Empty means that no
        // exception escaped from the update.
        fatal_ = thread.FatalException();
    }

    // The file path in the outcome is what makes the update set that file aside and fetch it
    // again. An outcome without a path stops the update instead.
    TCacheLoadOutcome DamagedFile(const std::string& name) {
        return {false, (folder_ / name).string(), "AfpCache DoConvert(): afpds_start"};
    }

    // The names in the cache folder, sorted.
    std::vector<std::string> CacheFilesNow() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> BackupFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(backup_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Counts requests, whether or not they were answered in full, over all runs of the current
    // test.
    int DownloadsOf(const std::string& name) const {
        int count = 0;
        for (const auto& r : server_->requests()) count += r.target == "/v2/cache/" + name;
        return count;
    }

    // A missing file reads as an empty string, so comparing with non-empty content also proves
    // that the file exists.
    std::string ReadFile(const std::string& name) {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder_;
    Service service_;
    std::unique_ptr<TestHttpServer> server_;
    RecordingView view_;
    std::string loadedFrom_;
    std::vector<std::vector<std::string>> loadedFiles_;  // what the folder held at each load
    std::vector<TCacheLoadOutcome> loads_;
    std::string fatal_;
    fs::path backup_;
};

}  // namespace

TEST_F(CacheUpdateTest, DownloadsMissingPrunesStaleAndLoadsThenReady) {
    // The three local files cover the three decisions: afp0001 has the listed 1000 bytes and
    // stays, afp0002 has 5 bytes instead of 10 and is fetched, and afp0000 is not in the list and
    // goes.
    service_.files = {{"afp0001.afpbin", std::string(1000, 'a')}, {"afp0002.afpbin", std::string(10, 'b')}};
    std::ofstream(folder_ / "afp0001.afpbin") << std::string(1000, 'a');  // complete: kept
    std::ofstream(folder_ / "afp0002.afpbin") << "short";                 // wrong size: fetched again
    std::ofstream(folder_ / "afp0000.afpbin") << "old";                   // not listed: deleted
    RunUpdate();
    EXPECT_EQ(fatal_, "");
    EXPECT_FALSE(fs::exists(folder_ / "afp0000.afpbin"));
    EXPECT_EQ(ReadFile("afp0002.afpbin"), std::string(10, 'b'));
    EXPECT_EQ(ReadFile("afp0001.afpbin"), std::string(1000, 'a'));
    EXPECT_EQ(loadedFrom_, folder_.string() + "/");
    EXPECT_TRUE(view_.ready);
    EXPECT_TRUE(view_.full);
    // Stops the test before the fixed indexes below could reach past the end of the captions.
    ASSERT_GE(view_.actions.size(), 4u);
    EXPECT_EQ(view_.actions[0], kCacheActionQuery);
    EXPECT_EQ(view_.actions[1], kCacheActionPrune);
    EXPECT_EQ(view_.actions[2], "Download der Titelerkennungsdatenbank 1 / 1");  // only one is left to fetch
    EXPECT_EQ(view_.actions.back(), kCacheActionReady);
    EXPECT_TRUE(view_.problems.empty());
    EXPECT_EQ(CacheFilesNow(), (std::vector<std::string>{"afp0001.afpbin", "afp0002.afpbin"}));
    // Only the one incomplete file was requested.
    int downloads = 0;
    for (const auto& r : server_->requests()) downloads += r.target.rfind("/v2/cache/", 0) == 0;
    EXPECT_EQ(downloads, 1);
}

TEST_F(CacheUpdateTest, UnreachableServiceStopsWithoutLoading) {
    // Replaces the address SetUp has set; the running test server gets no request.
    TWebAPI::SetBaseURL("http://127.0.0.1:9/v2/");  // nothing listens on the discard port
    RunUpdate();
    ASSERT_FALSE(view_.actions.empty());
    EXPECT_EQ(view_.actions.back().rfind(std::string("Abgebrochen ") + kCacheServiceUnreachable + " ", 0), 0u)
        << view_.actions.back();
    // After the fixed text and one blank there must be something more: the reason why the service
    // could not be reached.
    EXPECT_GT(view_.actions.back().size(), std::string("Abgebrochen ").size() + std::string(kCacheServiceUnreachable).size() + 1);
    EXPECT_TRUE(loadedFrom_.empty());
    EXPECT_FALSE(view_.ready);
}

TEST_F(CacheUpdateTest, OfflineServiceMessageFollowsTheLanguage) {
    // Blanks around the language and its case do not matter, so " DE " is German. An empty
    // language means German as well, but one of blanks alone gives the English message.
    const std::pair<const char*, const char*> cases[] = {
        {" DE ", "Wartung"}, {"", "Wartung"}, {"en", "Maintenance"}, {"   ", "Maintenance"}};
    service_.online = false;
    for (const auto& [lang, message] : cases) {
        view_ = RecordingView();
        RunUpdate(lang);
        EXPECT_EQ(view_.actions.back(), std::string("Abgebrochen ") + kCacheServiceUnavailable + " " + message)
            << "lang '" << lang << "'";
        EXPECT_FALSE(view_.ready);
    }
}

TEST_F(CacheUpdateTest, MinimumClientVersionIsComparedOrdinally) {
    // The second run needs a listed file to become ready, because an empty list would end it too.
    service_.files = {{"afp1.afpbin", "x"}};
    // "1.9 64Bit" is smaller than "2.0" already at the first character, so the update stops with
    // the request for a newer client.
    service_.minVersion = "2.0";
    RunUpdate();
    EXPECT_EQ(view_.actions.back(),
              "Abgebrochen Bitte aktualisieren Sie Ihren Client, Sie benötigen mindestens Client Version 2.0.");
    EXPECT_FALSE(view_.ready);

    service_.minVersion = "1.9";  // a prefix of "1.9 64Bit" is smaller
    view_ = RecordingView();
    RunUpdate();
    EXPECT_TRUE(view_.ready);
}

TEST_F(CacheUpdateTest, EmptyOrFailingListStops) {
    RunUpdate();  // no files listed
    EXPECT_EQ(view_.actions.back(), std::string("Abgebrochen ") + kCacheListEmpty);
    EXPECT_FALSE(view_.ready);

    service_.listFails = true;
    view_ = RecordingView();
    RunUpdate();
    EXPECT_EQ(view_.actions.back().rfind("Abgebrochen ", 0), 0u);
    // A list that cannot be fetched must not be reported as an empty one; the caption has to
    // differ.
    EXPECT_NE(view_.actions.back(), std::string("Abgebrochen ") + kCacheListEmpty);
    EXPECT_FALSE(view_.ready);
}

TEST_F(CacheUpdateTest, ACutDownloadLeavesNothingAndTheRestIsServedWithAWord) {
    service_.files = {{"afp1.afpbin", std::string(3000, 'a')},
                      {"afp2.afpbin", std::string(4000, 'b')},
                      {"afp3.afpbin", std::string(500, 'c')}};
    // The problem text is compared as a prefix, because the transfer error after the colon depends
    // on how the connection failed.
    struct Case {
        const char* what;
        Delivery delivery;
        std::string problem;
    };
    const Case cases[] = {
        {"service gone mid-body", Delivery::HalfThenClose, "Die Cache Datei afp2.afpbin konnte nicht heruntergeladen werden: "},
        {"service stalls", Delivery::HalfThenStall, "Die Cache Datei afp2.afpbin konnte nicht heruntergeladen werden: "},
        {"fewer bytes than listed", Delivery::ShortOfTheList,
         "Die Cache Datei afp2.afpbin ist unvollständig: 3999 von 4000 Bytes erhalten"},
    };
    // Without a short timeout the stalled delivery would hold up the test for the client's usual
    // waiting time.
    melvane::testing::ShortenReceiveTimeout(500);
    for (const Case& c : cases) {
        // Each case starts with an empty folder, so afp1 is downloaded anew and no file of the
        // previous case can hide a missing one.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        view_ = RecordingView();
        loadedFiles_.clear();
        service_.delivery = {{"afp2.afpbin", c.delivery}};
        RunUpdate();
        EXPECT_EQ(fatal_, "") << c.what;
        // Nothing of the cut file under any name; the file before it is complete.
        ASSERT_EQ(loadedFiles_.size(), 1u) << c.what;
        // afp3 is absent although the service would deliver it whole: after the failure of afp2
        // the update fetches no further file and loads what it has.
        EXPECT_EQ(loadedFiles_[0], std::vector<std::string>{"afp1.afpbin"}) << c.what;
        EXPECT_EQ(ReadFile("afp1.afpbin"), std::string(3000, 'a'));
        // The first message gives the cause for afp2; the second sums up all missing files,
        // including afp3, which was not tried.
        ASSERT_EQ(view_.problems.size(), 2u) << c.what;
        EXPECT_EQ(view_.problems[0].rfind(c.problem, 0), 0u) << c.what << ": " << view_.problems[0];
        EXPECT_EQ(view_.problems[1],
                  "Der lokale Cache ist unvollständig, es fehlt: afp2.afpbin, afp3.afpbin. Die Titelerkennung "
                  "verwendet die übrigen Cache Dateien.")
            << c.what;
        EXPECT_EQ(view_.actions.back(), kCacheActionReady) << c.what;
        EXPECT_TRUE(view_.ready) << c.what;
    }

    // The next start completes the cache.
    service_.delivery.clear();
    // The cut delivery left no partial file that could pass for a complete one, so this run
    // fetches what is missing and reports no problem.
    view_ = RecordingView();
    RunUpdate();
    EXPECT_EQ(CacheFilesNow(), (std::vector<std::string>{"afp1.afpbin", "afp2.afpbin", "afp3.afpbin"}));
    EXPECT_EQ(ReadFile("afp2.afpbin"), std::string(4000, 'b'));
    EXPECT_TRUE(view_.problems.empty());
    EXPECT_TRUE(view_.ready);
    melvane::testing::ResetWebEnvironment();
}

TEST_F(CacheUpdateTest, ADamagedFileIsSetAsideFetchedAgainAndLoaded) {
    service_.files = {{"afp1.afpbin", "good one"}, {"afp2.afpbin", "fresh two"}};
    std::ofstream(folder_ / "afp1.afpbin") << "good one";
    // Both texts have 9 bytes, so the size comparison accepts the damaged file and nothing is
    // downloaded at first. Only the load reveals the damage.
    std::ofstream(folder_ / "afp2.afpbin") << "XXXXXXXXX";  // damaged in place, size kept
    // One scripted failure: the first load reports afp2, and the second finds the script empty and
    // succeeds.
    loads_ = {DamagedFile("afp2.afpbin")};
    RunUpdate();
    EXPECT_EQ(fatal_, "");
    ASSERT_EQ(loadedFiles_.size(), 2u);
    EXPECT_EQ(ReadFile("afp2.afpbin"), "fresh two");
    EXPECT_EQ(DownloadsOf("afp2.afpbin"), 1);
    const auto backups = BackupFiles();
    ASSERT_EQ(backups.size(), 1u);
    // The name in the backup folder has a further part after the underscore, so only its beginning
    // is compared.
    EXPECT_EQ(backups[0].rfind("afp2.afpbin_", 0), 0u) << backups[0];
    std::ifstream aside(backup_ / backups[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "XXXXXXXXX");
    ASSERT_EQ(view_.problems.size(), 2u);
    EXPECT_EQ(view_.problems[0], "Die Cache Datei afp2.afpbin ist beschädigt und wurde nach " +
                                     (backup_ / backups[0]).string() + " verschoben: AfpCache DoConvert(): afpds_start");
    EXPECT_EQ(view_.problems[1], "Die Cache Datei afp2.afpbin wurde erneut heruntergeladen");
    EXPECT_EQ(view_.actions.back(), kCacheActionReady);
    EXPECT_TRUE(view_.ready);
}

TEST_F(CacheUpdateTest, AFileThatFailsAgainIsLeftOutAndTheRestServed) {
    service_.files = {{"afp1.afpbin", "one"}, {"afp2.afpbin", "two"}};
    // Both files are downloaded and the first load rejects afp2, which is set aside and fetched
    // again. The second load rejects it once more, and now it is left out, so the third load sees
    // afp1 alone.
    loads_ = {DamagedFile("afp2.afpbin"), DamagedFile("afp2.afpbin")};
    RunUpdate();
    ASSERT_EQ(loadedFiles_.size(), 3u);
    EXPECT_EQ(loadedFiles_[2], std::vector<std::string>{"afp1.afpbin"});
    EXPECT_EQ(DownloadsOf("afp2.afpbin"), 2);  // the first time, and once again
    // Both damaged copies are kept: the second must not overwrite the first, though they came from
    // the same file name.
    EXPECT_EQ(BackupFiles().size(), 2u);
    ASSERT_EQ(view_.problems.size(), 4u);
    EXPECT_EQ(view_.problems[3],
              "Der lokale Cache ist unvollständig, es fehlt: afp2.afpbin. Die Titelerkennung verwendet die übrigen "
              "Cache Dateien.");
    EXPECT_TRUE(view_.ready);

    // Without a backup folder a damaged file is deleted.
    view_ = RecordingView();
    loadedFiles_.clear();
    loads_ = {DamagedFile("afp1.afpbin")};
    // The update is given a backup path that does not exist, so the damaged file cannot be moved
    // there.
    backup_ = folder_ / "no such folder";
    RunUpdate();
    ASSERT_FALSE(view_.problems.empty());
    EXPECT_EQ(view_.problems[0],
              "Die Cache Datei afp1.afpbin ist beschädigt und wurde gelöscht: AfpCache DoConvert(): afpds_start");
    EXPECT_TRUE(view_.ready);
    // TearDown removes whatever backup_ names, so it must point to the real folder again.
    backup_ = folder_.string() + "_backup";
}

TEST_F(CacheUpdateTest, ALoadFailureNoFileExplainsStopsWithItsText) {
    service_.files = {{"afp1.afpbin", "one"}};
    // The empty path says that no single file is to blame. Nothing can be replaced, so the update
    // stops after this one load, without a second try.
    loads_ = {TCacheLoadOutcome{false, "", "folder unreadable"}};
    RunUpdate();
    EXPECT_EQ(view_.actions.back(), "Abgebrochen Der lokale Cache konnte nicht geladen werden: folder unreadable");
    EXPECT_FALSE(view_.ready);
    EXPECT_EQ(loadedFiles_.size(), 1u);
    EXPECT_EQ(CacheFilesNow(), std::vector<std::string>{"afp1.afpbin"});  // nothing was set aside
}

TEST_F(CacheUpdateTest, AnErrorThatEndsTheUpdateIsShown) {
    service_.files = {{"afp1.afpbin", "one"}};
    // A regular file takes the folder's place, so the path exists but nothing can be created below
    // it.
    fs::remove_all(folder_);  // the cache folder is gone: the download cannot even begin
    std::ofstream(folder_) << "a file where the folder should be";
    RunUpdate();
    fs::remove(folder_);
    fs::create_directories(folder_);
    // The error must end as a caption naming the path and not as an exception that leaves the
    // thread.
    EXPECT_EQ(fatal_, "");
    ASSERT_FALSE(view_.actions.empty());
    EXPECT_EQ(view_.actions.back().rfind("Abgebrochen ", 0), 0u) << view_.actions.back();
    EXPECT_NE(view_.actions.back().find(folder_.string()), std::string::npos) << view_.actions.back();
    EXPECT_FALSE(view_.ready);
}

TEST(CacheFileDownload, WritesSyncsAndRenamesOnlyWhenComplete) {
    const fs::path folder = fs::temp_directory_path() / ("melvane_download_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string file = (folder / "afp9.afpbin").string();
    const std::string big(700000, 'q');  // beyond the write buffer: written straight through
    {
        TCacheFileDownload download(file);
        ASSERT_TRUE(download.Open());
        download.Stream() << "ab";
        download.Stream().write(big.data(), static_cast<std::streamsize>(big.size()));
        // With the write position back at 0, Commit must take the size from what was written and
        // not from the position: 2 + 700000 = 700002 bytes.
        download.Stream().seekp(0);  // the web client positions the stream at its end
        // Until Commit succeeds the data is not visible under the final name, so a crash cannot
        // leave a half file there that looks like a cache file.
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(download.Commit(static_cast<int64_t>(big.size() + 2))) << download.ErrorText();
    }
    EXPECT_EQ(fs::file_size(file), big.size() + 2);
    EXPECT_FALSE(fs::exists(file + kPartialDownloadSuffix));
    {
        TCacheFileDownload download(file);
        ASSERT_TRUE(download.Open());
        download.Stream() << "short";
        // 5 bytes were written and 6 announced, so Commit refuses, removes its partial file and
        // leaves the earlier complete file alone.
        EXPECT_FALSE(download.Commit(6));
        EXPECT_EQ(download.ErrorText(), "Die Cache Datei afp9.afpbin ist unvollständig: 5 von 6 Bytes erhalten");
    }
    EXPECT_EQ(fs::file_size(file), big.size() + 2);  // the complete file before stays
    EXPECT_FALSE(fs::exists(file + kPartialDownloadSuffix));
    {
        TCacheFileDownload download(file);
        ASSERT_TRUE(download.Open());
        download.Stream() << "given up";
    }  // never committed
    EXPECT_FALSE(fs::exists(file + kPartialDownloadSuffix));
    {
        // /dev/full refuses every byte as a full disk does.
        fs::create_symlink("/dev/full", file + kPartialDownloadSuffix);
        TCacheFileDownload download(file);
        ASSERT_TRUE(download.Open());
        // The block is larger than the write buffer, so the failure shows during the write and not
        // just at a later flush.
        download.Stream().write(big.data(), static_cast<std::streamsize>(big.size()));
        EXPECT_FALSE(download.Stream().good());  // the web client stops the transfer on this
        EXPECT_TRUE(download.WriteFailed());
        // A failed write takes precedence over the text of the transfer passed in, because the
        // full disk is the real cause of the broken transfer.
        EXPECT_EQ(download.ErrorText("transfer text"),
                  "Die Cache Datei afp9.afpbin konnte nicht gespeichert werden: Der Datenträger ist voll");
    }
    // is_symlink looks at the link itself. exists would follow it to /dev/full and be true as long
    // as the link remained.
    EXPECT_FALSE(fs::is_symlink(file + kPartialDownloadSuffix));
    EXPECT_EQ(fs::file_size(file), big.size() + 2);
    // The parent folder is missing, so Open fails and the message ends with the system's own error
    // text.
    TCacheFileDownload nowhere((folder / "missing" / "afp1.afpbin").string());
    EXPECT_FALSE(nowhere.Open());
    EXPECT_EQ(nowhere.ErrorText(), "Die Cache Datei afp1.afpbin konnte nicht angelegt werden: No such file or directory");
    fs::remove_all(folder);
}

TEST(CacheFolderFunctions, SizesNamesAndClearing) {
    TWebAPI_CacheFiles list;
    // Sizes arrive as text: "12" gives 12, while "x" and an index past the end both give -1.
    list.Add("http://h/v2/cache/afp1.afpbin", "12");
    list.Add("http://h/v2/cache/", "x");
    list.Add("http://h/v2/cache/..", "5");
    EXPECT_EQ(GetCacheFileSize(list, 0), 12);
    EXPECT_EQ(GetCacheFileSize(list, 1), -1);
    EXPECT_EQ(GetCacheFileSize(list, 3), -1);
    std::string url, local;
    EXPECT_TRUE(prepareafpcachefilename("/c/", list, 0, url, local));
    EXPECT_EQ(local, "/c/afp1.afpbin");
    // Index 1 has no name after the last slash, index 2 ends in "..", which would lead out of the
    // cache folder, and index 3 is past the end. All three must be refused before a local path is
    // used.
    EXPECT_FALSE(prepareafpcachefilename("/c/", list, 1, url, local));
    EXPECT_FALSE(prepareafpcachefilename("/c/", list, 2, url, local));
    EXPECT_FALSE(prepareafpcachefilename("/c/", list, 3, url, local));

    fs::path folder = fs::temp_directory_path() / ("melvane_clear_" + std::to_string(::getpid()));
    // Clearing deletes the files directly in the folder but leaves a subfolder in place, and still
    // reports success.
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a") << 1;
    std::ofstream(folder / "b") << 2;
    EXPECT_TRUE(ClearCacheFolder(folder.string()));
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_TRUE(fs::exists(folder / "sub"));
    fs::remove_all(folder);
}
