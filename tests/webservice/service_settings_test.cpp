/*
 * Checks how the service's command line and listen address turn into settings, and which inputs
 * are refused. Argument lists go through ParseServiceArguments into a fresh TServiceSettings,
 * whose fields and derived values (DatabaseFile, PublicUrlFor) are then compared. A refused list
 * has to return false and leave a message in the error string. The tests share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "webservice/webservice_settings.h"

namespace melvane {
namespace {

TEST(ServiceSettingsTest, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // Port 0 and 65535 are the accepted limits, and 65536 is refused. An IPv6 host needs brackets,
    // which are stripped from the result: "[::1]:9000" gives "::1" and 9000, while "::1:9000"
    // fails.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"localhost:65535", true, "localhost", 65535},
        {"[::1]:9000", true, "::1", 9000},
        {"::1:9000", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8080", false, "", 0},
        {"8080", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        int port = -7;
        EXPECT_EQ(ParseListenAddress(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // A refused address must leave the host untouched; the port is not checked here.
            EXPECT_EQ(host, "unchanged") << c.text;
        }
    }
}

TEST(ServiceSettingsTest, EveryOptionIsTaken) {
    TServiceSettings settings;
    std::string error;
    ASSERT_TRUE(ParseServiceArguments({"--listen", "127.0.0.1:0", "--db", "/x/t.db", "--data", "/x/d", "--public-url",
                                       "https://titles.example/api/v2", "--min-client", "2.0 64Bit", "--offline",
                                       "--message-de", "Wartung\\nbis morgen", "--message-en", "Maintenance"},
                                      settings, error))
        << error;
    EXPECT_EQ(settings.listenPort, 0);
    EXPECT_EQ(settings.DatabaseFile(), "/x/t.db");
    EXPECT_EQ(settings.dataFolder, "/x/d");
    // A configured public URL wins over the port passed in, so 1234 does not appear, and the
    // missing final slash is added.
    EXPECT_EQ(settings.PublicUrlFor(1234), "https://titles.example/api/v2/");
    EXPECT_EQ(settings.minClient, "2.0 64Bit");
    EXPECT_TRUE(settings.offline);
    // The doubled backslash means the text holds a backslash and an "n", and parsing keeps both
    // characters instead of making a line break.
    EXPECT_EQ(settings.messageDe, "Wartung\\nbis morgen");
    EXPECT_EQ(settings.messageEn, "Maintenance");
    EXPECT_FALSE(settings.import);

    // A new object keeps values from the first parse out of these checks.
    TServiceSettings more;
    ASSERT_TRUE(ParseServiceArguments({"--db", "postgresql:///titles?host=/run/postgresql", "--pool", "3", "--workers",
                                       "40", "--votes-per-record", "2", "--votes-per-minute", "0", "--trusted-proxy",
                                       "10.0.0.1", "--trusted-proxy", "::1"},
                                      more, error))
        << error;
    EXPECT_EQ(more.DatabaseFile(), "postgresql:///titles?host=/run/postgresql");
    EXPECT_EQ(more.poolSize, 3);
    EXPECT_EQ(more.workers, 40);
    EXPECT_EQ(more.votesPerRecord, 2);
    EXPECT_EQ(more.votesPerMinute, 0);
    // A repeated --trusted-proxy appends in order instead of replacing the earlier address.
    EXPECT_EQ(more.trustedProxies, (std::vector<std::string>{"10.0.0.1", "::1"}));
}

TEST(ServiceSettingsTest, Defaults) {
    TServiceSettings settings;
    std::string error;
    ASSERT_TRUE(ParseServiceArguments({}, settings, error));
    EXPECT_EQ(settings.listenHost, "127.0.0.1");
    EXPECT_EQ(settings.listenPort, 8080);
    EXPECT_EQ(settings.DatabaseFile(), "MelvaneService-data/titles.sqlite");
    EXPECT_EQ(settings.PublicUrlFor(8080), "http://127.0.0.1:8080/v2/");
    settings.listenHost = "0.0.0.0";
    // The wildcard address is replaced by loopback in the URL, and the port comes from the
    // argument: 80 here, although listenPort is still 8080.
    EXPECT_EQ(settings.PublicUrlFor(80), "http://127.0.0.1:80/v2/");
    settings.listenHost = "::1";
    EXPECT_EQ(settings.PublicUrlFor(80), "http://[::1]:80/v2/");
}

TEST(ServiceSettingsTest, ImportAndErrors) {
    TServiceSettings settings;
    std::string error;
    // Options may follow the import word; what remains becomes the folder list.
    ASSERT_TRUE(ParseServiceArguments({"import", "--db", "a.db", "music", "more"}, settings, error)) << error;
    EXPECT_TRUE(settings.import);
    EXPECT_EQ(settings.importFolders, (std::vector<std::string>{"music", "more"}));

    // Limits differ by option: zero is refused for --votes-per-record but accepted for
    // --votes-per-minute. A folder without import fails, as does import without a folder.
    const std::vector<std::vector<std::string>> bad = {
        {"--listen"}, {"--listen", "nohost"}, {"--bogus"}, {"music"}, {"import"}, {"--public-url", "ftp://x/"},
        {"--db"}, {"--pool", "1"}, {"--pool", "x"}, {"--workers", "0"}, {"--votes-per-record", "0"},
        {"--votes-per-minute", "-1"}, {"--workers", "8x"}, {"--trusted-proxy"},
    };
    for (const auto& args : bad) {
        TServiceSettings s;
        // Clearing first ensures that the message checked below comes from this list. Each list
        // needs at least one entry because args[0] labels failures.
        error.clear();
        EXPECT_FALSE(ParseServiceArguments(args, s, error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

TEST(ServiceSettingsTest, HelpNamesEveryOption) {
    const std::string help = ServiceHelpText();
    for (const char* option : {"--listen HOST:PORT", "--db FILE", "--data DIR", "--public-url URL",
                               "--min-client VERSION", "--offline", "--message-de TEXT", "--message-en TEXT",
                               "import", "SIGTERM", "postgresql://", "--pool N", "--workers N",
                               "--votes-per-record N", "--votes-per-minute N", "--trusted-proxy ADDR"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace melvane
