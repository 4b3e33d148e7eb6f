/*
 * Sends request texts straight to the request handler, without a socket, and compares the replies
 * with complete error documents. The server state is looked at first; in the ready state the file
 * name is read, the file checked and then analysed, and a failure at any of these steps comes back
 * as an error text. That text is built as prefix, message, blank, file name, blank, trace, so
 * empty parts still leave their blanks behind.
 */
#include "service/cacheaccess_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/melvane_share_unit.h"

using namespace melvane;
namespace fs = std::filesystem;

namespace {

std::string ErrorDocument(const std::string& text) { return SaveClientApiDocument(*CreateErrorResponse(text)); }

std::string Request(const std::string& fileName) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><clientapi><FILENAME>" + fileName + "</FILENAME></clientapi>";
}

class CacheAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; the folder is still cleared first,
        // since an earlier run that broke off may have left files under the same id.
        folder_ = fs::temp_directory_path() / ("melvane_access_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        access_ = std::make_unique<TCacheAccess>((folder_ / "sock").string());
    }
    void TearDown() override {
        // The object was given a path inside the folder, so it goes before the folder does.
        access_.reset();
        fs::remove_all(folder_);
    }
    fs::path folder_;
    std::unique_ptr<TCacheAccess> access_;
};

}  // namespace

TEST_F(CacheAccessTest, NotReadyAnswersWithoutParsingEvenNonXml) {
    // A new object starts in serverInit, so this first case needs no call to set the state.
    EXPECT_EQ(access_->PipeServerState(), TPipeServerState::serverInit);
    EXPECT_EQ(access_->HandleRequest("not xml at all"), ErrorDocument(kServerNotReadyText));
    access_->SetPipeServerState(TPipeServerState::serverClosing);
    EXPECT_EQ(access_->HandleRequest(Request("/x")), ErrorDocument(kServerClosingText));
    // A value outside the named states must still get an answer instead of falling through.
    access_->SetPipeServerState(static_cast<TPipeServerState>(7));
    EXPECT_EQ(access_->HandleRequest(Request("/x")), ErrorDocument(kServerStateUnknownText));
}

TEST_F(CacheAccessTest, MissingFileNamesTheFileTwiceAndEndsWithEmptyTrace) {
    access_->SetPipeServerState(TPipeServerState::serverReady);
    const std::string missing = (folder_ / "nope.mp3").string();
    // The name appears once at the end of the message itself and once as the file name part; the
    // last blank precedes the empty trace.
    EXPECT_EQ(access_->HandleRequest(Request(missing)),
              ErrorDocument("Es ist ein unbekannter Fehler aufgetreten: Datei existiert nicht:" + missing + " " +
                            missing + " "));
}

TEST_F(CacheAccessTest, NonXmlGetsTheParserMessageAndAnEmptyFileName) {
    access_->SetPipeServerState(TPipeServerState::serverReady);
    // Both elements are left open, so parsing fails before a file name is known. The parser's
    // wording isn't pinned down, just the prefix before it and the two blanks after it.
    std::string reply = access_->HandleRequest("<clientapi><FILENAME>x");
    const std::string prefix = "Es ist ein unbekannter Fehler aufgetreten: ";
    ASSERT_NE(reply.find(prefix), std::string::npos) << reply;
    EXPECT_NE(reply.find("  </ERROR>"), std::string::npos) << reply;  // empty file name, empty trace
    // An empty request has its own message. Its two closing blanks surround the empty file name.
    EXPECT_EQ(access_->HandleRequest(""),
              ErrorDocument("Es ist ein unbekannter Fehler aufgetreten: Kein Dateiname in Request  "));
}

TEST_F(CacheAccessTest, MidiFileIsUnsupportedWithFileNameAndTrace) {
    access_->SetPipeServerState(TPipeServerState::serverReady);
    // The file exists, so the refusal comes from its type, and the capital letters show that the
    // extension is matched regardless of case.
    const std::string midi = (folder_ / "song.MID").string();
    std::ofstream(midi) << "MThd";
    EXPECT_EQ(access_->HandleRequest(Request(midi)),
              ErrorDocument("Es ist ein unbekannter Fehler aufgetreten: Dateityp nicht unterstützt " + midi + " "));
}

TEST_F(CacheAccessTest, SilenceGivesTheNoFingerprintTextWithTrace) {
    access_->SetPipeServerState(TPipeServerState::serverReady);
    // 20 s of 16-bit mono silence at 8000 Hz in a RIFF WAVE file.
    const std::string wav = (folder_ / "quiet.wav").string();
    const uint32_t samples = 8000 * 20;
    std::string bytes = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    // RIFF numbers are stored low byte first: 8000 is 0x1F40 and becomes 40 1F 00 00.
    auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i)); };
    auto le16 = [&](uint16_t v) { bytes += static_cast<char>(v); bytes += static_cast<char>(v >> 8); };
    // Format chunk of 16 bytes: PCM, one channel, 8000 samples and 16000 bytes per second, 2 bytes
    // per sample frame, 16 bits.
    le32(16); le16(1); le16(1); le32(8000); le32(16000); le16(2); le16(16);
    bytes += "data";
    // Two bytes per sample: 160000 samples make 320000 bytes of data.
    le32(samples * 2);
    bytes += std::string(samples * 2, '\0');
    std::ofstream(wav, std::ios::binary) << bytes;
    // The file is readable and of a supported type, so the failure comes from the analysis, and
    // here the trace part isn't empty: it names that step.
    EXPECT_EQ(access_->HandleRequest(Request(wav)),
              ErrorDocument("Es ist ein unbekannter Fehler aufgetreten: Datei konnte nicht verarbeitet werden, "
                            "möglicherweise konnte für die Datei kein AFP generiert werden. Prüfen Sie ggf. die "
                            "Decodereinstellungen. " + wav + " Dateianalyse"));
}

TEST_F(CacheAccessTest, NonRegularFilesAreRefusedWithoutOpeningThem) {
    access_->SetPipeServerState(TPipeServerState::serverReady);
    const std::string fifo = (folder_ / "fifo.mp3").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
    // The check has to follow links: this one leads to the fifo, the dangling one further down to
    // nothing.
    const std::string linkToFifo = (folder_ / "link.mp3").string();
    fs::create_symlink(fifo, linkToFifo);
    // The .mp3 ending keeps the folder from being turned away because of its extension.
    fs::create_directories(folder_ / "folder.mp3");
    const std::string dangling = (folder_ / "dangling.mp3").string();
    fs::create_symlink(folder_ / "gone.mp3", dangling);
    for (const std::string& name :
         {fifo, linkToFifo, (folder_ / "folder.mp3").string(), std::string("/dev/zero"), std::string("/dev/null"), dangling}) {
        EXPECT_EQ(access_->HandleRequest(Request(name)),
                  ErrorDocument("Es ist ein unbekannter Fehler aufgetreten: Datei existiert nicht:" + name + " " + name +
                                " "))
            << name;
    }
}
