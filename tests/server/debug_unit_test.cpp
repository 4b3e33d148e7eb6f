/*
 * Checks the debug log file byte by byte, and then the texts of the problem report. The log tests
 * start the log in a private folder with Debug_Init, write through DebugEntry and read the raw
 * file back, because line ends, zero bytes and leftovers are part of the format. The log is
 * reached through free functions and its state outlasts a test, so each fixture has to end it. The
 * report tests need no file: they compare strings or record message boxes through a replaced
 * handler.
 */
#include "server/debug_unit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <unistd.h>

#include "platform/msgbox.h"

namespace fs = std::filesystem;
using namespace melvane;

namespace {

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("melvane_debug_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // Ends the log before its folder goes and leaves it inactive for the next test, as
        // NotStartedCreatesNothingAndDumpSaysSo needs. It also runs when a test never started the
        // log.
        Debug_Done(1);
        fs::remove_all(folder_);
    }
    // Binary mode keeps the \r\n pairs and zero bytes as they are. A file that does not exist
    // gives an empty string.
    std::string FileBytes() const {
        std::ifstream in(folder_ / kDebugFileName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path folder_;
    // Answers No to every message box, so that no test waits for a person.
    ScopedMessageBoxHandler quiet_{[](MessageKind, const std::string&, MessageButtons) { return MessageAnswer::No; }};
};

// Reduces a slot to number and message, since the time changes with every run: a slot ending in
// "(6)> step 6" becomes "6:step 6". A slot with another layout comes back inside a marker text, so
// the failed comparison shows it.
std::string EntryMessage(const std::string& slot) {
    // "dd.mm.yyyy hh:nn:ss (N)> message"
    static const std::regex layout(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \((\d+)\)> (.*))");
    std::smatch m;
    if (!std::regex_match(slot, m, layout)) return "<bad layout: " + slot + ">";
    return m[1].str() + ":" + m[2].str();
}

// Splits at \r\n and keeps what follows the last one as a final element, even when it is empty.
// That is how the end marker, which has no line end, becomes a line of its own.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

TEST_F(DebugLogTest, NotStartedCreatesNothingAndDumpSaysSo) {
    DebugEntry("ignored");
    EXPECT_FALSE(fs::exists(folder_ / kDebugFileName));
    EXPECT_EQ(debugdump(), "debugdump fehler: debug nicht aktiv!");
}

TEST_F(DebugLogTest, SixEntriesWrapTheRingAndListSlotsInSlotOrder) {
    ASSERT_TRUE(Debug_Init("Melvane 1.00 64Bit", folder_.string()));
    // The ring has five slots and entry n goes to slot (n - 1) % 5, so the sixth lands in slot 0
    // and overwrites the first.
    for (int i = 1; i <= 6; ++i) DebugEntry("step " + std::to_string(i));

    std::string bytes = FileBytes();
    std::vector<std::string> lines = Lines(bytes);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Melvane 1.00 64Bit");
    EXPECT_EQ(lines[1], "letzte aktion: step 6");
    EXPECT_EQ(lines[2], "->letzte Aktionen");
    EXPECT_EQ(EntryMessage(lines[3]), "6:step 6");  // slot 0 holds the sixth entry
    EXPECT_EQ(EntryMessage(lines[4]), "2:step 2");
    EXPECT_EQ(EntryMessage(lines[5]), "3:step 3");
    EXPECT_EQ(EntryMessage(lines[6]), "4:step 4");
    EXPECT_EQ(EntryMessage(lines[7]), "5:step 5");
    EXPECT_EQ(lines[8], "<-letzte Aktionen");
    // The length is given because the text would otherwise stop at the first zero: five characters
    // of (EOF) and two zero bytes make 7.
    EXPECT_EQ(lines[9], std::string("(EOF)\0\0", 7));
}

TEST_F(DebugLogTest, FirstEntryIsNumberOneAndUnusedSlotsAreDashes) {
    ASSERT_TRUE(Debug_Init("H", folder_.string()));
    DebugEntry("first");
    std::vector<std::string> lines = Lines(FileBytes());
    EXPECT_EQ(EntryMessage(lines[3]), "1:first");
    for (int slot = 4; slot <= 7; ++slot) EXPECT_EQ(lines[slot], "-");
    EXPECT_EQ(debugdump().substr(0, 3), "H\r\n");
    // The dump stops before the zero bytes of the end marker.
    EXPECT_EQ(debugdump().substr(debugdump().size() - 5), "(EOF)");
}

TEST_F(DebugLogTest, CharactersAboveLatin1KeepOnlyTheirLowEightBits) {
    ASSERT_TRUE(Debug_Init("H", folder_.string()));
    DebugEntry("\xE2\x82\xAC ü");  // U+20AC -> 0xAC, U+00FC -> 0xFC
    std::string bytes = FileBytes();
    // In the file each character takes one byte, so the three UTF-8 bytes of the euro sign shrink
    // to one.
    EXPECT_NE(bytes.find("letzte aktion: \xAC \xFC\r\n"), std::string::npos);
}

TEST_F(DebugLogTest, LongContentIsCutAt10240BytesAndOlderBytesRemainBehindTheMarker) {
    ASSERT_TRUE(Debug_Init("H", folder_.string()));
    DebugEntry(std::string(20000, 'x'));
    EXPECT_EQ(FileBytes().size(), kDebugFileMaxBytes);
    // Starting again does not empty the file, so the short log below overwrites only the front of
    // the long one.
    ASSERT_TRUE(Debug_Init("H", folder_.string()));
    DebugEntry("short");
    std::string bytes = FileBytes();
    EXPECT_EQ(bytes.size(), kDebugFileMaxBytes);  // not truncated
    std::size_t marker = bytes.find(std::string("(EOF)\0\0", 7));
    ASSERT_NE(marker, std::string::npos);
    // The marker is 7 bytes long, so this is the first byte behind it, left from the long entry.
    EXPECT_EQ(bytes[marker + 7], 'x');
    // The dump ends at the marker. The new log text has no x of its own, so a single one would
    // come from the old bytes.
    EXPECT_EQ(debugdump().find('x'), std::string::npos);
}

TEST(MailComposer, PercentEncodesControlsBlanksAndPercentOnly) {
    // The umlaut stays as it is, and the percent sign has to become %25 or it would read as the
    // start of a code.
    EXPECT_EQ(PercentEncodeMailText("a b\r\n100%ü"), "a%20b%0D%0A100%25ü");
    EXPECT_EQ(BuildMailtoAddress("s@x.de", "Feedback", "x y"), "mailto:s@x.de?subject=Feedback&body=x%20y");
}

TEST(MailComposer, ReportBodyLayout) {
    ReportIdentity who{"Melvane", "1.00 64Bit", "ABCDEFGHIJKLMNOPQRSTUVWXY", 7, 12};
    std::string body = BuildReportBody(who, "  trace  ");
    // Stops after the label, because the name of the operating system depends on the machine.
    EXPECT_EQ(body.rfind("<Ihre Nachricht>\r\n\r\n" + std::string(42, '-') + "\r\nBetriebssystem: ", 0), 0u);
    EXPECT_NE(body.find("\r\nProgrammversion: Melvane 1.00 64Bit\r\nUser: ABCDEFGHIJKLMNOPQRSTUVWXY_U7_D12\r\n"
                        "\r\nReport:\r\ntrace"),
              std::string::npos);
    // A trace of blanks is empty after trimming, and then the whole report section is left out.
    EXPECT_EQ(BuildReportBody(who, "   ").find("Report:"), std::string::npos);
}

TEST(ExceptionReportTest, AnswerNoSendsNothingAndShowsOnlyTheHint) {
    std::vector<std::pair<MessageKind, std::string>> shown;
    ScopedMessageBoxHandler record([&](MessageKind kind, const std::string& text, MessageButtons) {
        shown.emplace_back(kind, text);
        return MessageAnswer::No;
    });
    ExceptionReport("boom", ReportIdentity{}, ReportWindows{});
    // Fatal, since both entries are read below. The first box is the question, and the second is
    // the hint that follows the No.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].second,
              "Es ist folgendes Problem aufgetreten:\n\rboom\n\r\n\r\n\rWollen Sie das Problem zur allgemeinen "
              "Programmverbesserung an die Entwicklung schicken?");
    EXPECT_EQ(shown[1].second, "Bitte überprüfen Sie bei Problemen immer ob eine neuere Programmversion vorliegt.");
}
