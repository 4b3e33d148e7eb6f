/*
 * Tests the table class against real files in temporary folders, often by comparing the bytes on
 * disk with a hand-built image. A test typically creates a file through Store, opens it as a
 * table, changes rows, closes that table and opens the file again to see what was really stored.
 * Closing first matters: the first opener holds write access, and a later one gets a read-only
 * view and a warning. MessageRecorder collects the store's messages, so a test can demand a
 * certain text or none at all. Two tests fork, one for a file size limit and one for locking
 * between processes.
 */
#include "store/dbdyngrid_unit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/dbtext.h"
#include "store_test_util.h"

namespace melvane {
namespace {

using storetest::Header;
using storetest::MessageRecorder;
using storetest::ReadBytes;
using storetest::Record;
using storetest::TempDir;
using storetest::WriteBytes;

// A table over one file "t.db" in a temporary folder.
struct Store {
    // dir has to stay above path: members are initialised in order of declaration, and path is
    // built from dir.
    TempDir dir;
    std::string path = dir.file("t.db");
    bool Create(int64_t cc, const Rindexeinstellungen& index, const std::string& type = "",
                const std::vector<std::string>* params = nullptr) {
        // A separate table object creates the file and is gone on return, so it does not hold the
        // file when a test opens it.
        TDbDynGrid creator("creator");
        return creator.db_createfile(path, cc, index, type, params);
    }
    // db_init takes a folder and base names without the extension, so "t" stands for t.db. The
    // default mode keeps just the indexed columns in memory.
    bool Open(TDbDynGrid& t, uint8_t mode = kDbMemoryIndexed) { return t.db_init(dir.path, {"t"}, mode); }
};

// Reads row r for use inside a comparison. It uses EXPECT because a failing ASSERT returns without
// a value, which does not compile in a function that returns one; after a failed read the caller
// gets whatever d holds.
dbrowdata Row(TDbDynGrid& t, int64_t r) {
    dbrowdata d;
    EXPECT_TRUE(t.db_getrow(r, d));
    return d;
}

TEST(DbFile, HeaderOfNewThreeColumnFile) {
    MessageRecorder rec;
    Store s;
    const std::vector<std::string> params{"AFPREV=6", "X=y"};
    // The type is passed with blanks and in lower case on purpose: it is stored trimmed and in
    // capitals, as "#AFPINF".
    ASSERT_TRUE(s.Create(3, {true, false, true}, "  #afpinf ", &params));
    const std::string h = ReadBytes(s.path);
    ASSERT_EQ(h.size(), 1024u);
    EXPECT_EQ(h.substr(0, 3), "#DB");
    EXPECT_EQ(h.substr(3, 12), std::string(12, '\0'));
    EXPECT_EQ(h[15], 'C');
    EXPECT_EQ(h[16], '\0');
    EXPECT_EQ(h.substr(17, 10), "0000000000");
    EXPECT_EQ(h[27], '\0');
    EXPECT_EQ(h.substr(28, 10), "0000000003");
    EXPECT_EQ(h[38], '\0');
    EXPECT_EQ(h.substr(39, 3), "101");
    // The three flags at offset 39 and these 57 zeros fill 60 places, up to offset 98. Columns
    // that do not exist leave zeros.
    EXPECT_EQ(h.substr(42, 57), std::string(57, '\0'));
    EXPECT_EQ(h[99], '\0');
    EXPECT_EQ(h.substr(100, 7), "#AFPINF");
    EXPECT_EQ(h.substr(107, 54), std::string(54, '\0'));
    // A CR LF follows the last parameter too: 8 + 2 + 3 + 2 = 15 bytes, so the zero fill starts at
    // 161 + 15 = 176.
    EXPECT_EQ(h.substr(161, 15), "AFPREV=6\r\nX=y\r\n");
    EXPECT_EQ(h.substr(176), std::string(1024 - 176, '\0'));
    EXPECT_TRUE(rec.messages.empty()) << rec.All();

    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    EXPECT_EQ(t.colcount(), 3);
    // A table without records still reports one row, an empty placeholder.
    EXPECT_EQ(t.rowcount(), 1);
    EXPECT_EQ(t.ContentType(), "#AFPINF");
    EXPECT_EQ(t.ContentParameter(), params);
    EXPECT_EQ(t.indexeinstellungen(), (Rindexeinstellungen{true, false, true}));
}

TEST(DbFile, ContentParametersFitUpTo862Characters) {
    struct Case {
        std::size_t chars;
        bool fits;
    };
    // The parameters start at offset 161 and the header ends at 1024, which leaves 863 bytes. The
    // last one must stay zero, so 862 characters fit and 863 do not.
    for (const Case c : {Case{862, true}, Case{863, false}}) {
        MessageRecorder rec;
        Store s;
        // One line plus its CR LF.
        const std::vector<std::string> params{std::string(c.chars - 2, 'p')};
        EXPECT_EQ(s.Create(1, {true}, "", &params), c.fits) << c.chars;
        if (c.fits) {
            const std::string h = ReadBytes(s.path);
            ASSERT_EQ(h.size(), 1024u);
            // 161 + 862 = 1023, so the closing CR LF sits at 1021 and 1022, right before the final
            // zero.
            EXPECT_EQ(h.substr(1021, 2), "\r\n");
            EXPECT_EQ(h[1023], '\0');
        } else {
            EXPECT_TRUE(rec.Contains("Fehler beim Erstellen von " + s.path + "\n\rZu viele Parameter angegeben!"))
                << rec.All();
            // The refusal must not leave a half-made file behind.
            EXPECT_FALSE(std::filesystem::exists(s.path));
        }
    }
}

TEST(DbFile, CreateRefusals) {
    MessageRecorder rec;
    Store s;
    TDbDynGrid t("t");
    EXPECT_FALSE(t.db_createfile(s.dir.file("t.txt"), 1, {true}, "", nullptr));
    EXPECT_TRUE(rec.Contains("Aufruffehler: falsche Dateierweiterung!"));
    // Two columns need two index flags; a single one is refused.
    EXPECT_FALSE(t.db_createfile(s.path, 2, {true}, "", nullptr));
    EXPECT_TRUE(rec.Contains("Aufruffehler: falsche Indexeinstellung!"));
    // An existing file is replaced only after a yes.
    ASSERT_TRUE(t.db_createfile(s.path, 1, {true}, "", nullptr));
    // The added record makes a replacement visible: the file stays longer than 1024 bytes until a
    // new one, consisting of a header alone, takes its place.
    WriteBytes(s.path, ReadBytes(s.path) + "\x02" + Record("0000000001", "0", {"keep"}));
    rec.answer = MessageAnswer::No;
    EXPECT_FALSE(t.db_createfile(s.path, 1, {true}, "", nullptr));
    EXPECT_TRUE(rec.Contains("db_createfile: " + s.path + " existiert bereits, überschreiben?!"));
    EXPECT_EQ(ReadBytes(s.path).size(), 1024u + 1 + Record("0000000001", "0", {"keep"}).size());
    rec.answer = MessageAnswer::Yes;
    EXPECT_TRUE(t.db_createfile(s.path, 1, {true}, "", nullptr));
    EXPECT_EQ(ReadBytes(s.path).size(), 1024u);
}

TEST(DbFile, AddWritesRecordsAndReloads) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(2, {true, false}));
    {
        // The block ends this table's life before the file is opened again below. If it still held
        // the file, the second open would be read-only and its warning would break the check for
        // no messages.
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t));
        // The first record takes over the placeholder row, so the count stays 1. The second one is
        // appended as row 1.
        EXPECT_EQ(t.db_addrow({"eins", "Müller"}), 0);
        EXPECT_EQ(t.rowcount(), 1);
        EXPECT_EQ(t.db_addrow({"zwei", "b"}), 1);
        EXPECT_EQ(t.rowcount(), 2);
        EXPECT_TRUE(t.db_checkrow(0));
        // The column not kept in memory is a placeholder after writing.
        EXPECT_EQ(t.getcell(1, 0), "Müller");
        // getcell, which takes the column before the row, still delivered the text of the
        // unindexed column; indexof searches what is in memory and so misses it.
        EXPECT_EQ(t.indexof("Müller", 1), -1);
        EXPECT_EQ(t.indexof("zwei", 0), 1);
    }
    const std::string bytes = ReadBytes(s.path);
    // Header takes the record count, the column count and the index flags. A 0x02 byte stands
    // before each record and is not part of its length.
    const std::string expect = Header("0000000002", "0000000002", "10") + "\x02" +
                               Record("0000000001", "0", {"eins", "Müller"}) + "\x02" +
                               Record("0000000002", "0", {"zwei", "b"});
    EXPECT_EQ(bytes, expect);
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    EXPECT_EQ(t.rowcount(), 2);
    EXPECT_EQ(Row(t, 1), (dbrowdata{"zwei", "b"}));
    std::string name;
    int64_t number = 0;
    EXPECT_TRUE(t.db_getrecinf(1, name, number));
    EXPECT_EQ(name, "t");
    EXPECT_EQ(number, 2);
    // The fields, each ended by a tab, are state, file name, record number, delete flag, offset
    // and length. The first record starts at 1025: 1024 header bytes plus its 0x02.
    EXPECT_EQ(t.rowinfo(0), "N\tt\t0000000001\t0\t1025\t" + std::to_string(Record("0000000001", "0", {"eins", "Müller"}).size()) + "\t");
    EXPECT_TRUE(rec.messages.empty()) << rec.All();
}

TEST(DbFile, FreeSlotReuse) {
    // One column: a record is 13 status bytes + BOM + value + 0x05, so "abc" takes 20 bytes.
    struct Case {
        std::string next;
        bool reused;
    };
    // The free slot has 20 bytes. "xy" needs 19 and goes into it; "xyz" needs exactly 20 and is
    // appended all the same, so an exact fit does not count as reusable.
    for (const Case& c : {Case{"xy", true}, Case{"xyz", false}}) {
        MessageRecorder rec;
        Store s;
        ASSERT_TRUE(s.Create(1, {true}));
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t));
        ASSERT_EQ(t.db_addrow({"abc"}), 0);
        ASSERT_EQ(Record("0000000001", "0", {"abc"}).size(), 20u);
        ASSERT_TRUE(t.db_delrow(0));
        const std::size_t before = ReadBytes(s.path).size();
        ASSERT_GE(t.db_addrow({c.next}), 0);
        const std::string bytes = ReadBytes(s.path);
        // Deleting keeps the values but sets the number to ten zeros and the flag to 1. The
        // literal is split because the escape \xBF would otherwise take the letters a, b and c as
        // further hex digits.
        const std::string deleted = std::string(10, '0') + "\t1\x05\xEF\xBB\xBF" "abc\x05";
        if (c.reused) {
            EXPECT_EQ(bytes.size(), before);
            // The spare twentieth byte becomes zero, which keeps the slot's length. The new record
            // gets number 2, although it lies where number 1 was.
            EXPECT_EQ(bytes.substr(1025), Record("0000000002", "0", {"xy"}) + std::string(1, '\0'));
            // The header counts records including deleted ones: still 1 after reuse, but 2 when
            // the new record is appended.
            EXPECT_EQ(bytes.substr(17, 10), "0000000001");
        } else {
            // 21 bytes are one 0x02 and the 20-byte record.
            EXPECT_EQ(bytes.size(), before + 21);
            EXPECT_EQ(bytes.substr(1025), deleted + "\x02" + Record("0000000002", "0", {"xyz"}));
            EXPECT_EQ(bytes.substr(17, 10), "0000000002");
        }
        // The file has to be released first, or the next open would be read-only and add a warning
        // to rec.
        t.db_done();
        TDbDynGrid again("t");
        ASSERT_TRUE(s.Open(again));
        EXPECT_EQ(again.rowcount(), 1);
        EXPECT_EQ(Row(again, 0), dbrowdata{c.next});
        EXPECT_TRUE(rec.messages.empty()) << rec.All();
    }
}

TEST(DbFile, UpdateKeepsRecordNumberAndReusesSpace) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(2, {true, false}));
    {
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t));
        t.db_addrow({"a", "first value"});
        t.db_addrow({"b", "second"});
        // Two updates in a row must still leave a single live record for "a". After the reload, a
        // leftover from either step would show up as a third row.
        ASSERT_TRUE(t.db_updaterow(0, {"a", "changed"}));
        ASSERT_TRUE(t.db_updaterow(0, {"a", "again"}));
        EXPECT_EQ(Row(t, 0), (dbrowdata{"a", "again"}));
    }
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    ASSERT_EQ(t.rowcount(), 2);
    // Row order follows the file; the updated record keeps its number.
    for (int64_t r = 0; r < 2; ++r) {
        const dbrowdata d = Row(t, r);
        std::string name;
        int64_t number = 0;
        t.db_getrecinf(r, name, number);
        // The rows are told apart by their key, because an update may move a record to another
        // place in the file.
        if (d[0] == "a") {
            EXPECT_EQ(d[1], "again");
            EXPECT_EQ(number, 1);
        } else {
            EXPECT_EQ(d, (dbrowdata{"b", "second"}));
            EXPECT_EQ(number, 2);
        }
    }
    EXPECT_TRUE(rec.messages.empty()) << rec.All();
}

TEST(DbFile, UpdateWhoseInsertFailsKeepsTheOldRow) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(2, {true, true}));
    {
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t));
        ASSERT_EQ(t.db_addrow({"key", "old"}), 0);
    }
    const std::string before = ReadBytes(s.path);
    // The size limit applies to a whole process, so the failing write happens in a child and the
    // parent can go on writing files.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file may not grow: appending the new record fails.
        signal(SIGXFSZ, SIG_IGN);
        // With both limits at the present size, a write past the end fails. SIGXFSZ is ignored
        // above because its default action would kill the child before the table could see the
        // error.
        rlimit limit{static_cast<rlim_t>(before.size()), static_cast<rlim_t>(before.size())};
        setrlimit(RLIMIT_FSIZE, &limit);
        TDbDynGrid t("t");
        // _exit skips destructors and exit handlers, so the child does not clean up objects copied
        // from the parent. Code 2 means the open failed, code 3 that the row has the wrong state.
        if (!s.Open(t)) _exit(2);
        // The new value is longer than the old one, so its record cannot fit in the old place and
        // has to extend the file.
        t.db_updaterow(0, {"key", "a much longer new value"});
        _exit(t.rowinfo(0).rfind("U\t", 0) == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the row should stay marked as changed";
    // Equal bytes show that the old record was not left marked as deleted when its successor could
    // not be written.
    EXPECT_EQ(ReadBytes(s.path), before);
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    ASSERT_EQ(t.rowcount(), 1);
    EXPECT_EQ(Row(t, 0), (dbrowdata{"key", "old"}));
}

TEST(DbFile, LoadCorrectsRecordCountAndSkipsShortUnits) {
    MessageRecorder rec;
    Store s;
    // The header claims 5 records while the loop writes 7. The load goes by what it finds, warns
    // with "7 5" and writes the corrected count back to the file.
    std::string bytes = Header("0000000005", "0000000001", "1");
    for (int i = 1; i <= 7; ++i) {
        bytes += "\x02" + Record("000000000" + std::to_string(i), "0", {"v" + std::to_string(i)});
        // Units of 15 non-zero bytes (zeros do not count) are not records.
        if (i == 3) bytes += std::string("\x02") + "xxxxxxx\0\0\0xxxxxxxx";
    }
    WriteBytes(s.path, bytes);
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t)) << rec.All();
    EXPECT_EQ(t.rowcount(), 7);
    EXPECT_EQ(Row(t, 6), dbrowdata{"v7"});
    EXPECT_TRUE(rec.Contains("Warnung beim Laden von " + s.path +
                             ": Datenanzahl stimmt nicht! (ist/sol) 7 5\n\rFehler wurde korrigiert!"))
        << rec.All();
    EXPECT_EQ(ReadBytes(s.path).substr(17, 10), "0000000007");
}

TEST(DbFile, SixteenByteGarbageUnitFailsTheLoad) {
    MessageRecorder rec;
    Store s;
    WriteBytes(s.path, Header("0000000001", "0000000001", "1") + "\x02" + std::string(16, 'x'));
    TDbDynGrid t("t");
    EXPECT_FALSE(s.Open(t));
    // The position in the message is 15 (0Fh), not the file offset of the unit, which starts at
    // 1025 (401h).
    EXPECT_TRUE(rec.Contains("TDbDynGrid: db_addloadfromfile: Datensatz an Pos 0000000Fh kann nicht verarbeitet werden!\n\rQuelle:t"))
        << rec.All();
    EXPECT_TRUE(rec.Contains("db_init() Exception: Init Fehler (laden): t!"));
}

TEST(DbFile, HeaderErrors) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    // The variants start from a header for an empty table and spoil one part of it. shortIndex,
    // for example, declares two columns but has a flag for just one.
    std::string wrongRev = Header("0000000000", "0000000001", "1");
    wrongRev[15] = 'D';
    std::string badCount = Header("00000000x0", "0000000001", "1");
    std::string badCols = Header("0000000000", "000000000y", "1");
    std::string shortIndex = Header("0000000000", "0000000002", "1");
    const std::vector<Case> cases{
        {Header("0000000000", "0000000001", "1").substr(0, 500), "Header Ungültig (Size)"},
        {wrongRev, "Ungültige Dateirev: D"},
        {badCount, "Dies ist keine für diesen Betriebsmodus gültige Datei! (DC)"},
        {badCols, "Dies ist keine für diesen Betriebsmodus gültige Datei! (CC)"},
        {shortIndex, "Interner Fehler, Indexeinstellungsfehler"},
        {Header("00000", "0000000001", "1"), "Dies ist keine gültige Datei! (HEADER CC/Einst)"},
    };
    for (const auto& c : cases) {
        MessageRecorder rec;
        Store s;
        WriteBytes(s.path, c.bytes);
        TDbDynGrid t("t");
        EXPECT_FALSE(s.Open(t));
        EXPECT_TRUE(rec.Contains(c.message)) << c.message << "\n" << rec.All();
        // The general message is expected besides the specific one, whatever part of the header
        // was wrong.
        EXPECT_TRUE(rec.Contains("Datei kann aufgrund des Headers nicht verarbeitet werden!")) << rec.All();
    }
}

TEST(DbFile, ValuesAreCleanedBeforeStoring) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(1, {true}));
    {
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t));
        // The bytes 0x05, 0x01, 0x1B and zero each come back as one space, while tab, LF and CR
        // survive. 0x05 must not get through, since it ends a field in the file.
        t.db_addrow({std::string("a\x05") + "b\x01" + "c\td\ne\rf\x1bg" + std::string(1, '\0') + "h"});
    }
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    EXPECT_EQ(Row(t, 0), dbrowdata{"a b c\td\ne\rf g h"});
}

TEST(DbFile, FieldWithoutByteOrderMarkIsEightBitText) {
    MessageRecorder rec;
    Store s;
    // Without the mark the bytes are read as Windows code page 1252: FC is ü, DF is ß and 80 is €.
    // Byte 80 is the telling one, as Latin-1 has a control character there.
    WriteBytes(s.path, Header("0000000001", "0000000001", "1") + "\x02" + "0000000001\t0\x05" + "Gr\xFC\xDF\x80\x05");
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    EXPECT_EQ(Row(t, 0), dbrowdata{"Grüß€"});
}

TEST(DbFile, MemoryModes) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(2, {true, false}));
    {
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t));
        t.db_addrow({"k", "v"});
    }
    struct Case {
        uint8_t mode;
        int64_t foundKey;
        int64_t foundValue;
    };
    // Column 0 is indexed and column 1 is not. The modes thus make neither, the first or both of
    // them searchable with indexof.
    for (const Case c : {Case{kDbMemoryNone, -1, -1}, Case{kDbMemoryIndexed, 0, -1}, Case{kDbMemoryAll, 0, 0}}) {
        TDbDynGrid t("t");
        ASSERT_TRUE(s.Open(t, c.mode));
        EXPECT_EQ(t.indexof("k", 0), c.foundKey) << int(c.mode);
        EXPECT_EQ(t.indexof("v", 1), c.foundValue) << int(c.mode);
        // Values that are not in memory are read from the file, so getcell gives the same answer
        // in the three modes.
        EXPECT_EQ(t.getcell(1, 0), "v");
        EXPECT_EQ(t.getcell(0, 0), "k");
    }
    EXPECT_TRUE(rec.messages.empty()) << rec.All();
}

TEST(DbTable, Refusals) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(4, {true, true, true, true}));
    TDbDynGrid closed("c");
    // An unopened table is in mode 0 and refuses before it looks at the column count, which would
    // be wrong as well.
    EXPECT_EQ(closed.db_addrow({"a"}), -1);
    EXPECT_TRUE(rec.Contains("TDbDynGrid: addrow: Nicht möglich in Modus 0"));
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    EXPECT_EQ(t.db_addrow({"a", "b", "c"}), -1);
    EXPECT_TRUE(rec.Contains("TDbDynGrid: addrow: Übergebene Spaltenanzahl stimmt nicht!"));
    // The number of values is right here. Row 0 is the placeholder of an empty table and is
    // treated like a deleted row, as is row 5 below, which does not exist.
    EXPECT_FALSE(t.db_updaterow(0, {"a", "b", "c", "d"}));
    EXPECT_TRUE(rec.Contains("TDbDynGrid: updaterow: Zeile wurde gelöscht"));
    EXPECT_FALSE(t.db_delrow(5));
    EXPECT_TRUE(rec.Contains("TDbDynGrid: deleterow: Zeile wurde gelöscht"));
    // The valid columns are 0 to 3. A cell outside the table yields an empty string and a message
    // that names the bad index.
    EXPECT_EQ(t.getcell(4, 0), "");
    EXPECT_TRUE(rec.Contains("TDbDynGrid: getcell: col (4)  Außerhalb Bereich\n\rQuelle:t"));
    EXPECT_EQ(t.getcell(0, 9), "");
    EXPECT_TRUE(rec.Contains("TDbDynGrid: getcell: row (9)  Außerhalb Bereich\n\rQuelle:t"));
    EXPECT_EQ(t.rowcount(), 1);
}

TEST(DbTable, SetcellWithoutUpdateChangesMemoryOnly) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(1, {true}));
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    t.db_addrow({"old"});
    EXPECT_FALSE(t.updateonsetcell());
    // With updateonsetcell off the new value reaches this table's memory but not the file, as the
    // separate reader shows.
    t.setcell(0, 0, "new");
    EXPECT_EQ(Row(t, 0), dbrowdata{"new"});
    {
        TDbDynGrid reader("r");
        ASSERT_TRUE(s.Open(reader));  // read-only: the first table holds the file
        EXPECT_EQ(Row(reader, 0), dbrowdata{"old"});
    }
    t.setupdateonsetcell(true);
    // With the switch on, the same call stores the row, so the value is still there after closing
    // and reopening.
    t.setcell(0, 0, "written");
    t.db_done();
    TDbDynGrid again("t");
    ASSERT_TRUE(s.Open(again));
    EXPECT_EQ(Row(again, 0), dbrowdata{"written"});
}

TEST(DbTable, SecondOpenerReadsOnly) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(1, {true}));
    TDbDynGrid first("first");
    ASSERT_TRUE(s.Open(first));
    first.db_addrow({"shared"});
    const std::string bytes = ReadBytes(s.path);

    TDbDynGrid second("second");
    ASSERT_TRUE(s.Open(second));
    EXPECT_TRUE(rec.Contains("Achtung: ein anderer Prozess blockiert den Schreibzugriff auf " + s.path +
                             "! Die Datei wurde im Lesemodus geöffnet (Rückschreiben von Daten ist nicht möglich)!"))
        << rec.All();
    EXPECT_EQ(second.db_getdbfilesinf(), s.path + " offen:J readonly:J\r");
    EXPECT_EQ(first.db_getdbfilesinf(), s.path + " offen:J readonly:N\r");
    EXPECT_EQ(Row(second, 0), dbrowdata{"shared"});
    // Changes stay in memory: an added row keeps state "C" and is not stored.
    EXPECT_EQ(second.db_addrow({"local"}), 1);
    EXPECT_FALSE(second.db_checkrow(1));
    EXPECT_FALSE(second.db_delrow(1));
    EXPECT_TRUE(rec.Contains("TDbDynGrid: deleterow: Zeile wurde gelöscht"));
    EXPECT_EQ(ReadBytes(s.path), bytes);

    // In another process too.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file anew while the parent's first table still holds it, so it must
        // end up read-only. It reports through its exit code, as its own test failures would not
        // reach the parent.
        TDbDynGrid other("other");
        if (!s.Open(other)) _exit(2);
        _exit(other.db_getdbfilesinf().find("readonly:J") != std::string::npos ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Once the holder has closed the file, write access is free again for the next opener.
    first.db_done();
    second.db_done();
    TDbDynGrid third("third");
    ASSERT_TRUE(s.Open(third));
    EXPECT_EQ(third.db_getdbfilesinf(), s.path + " offen:J readonly:N\r");
}

TEST(DbTable, FilesWithDifferentColumnCountsAreRefused) {
    MessageRecorder rec;
    TempDir dir;
    TDbDynGrid t("t");
    ASSERT_TRUE(t.db_createfile(dir.file("a.db"), 3, {true, true, true}, "", nullptr));
    ASSERT_TRUE(t.db_createfile(dir.file("b.db"), 4, {true, true, true, true}, "", nullptr));
    // Names are matched without regard to case, so "A" finds a.db. The load fails because a.db has
    // 3 columns and b.db has 4.
    EXPECT_FALSE(t.db_init(dir.path, {"A", "b"}, kDbMemoryIndexed));
    EXPECT_TRUE(rec.Contains("db_init() Exception: Sie haben mehrere Dateien mit unterschiedlichem CC geladen, laden Sie "
                             "die Datein einzeln!"))
        << rec.All();
    // c.db has other index flags than a.db but the same three columns, which is enough to load
    // them together.
    ASSERT_TRUE(t.db_createfile(dir.file("c.db"), 3, {true, false, true}, "", nullptr));
    EXPECT_TRUE(t.db_init(dir.path, {"a", "C"}, kDbMemoryIndexed));
    // New rows go to the last file.
    EXPECT_EQ(t.db_addrow({"1", "2", "3"}), 0);
    EXPECT_EQ(ReadBytes(dir.file("a.db")).size(), 1024u);
    EXPECT_GT(ReadBytes(dir.file("c.db")).size(), 1024u);
    EXPECT_FALSE(t.db_init(dir.file("missing"), {"a"}, kDbMemoryIndexed));
    EXPECT_TRUE(rec.Contains("Pfad " + dir.file("missing") + "/ existiert nicht!"));
}

TEST(DbTable, IndexofCIS) {
    MessageRecorder rec;
    Store s;
    ASSERT_TRUE(s.Create(1, {true}));
    TDbDynGrid t("t");
    ASSERT_TRUE(s.Open(t));
    // The rows are numbered 0 to 4 in this order, with "abc" in rows 2 and 4.
    for (const char* v : {"Song.MP3", "Ärger.flac", "abc", "ABCD", "abc"}) t.db_addrow({v});
    struct Case {
        std::string key;
        int64_t offset;
        int64_t row;
    };
    // The search starts at row offset and compares whole values, umlauts included: "ABC" finds row
    // 2, "abc" from row 3 on finds row 4, and "ab" finds nothing. An offset of 5 lies past the
    // last row and gives -1.
    for (const Case& c : {Case{"song.mp3", 0, 0}, Case{"SONG.mp3", 0, 0}, Case{"ärger.FLAC", 0, 1},
                          Case{"ÄRGER.flac", 0, 1}, Case{"ABC", 0, 2}, Case{"abc", 3, 4}, Case{"abcd", 0, 3},
                          Case{"ab", 0, -1}, Case{"abc", 5, -1}, Case{"", 0, -1}}) {
        EXPECT_EQ(t.indexofCIS(c.key, 0, c.offset), c.row) << c.key << " " << c.offset;
    }
    // indexof respects case: "ABC" has no exact match, while "ABCD" is row 3.
    EXPECT_EQ(t.indexof("ABC", 0), -1);
    EXPECT_EQ(t.indexof("ABCD", 0), 3);
}

TEST(DbTable, GrowthStep) {
    struct Case {
        int64_t n;
        int64_t step;
    };
    // The upper bounds belong to the smaller step: 50000 rows still grow by 10000, and 50001 by
    // 50000.
    for (const Case c : {Case{0, 10000}, Case{50000, 10000}, Case{50001, 50000}, Case{100000, 50000},
                         Case{100001, 100000}, Case{500001, 500000}, Case{1000001, 1000000}})
        EXPECT_EQ(TDbDynGridBase::GrowthStepFor(c.n), c.step) << c.n;
}

TEST(DbTable, SubFields) {
    // Fields count from 1 and are trimmed when read. The last one needs no closing tab, and a
    // missing one reads as empty.
    EXPECT_EQ(TDbDynGrid::getsubfield("N\tt\t 0000000001 \t0\t", 3), "0000000001");
    EXPECT_EQ(TDbDynGrid::getsubfield("a\tb", 2), "b");
    EXPECT_EQ(TDbDynGrid::getsubfield("a\tb", 3), "");
    std::string f = "a\tb";
    // Writing field 4 of a two-field string adds the empty field 3 on the way and closes the new
    // field with a tab.
    EXPECT_TRUE(TDbDynGrid::setsubfield(f, 4, "d"));
    EXPECT_EQ(f, "a\tb\t\td\t");
    std::string empty;
    // An empty string has no fields and is not extended; createsubfieldstring builds a blank one
    // to start from.
    EXPECT_FALSE(TDbDynGrid::setsubfield(empty, 1, "x"));
    EXPECT_EQ(TDbDynGrid::createsubfieldstring(3), "\t\t\t");
    std::string merged;
    using R = mergesubfieldrule;
    // Field 1 takes x from the second string. Field 2 prefers the first string, which is empty
    // there, so y is used; field 3 prefers the second and falls back to c. Field 4 has no rule and
    // stays empty, although the second string holds w.
    EXPECT_TRUE(TDbDynGrid::mergesubfields("a\t\tc\t", "x\ty\t\tw\t",
                                           {R::mergesubfields_use2, R::mergesubfields_pref1, R::mergesubfields_pref2},
                                           merged));
    EXPECT_EQ(merged, "x\ty\tc\t\t");
    MessageRecorder rec;
    EXPECT_FALSE(TDbDynGrid::mergesubfields("", "", {}, merged));
    EXPECT_TRUE(rec.Contains("mergefields mit zwei leeren feldern nicht möglich!"));
}

}  // namespace
}  // namespace melvane
