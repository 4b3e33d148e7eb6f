#include "web/cacheupdate_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "test_http_server.h"

using namespace melvane;
using melvane::testing::HttpConnection;
using melvane::testing::HttpRequest;
using melvane::testing::TestHttpServer;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = "1.9 64Bit";

class RecordingView : public TCacheUpdateView {
public:
    void SetAction(const std::string& caption) override { actions.push_back(caption); }
    void SetMainBar(int32_t maximum, int32_t position) override { mainBar = {maximum, position}; }
    void SetFileBar(int32_t maximum, int32_t position) override { fileBar = {maximum, position}; }
    void SetBarsFull() override { full = true; }
    void PostReady() override { ready = true; }
    std::vector<std::string> actions;
    std::pair<int32_t, int32_t> mainBar{0, 0};
    std::pair<int32_t, int32_t> fileBar{0, 0};
    bool full = false;
    bool ready = false;
};

struct Service {
    bool online = true;
    std::string minVersion;
    std::map<std::string, std::string> files;  // name -> bytes
    bool listFails = false;
};

std::string StateXml(const Service& s) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><apistate><online>" + std::string(s.online ? "1" : "0") +
           "</online><message_de>Wartung</message_de><message_en>Maintenance</message_en><client_minvers>" +
           s.minVersion + "</client_minvers></apistate>";
}

class CacheUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("melvane_cacheupdate_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        server_ = std::make_unique<TestHttpServer>([this](const HttpRequest& request, HttpConnection& connection) {
            Serve(request, connection);
        });
        TWebAPI::SetBaseURL(server_->url("/v2/"));
    }
    void TearDown() override { fs::remove_all(folder_); }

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
            for (const auto& [name, bytes] : service_.files)
                xml += "<afpcachefile size=\"" + std::to_string(bytes.size()) + "\">" +
                       server_->url("/v2/cache/" + name) + "</afpcachefile>";
            connection.respond(200, "text/xml", xml + "</afpcache>");
        } else if (target.rfind("/v2/cache/", 0) == 0) {
            auto it = service_.files.find(target.substr(10));
            if (it == service_.files.end()) connection.respond(404, "text/plain", "missing");
            else connection.respond(200, "application/octet-stream", it->second);
        } else {
            connection.respond(404, "text/plain", "unknown");
        }
    }

    // Runs the update on its own thread; display steps run inline (the test thread waits).
    void RunUpdate(const std::string& lang = "") {
        TWebAPICacheUpdateThread thread([](const std::function<void()>& task) { task(); },
                                        [this](const std::string& path) { loadedFrom_ = path; }, kVersion);
        thread.SetDestForm(&view_);
        thread.SetLang(lang);
        thread.SetCachepath(folder_.string() + "/");
        thread.Start();
        thread.WaitFor();
        fatal_ = thread.FatalException();
    }

    std::string ReadFile(const std::string& name) {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder_;
    Service service_;
    std::unique_ptr<TestHttpServer> server_;
    RecordingView view_;
    std::string loadedFrom_;
    std::string fatal_;
};

}  // namespace

TEST_F(CacheUpdateTest, DownloadsMissingPrunesStaleAndLoadsThenReady) {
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
    ASSERT_GE(view_.actions.size(), 4u);
    EXPECT_EQ(view_.actions[0], kCacheActionQuery);
    EXPECT_EQ(view_.actions[1], kCacheActionPrune);
    EXPECT_EQ(view_.actions[2], "Download der Titelerkennungsdatenbank 1 / 1");  // only one is left to fetch
    EXPECT_EQ(view_.actions.back(), kCacheActionReady);
    // Only the one incomplete file was requested.
    int downloads = 0;
    for (const auto& r : server_->requests()) downloads += r.target.rfind("/v2/cache/", 0) == 0;
    EXPECT_EQ(downloads, 1);
}

TEST_F(CacheUpdateTest, UnreachableServiceStopsWithoutLoading) {
    TWebAPI::SetBaseURL("http://127.0.0.1:9/v2/");  // nothing listens on the discard port
    RunUpdate();
    ASSERT_FALSE(view_.actions.empty());
    EXPECT_EQ(view_.actions.back().rfind(std::string("Abgebrochen ") + kCacheServiceUnreachable + " ", 0), 0u)
        << view_.actions.back();
    EXPECT_GT(view_.actions.back().size(), std::string("Abgebrochen ").size() + std::string(kCacheServiceUnreachable).size() + 1);
    EXPECT_TRUE(loadedFrom_.empty());
    EXPECT_FALSE(view_.ready);
}

TEST_F(CacheUpdateTest, OfflineServiceMessageFollowsTheLanguage) {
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
    service_.files = {{"afp1.afpbin", "x"}};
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
    EXPECT_NE(view_.actions.back(), std::string("Abgebrochen ") + kCacheListEmpty);
    EXPECT_FALSE(view_.ready);
}

TEST(CacheFolderFunctions, SizesNamesAndClearing) {
    TWebAPI_CacheFiles list;
    list.Add("http://h/v2/cache/afp1.afpbin", "12");
    list.Add("http://h/v2/cache/", "x");
    list.Add("http://h/v2/cache/..", "5");
    EXPECT_EQ(GetCacheFileSize(list, 0), 12);
    EXPECT_EQ(GetCacheFileSize(list, 1), -1);
    EXPECT_EQ(GetCacheFileSize(list, 3), -1);
    std::string url, local;
    EXPECT_TRUE(prepareafpcachefilename("/c/", list, 0, url, local));
    EXPECT_EQ(local, "/c/afp1.afpbin");
    EXPECT_FALSE(prepareafpcachefilename("/c/", list, 1, url, local));
    EXPECT_FALSE(prepareafpcachefilename("/c/", list, 2, url, local));
    EXPECT_FALSE(prepareafpcachefilename("/c/", list, 3, url, local));

    fs::path folder = fs::temp_directory_path() / ("melvane_clear_" + std::to_string(::getpid()));
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a") << 1;
    std::ofstream(folder / "b") << 2;
    EXPECT_TRUE(ClearCacheFolder(folder.string()));
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_TRUE(fs::exists(folder / "sub"));
    fs::remove_all(folder);
}
