// The console client as a process: its standard output and exit code against a stub server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "clients/melvaneclient_share_unit.h"
#include "clients/melvaneclient_unit.h"
#include "client_process.h"
#include "stub_server.h"

#ifdef MELVANE_WITH_SERVICE
#include "service/melvane_share_unit.h"
#include "service/pipeserver_unit.h"
#endif

namespace melvane {
namespace {

using test::ProcessResult;
using test::RunClient;
using test::StubAction;
using test::StubServer;
using test::TempFolder;

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Inserts the text as it is, so a caller has to pass markup characters already escaped.
std::string ErrorDocument(const std::string& text) {
    return kDeclaration + "<clientapi><ERROR>" + text + "</ERROR></clientapi>";
}

class ConsoleClientTest : public ::testing::Test {
protected:
    // The client reports a missing file before it connects, so a regular file has to exist at
    // `media`. The temporary stream closes at the end of its statement, which puts the file in
    // place before a client process starts.
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        std::ofstream(media) << "not really audio";
    }
    TempFolder folder;
    // Both paths are built from `folder`, which therefore has to be declared before them.
    std::string socket = folder.file("Melvane");
    std::string media = folder.file("Titel mit Leerzeichen.mp3");
};

TEST_F(ConsoleClientTest, LocalErrorsBeforeAnyConnection) {
    StubServer server(socket, [](const std::string&, std::string& out) {
        out = "unexpected";
        return StubAction::Reply;
    });
    // Without a listening server the count of zero connections at the end would prove nothing.
    ASSERT_TRUE(server.listening());
    const std::string missing = folder.file("fehlt & <weg>.mp3");
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    // No argument and an empty one count as the same error. The missing name contains & and < to
    // show that the client escapes it in its document, and the last case shows that a directory
    // does not pass as a file.
    const Case cases[] = {
        {{}, ErrorDocument("CLIENTERR: Dateiparameter fehlt")},
        {{""}, ErrorDocument("CLIENTERR: Dateiparameter fehlt")},
        {{missing},
         ErrorDocument("CLIENTERR: Datei " + folder.path() + "/fehlt &amp; &lt;weg&gt;.mp3 existiert nicht")},
        {{folder.path()}, ErrorDocument("CLIENTERR: Datei " + folder.path() + " existiert nicht")},
    };
    for (const Case& c : cases) {
        ProcessResult result = RunClient(c.arguments, socket);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, c.output);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ConsoleClientTest, NoServerGivesTheConnectionError) {
    // No stub is started here, so nothing exists at the socket path and the client fails while
    // connecting.
    ProcessResult result = RunClient({media}, socket);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              ErrorDocument("CLIENTERR: Exception Exception Interface Pipe konnte nicht verbunden "
                            "werden, bitte überprüfen Sie ob die Serveranwendung gestartet wurde"));
}

TEST_F(ConsoleClientTest, ServerReplyIsCopiedByteForByte) {
    // Not even well-formed: the client copies, it does not parse.
    const std::string reply = kDeclaration + "<clientapi><TITLE>Ä\r\n\xFF\x01</TITLE>" +
                              std::string("\0tail", 5) + "\n";
    StubServer server(socket, [&](const std::string&, std::string& out) {
        out = reply;
        return StubAction::Reply;
    });
    // Only the first argument reaches the request, as the comparison with the recorded document
    // below shows.
    ProcessResult result = RunClient({media, "ignored", "arguments"}, socket);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, reply);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              kDeclaration + "<clientapi><FILENAME>" + media + "</FILENAME></clientapi>");
}

// The exit code tells whether a reply arrived, not what it says: an error document from the server
// gives 0, while the client's own errors give 1.
TEST_F(ConsoleClientTest, ServerErrorReplyStillExitsWithZero) {
    const std::string reply =
        ErrorDocument("Der lokale Server ist noch nicht bereit, bitte warten.");
    StubServer server(socket, [&](const std::string&, std::string& out) {
        out = reply;
        return StubAction::Reply;
    });
    ProcessResult result = RunClient({media}, socket);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, reply);
}

TEST_F(ConsoleClientTest, ConnectionClosedBeforeTheReply) {
    StubServer server(socket, [](const std::string&, std::string&) { return StubAction::Close; });
    ProcessResult result = RunClient({media}, socket);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, ErrorDocument("CLIENTERR: Die Verbindung wurde unterbrochen"));
}

// The reply and the end of the connection can reach the client almost together. It has to prefer
// the stored reply over the interruption error that a close without a reply produces.
TEST_F(ConsoleClientTest, ReplyFollowedAtOnceByCloseIsStillPrinted) {
    const std::string reply = ErrorDocument("Der lokale Server wird beendet");
    StubServer server(socket, [&](const std::string&, std::string& out) {
        out = reply;
        return StubAction::ReplyAndClose;
    });
    ProcessResult result = RunClient({media}, socket);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, reply);
}

#ifdef MELVANE_WITH_SERVICE
TEST_F(ConsoleClientTest, AgainstTheRealServerEnd) {
    TPipeServer server(socket);
    server.SetOnReceive([](TPipeServerIOHandler&, const std::string& request, std::string& reply) {
        // The name travels through both ends: the client writes it into the request, the server
        // reads it and the result document returns it. In that document the empty album, the 0 and
        // the -5 become empty ALBUM, YEAR and SYNPOS elements, while 2 and 90 are written as
        // numbers.
        const std::string fileName = ReadRequestFileName(request);
        reply = SaveClientApiDocument(
            *CreateResultResponse(fileName, "Tö & <t>", "A", "", "Jazz", 2, 0, 90, -5));
    });
    ASSERT_TRUE(server.Start());
    // The name mixes an umlaut, a dash and Japanese characters, so the argument, the file check
    // and the documents all have to carry UTF-8 unchanged.
    const std::string unicodeMedia = folder.file("Ärger – 東京.flac");
    std::ofstream(unicodeMedia) << "x";
    ProcessResult result = RunClient({unicodeMedia}, socket);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              kDeclaration + "<clientapi><FILENAME>" + unicodeMedia +
                  "</FILENAME><TITLE>Tö &amp; &lt;t&gt;</TITLE><ARTIST>A</ARTIST><ALBUM></ALBUM>"
                  "<TRACK>2</TRACK><YEAR></YEAR><GENRE>Jazz</GENRE><BPM>90</BPM><SYNPOS></SYNPOS>"
                  "</clientapi>");
}

TEST_F(ConsoleClientTest, RequestClientSeesTheServerShutDown) {
    TPipeServer server(socket);
    server.SetOnReceive([](TPipeServerIOHandler& sender, const std::string& request, std::string& reply) {
        // The handler sees the whole request document, so it looks for the word inside it. For
        // "/wait" it stays here until Stop ends the connection and leaves the reply empty; for
        // "/a" it answers at once.
        if (request.find("wait") != std::string::npos) {
            test::WaitUntil([&] { return sender.Terminated(); });
            return;  // nothing to say: the client must see the end, not a reply
        }
        reply = "answer";
    });
    ASSERT_TRUE(server.Start());
    TMelvaneClient answered(socket);
    answered.DoRequest("/a");
    answered.WaitFinishedOrTerminated();
    ASSERT_TRUE(answered.Finished());
    TMelvaneClient waiting(socket);
    waiting.DoRequest("/wait");
    // The first client stays connected after its reply, so a count of 2 means that the second has
    // been taken on as well. Stopping earlier could end the server before it knew of the waiting
    // client.
    ASSERT_TRUE(test::WaitUntil([&] { return server.ClientCount() == 2; }));
    server.Stop();
    EXPECT_TRUE(test::WaitUntil([&] { return answered.Terminated() && waiting.Terminated(); }));
    // Finished and the stored reply survive the end of the connection, so only the client without
    // a reply remains unfinished.
    EXPECT_TRUE(answered.Finished());
    EXPECT_EQ(answered.ReceivedStream(), "answer");
    EXPECT_FALSE(waiting.Finished());
}

TEST(ClientAndServerDocuments, BothSidesWriteTheSameBytes) {
    // The client and the service each have their own document writer. The texts cover the empty
    // case, markup characters, both kinds of quotes and an umlaut; the second check crosses the
    // sides by reading the client's request with the service's reader.
    for (const std::string text : {"", "CLIENTERR: Dateiparameter fehlt", "a & b < c > \"d\" 'e' ü"}) {
        EXPECT_EQ(client::SaveClientApiDocument(*client::CreateErrorResponse(text)),
                  SaveClientApiDocument(*CreateErrorResponse(text)));
        EXPECT_EQ(ReadRequestFileName(
                      client::SaveClientApiDocument(*client::CreateRequestDocument(text))),
                  text);
    }
}
#endif

}  // namespace
}  // namespace melvane
