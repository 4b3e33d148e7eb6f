// The test-mode flag cannot be cleared once set, so these checks run in a program of their own.
#include <gtest/gtest.h>

#include "test_http_server.h"
#include "web/webapi_unit.h"
#include "web_test_support.h"

namespace melvane {
namespace {

using testing::HttpConnection;
using testing::HttpRequest;
using testing::TestHttpServer;

// The root must be remoteapi, as another one makes the tag calls throw.
const char* kAnswer = "<remoteapi><TITLE>x</TITLE><FGUID>F</FGUID><TGUID>T</TGUID><RATING>1</RATING></remoteapi>";

std::string FunctionOf(const HttpRequest& request) {
    pugi::xml_document document;
    LoadXMLDocument(document, request.body);
    return document.child("remoteapi").child("FUNCTION").text().get();
}

// The order of the steps matters: what holds without test mode has to be checked before
// SetTestMode, since nothing can undo it.
TEST(WebAPITestMode, UpdateSendsTAndAddStillSendsA) {
    testing::ResetWebEnvironment();
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/xml", kAnswer); });
    // This address is only stored to read the info text; no request is made until the base points
    // at the local server.
    TWebAPI::SetBaseURL("https://db.example.org/v2/");
    EXPECT_FALSE(TWebAPI::GetTestMode());
    EXPECT_EQ(TWebAPI::GetAPIInf(), "Remote (TLS)");

    TWebAPI::SetTestMode();
    EXPECT_TRUE(TWebAPI::GetTestMode());
    EXPECT_EQ(TWebAPI::GetAPIInf(), "Remote (TLS) (Test)");
    TWebAPI::SetLocalMode();
    EXPECT_EQ(TWebAPI::GetAPIInf(), "Lokal (Test)");

    // SetLocalMode has replaced the base address, so it must point at the server again before the
    // first request.
    TWebAPI::SetBaseURL(server.url("/v2/"));
    TWebAPI api;
    for (bool highlight : {false, true}) {
        TWebAPI_Update update;
        ASSERT_TRUE(api.getAFPTag_Update(update, highlight));
        // Test mode sends T for both variants, which are otherwise U and U2. Adding and rating
        // keep their own letters, as checked below.
        EXPECT_EQ(FunctionOf(server.requests().back()), "T") << highlight;
    }
    std::stringstream afp("fingerprint");
    TWebAPI_Add add;
    add.AFPpart = &afp;
    ASSERT_TRUE(api.getAFPTag_Add(add));
    EXPECT_EQ(FunctionOf(server.requests().back()), "A");
    EXPECT_TRUE(api.getAFPTag_rate("F", "T"));
    EXPECT_EQ(FunctionOf(server.requests().back()), "R");
}

}  // namespace
}  // namespace melvane
