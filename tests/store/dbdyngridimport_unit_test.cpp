/*
 * Tests the conversion of files in the old revisions A and B to revision C, which runs inside
 * db_init when such a file is opened. The helpers build old files byte by byte; the tests then
 * look at the loaded rows, the rewritten file, the backup beside it and the messages. Progress is
 * observed through a replaceable factory or, without one, on standard error. The header check that
 * decides whether a file needs converting is also called directly.
 */
#include "store/dbdyngridimport_unit.h"

#include <gtest/gtest.h>

#include "store/dbdyngrid_unit.h"
#include "store_test_util.h"

namespace melvane {
namespace {

using storetest::MessageRecorder;
using storetest::ReadBytes;
using storetest::TempDir;
using storetest::WriteBytes;

// True when `text` has the shape of `pattern`, where '#' stands for one decimal digit.
bool MatchesShape(const std::string& text, const std::string& pattern) {
    // Equal lengths are needed before the loop, which uses one index for both strings. A name with
    // 16 digits instead of 17 fails here.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The conditional yields true for a mismatch: a non-digit where '#' stands, or a different
        // character elsewhere.
        if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
    }
    return true;
}

const std::string A1 = "\xA1";
// 0xA1 closes header and record fields, and 0xBF encloses the record number. Inside a value, 0xBF
// separates subfields and becomes a tab in the new format.
const std::string BF = "\xBF";

// With a ten-digit count the revision lands at offset 3 + 1 + 10 + 1 = 15, the same place as in
// revision C, so one check can read both formats.
std::string OldHeader(const std::string& count, char revision, const std::string& cc, const std::string& index) {
    return "#DB" + A1 + count + A1 + std::string(1, revision) + A1 + cc + A1 + index + A1 + "\r\n";
}

// The flag is '0' for a live record and '1' for a deleted one.
std::string OldRecord(const std::string& number, char flag, const std::vector<std::string>& values) {
    std::string r = BF + number + BF + std::string(1, flag) + A1;
    for (const auto& v : values) r += v + A1;
    return r + "\r\n";
}

// The importer receives this object in a unique_ptr, so the positions are kept in a vector of the
// test, which has to outlive the conversion.
struct RecordingProgress : TDbImportProgress {
    std::vector<int>* positions;
    explicit RecordingProgress(std::vector<int>* p) : positions(p) {}
    void Show() override {}
    void SetPosition(int position) override { positions->push_back(position); }
    void Close() override {}
};

TEST(DbImport, RevisionBFileIsConvertedWithBackup) {
    MessageRecorder rec;
    TempDir dir;
    const std::string path = dir.file("old.db");
    // Of the four records three should arrive: number 2 is flagged as deleted. The stray short
    // line between the records must be skipped without stopping the conversion.
    const std::string old = OldHeader("0000000004", 'B', "2", "10") +
                            OldRecord("0000000001", '0', {"eins", "M\xFCller"}) +
                            OldRecord("0000000002", '1', {"gelöscht", "x"}) +
                            OldRecord("0000000003", '0', {"zwei", "a" + BF + "b"}) +
                            "\r\nshort\r\n" +
                            OldRecord("0000000004", '0', {"drei", ""});
    ASSERT_EQ(old[15], 'B');
    WriteBytes(path, old);
    std::vector<int> positions;
    // The conversion happens during db_init, so the factory must be set before the load. The call
    // returns the former factory, which is put back afterwards.
    auto previous = SetDbImportProgressFactory(
        [&] { return std::unique_ptr<TDbImportProgress>(new RecordingProgress(&positions)); });

    TDbDynGrid t("t");
    ASSERT_TRUE(t.db_init(dir.path, {"OLD"}, kDbMemoryIndexed)) << rec.All();
    SetDbImportProgressFactory(previous);
    EXPECT_TRUE(rec.Contains("\"old.db\"\n\rEs muss eine Datenkonvertierung durchgeführt werden. Dieser Vorgang passiert "
                             "voll automatisch, benötigt aber einige Zeit!\n\r\n\rNach Abschluss der Konvertierung "
                             "können Sie wie gewohnt weiter arbeiten."))
        << rec.All();
    ASSERT_EQ(t.rowcount(), 3);
    dbrowdata d;
    ASSERT_TRUE(t.db_getrow(0, d));
    EXPECT_EQ(d, (dbrowdata{"eins", "Müller"}));
    ASSERT_TRUE(t.db_getrow(1, d));
    EXPECT_EQ(d, (dbrowdata{"zwei", "a\tb"}));
    ASSERT_TRUE(t.db_getrow(2, d));
    EXPECT_EQ(d, (dbrowdata{"drei", ""}));
    EXPECT_EQ(t.indexeinstellungen(), (Rindexeinstellungen{true, false}));
    // The header's count of 4 gives steps of 25 percent. The list ends at 75, so 100 is not
    // reported.
    EXPECT_EQ(positions, (std::vector<int>{25, 50, 75}));

    const std::string converted = ReadBytes(path);
    EXPECT_EQ(converted[15], 'C');
    // The new header counts the three converted records, not the four of the old header.
    EXPECT_EQ(converted.substr(17, 10), "0000000003");
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        const std::string name = entry.path().filename().string();
        if (name == "old.db") continue;
        EXPECT_TRUE(MatchesShape(name, "old.db.oldrevision" + std::string(17, '#'))) << name;
        // The backup has to match the old file byte for byte, including the deleted record and the
        // stray line.
        EXPECT_EQ(ReadBytes(entry.path().string()), old);
        ++backups;
    }
    EXPECT_EQ(backups, 1);
}

TEST(DbImport, CheckHeaderRevision) {
    TempDir dir;
    struct Case {
        std::string bytes;
        bool result;
        bool convertible;
        std::string message;
    };
    // Just the mark and the revision are filled in; the check accepts that and leaves the rest of
    // the header to the load.
    std::string current(1024, '\0');
    current.replace(0, 3, "#DB");
    current[15] = 'C';
    std::string noRevision = current;
    noRevision[15] = '\0';
    const std::vector<Case> cases{
        {current, true, false, ""},
        {OldHeader("0000000000", 'A', "1", "1"), true, true, ""},
        {OldHeader("0000000000", 'B', "1", "1"), true, true, ""},
        {"XDB" + current.substr(3), false, false, "Dies ist keine gültige Datei! (HEADER)"},
        {noRevision, false, false, "Dies ist keine gültige Datei! (HEADER Rev)"},
    };
    for (const auto& c : cases) {
        MessageRecorder rec;
        const std::string path = dir.file("x.db");
        WriteBytes(path, c.bytes);
        // Starting with the opposite value makes the test fail if the call does not set the flag.
        bool convertible = !c.convertible;
        EXPECT_EQ(TDBdyngridimport::checkheaderrevision(path, convertible), c.result);
        EXPECT_EQ(convertible, c.convertible);
        if (!c.message.empty()) {
            EXPECT_TRUE(rec.Contains("checkheader(): Headerprüfung fehlgeschlagen")) << rec.All();
            EXPECT_TRUE(rec.Contains(c.message)) << rec.All();
        } else {
            EXPECT_TRUE(rec.messages.empty()) << rec.All();
        }
    }
    MessageRecorder rec;
    bool convertible = true;
    EXPECT_FALSE(TDBdyngridimport::checkheaderrevision(dir.file("none.db"), convertible));
    EXPECT_TRUE(rec.Contains("TDBdyngridimport DoConvert(): " + dir.file("none.db") + " existiert nicht!"));
}

TEST(DbImport, BrokenRecordKeepsBackupAndConvertedPart) {
    MessageRecorder rec;
    TempDir dir;
    const std::string path = dir.file("old.db");
    // The second record begins with X where 0xBF belongs. The first one is intact and must
    // survive.
    const std::string old = OldHeader("0000000002", 'A', "1", "1") + OldRecord("0000000001", '0', {"gut"}) +
                            "X0000000002" + BF + "0" + A1 + "kaputt" + A1 + "\r";
    WriteBytes(path, old);
    TDbDynGrid t("t");
    // The load still succeeds, with the rows converted before the bad record.
    ASSERT_TRUE(t.db_init(dir.path, {"old"}, kDbMemoryIndexed)) << rec.All();
    EXPECT_TRUE(rec.Contains("TDBdyngridimport DoConvert(): Die Altdaten konnten nicht konvertiert werden, ein Backup "
                             "der Daten wird in der Datei " + path + ".oldrevision"))
        << rec.All();
    ASSERT_EQ(t.rowcount(), 1);
    EXPECT_EQ(t.getcell(0, 0), "gut");
}

TEST(DbImport, ProgressLinesGoToStandardError) {
    MessageRecorder rec;
    TempDir dir;
    std::string old = OldHeader("0000000003", 'B', "1", "1");
    for (int i = 1; i <= 3; ++i) old += OldRecord("000000000" + std::to_string(i), '0', {"value"});
    WriteBytes(dir.file("p.db"), old);
    testing::internal::CaptureStderr();
    TDbDynGrid t("t");
    // The result is stored rather than asserted at once, so that the capture of standard error
    // ends before a failure can leave the test.
    const bool ok = t.db_init(dir.path, {"p"}, kDbMemoryIndexed);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << rec.All();
    EXPECT_NE(err.find("Verarbeitung: 33%"), std::string::npos) << err;
    // Percentages are rounded: 2 of 3 records are 66.7, shown as 67.
    EXPECT_NE(err.find("Verarbeitung: 67%"), std::string::npos) << err;
    EXPECT_EQ(t.rowcount(), 3);
}

}  // namespace
}  // namespace melvane
