/*
 * Checks the fingerprint memory, a database file in a folder of its own, by writing it, closing it
 * and opening it again. Tests close a store by ending an inner block, then read the raw bytes or
 * open a second object, so that what they see comes from the file and not from memory. User
 * messages are caught by a handler that also answers questions. The last two tests load the
 * comparison table TAFPComp from such a store and check when the table stops using it as its
 * source.
 */
#include "match/afpmemory_unit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "match/afpcomp_unit.h"
#include "platform/msgbox.h"

namespace melvane {
namespace {

// True when `text` has the shape of `pattern`, where '#' stands for one decimal digit.
bool MatchesShape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
    }
    return true;
}

// mkdtemp writes the final name into the pattern it is given, which is why the string is not
// const. The removal takes an error_code so that a failure does not throw out of the destructor.
struct TempDir {
    std::string path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/afpmemory.XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Binary mode hands on NUL bytes and line ends unchanged, which the offsets in the tests rely on.
// A file that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects messages and answers confirmations with answer, which is No unless a test changes it.
// scope is declared last, so it is built after and destroyed before the fields its handler uses.
// The handler holds this, so an object must stay where it was built.
struct Messages {
    std::vector<std::pair<MessageKind, std::string>> seen;
    MessageAnswer answer = MessageAnswer::No;
    ScopedMessageBoxHandler scope{[this](MessageKind kind, const std::string& text, MessageButtons) {
        seen.emplace_back(kind, text);
        return kind == MessageKind::Confirmation ? answer : MessageAnswer::Ok;
    }};
    bool Has(MessageKind kind, const std::string& text) const {
        for (const auto& m : seen)
            if (m.first == kind && m.second == text) return true;
        return false;
    }
};

RAFP Afp(char16_t typ, std::vector<uint8_t> p1, std::vector<uint8_t> p2) {
    RAFP afp;
    afp.typ = typ;
    afp.p1 = RAFPValArray(std::move(p1));
    afp.p2 = RAFPValArray(std::move(p2));
    afp.loaded = true;
    return afp;
}

// A plausible audio fingerprint of n values that differs by seed.
RAFP Audio(int seed, std::size_t n = 120) {
    // 7 and 100 share no factor, nor do 11 and 90, so 120 values run through all of 0..99 and
    // 0..89, well above the span of 20 that validation asks for. The seed moves the start: seed 1
    // begins at 13 and 5.
    std::vector<uint8_t> p1(n), p2(n);
    for (std::size_t i = 0; i < n; ++i) {
        p1[i] = static_cast<uint8_t>((i * 7 + seed * 13) % 100);
        p2[i] = static_cast<uint8_t>((i * 11 + seed * 5) % 90);
    }
    return Afp(afpTypAudio, p1, p2);
}

TEST(TAFPmemory, InitOnEmptyFolderCreatesCurrentStore) {
    Messages msgs;
    TempDir dir;
    EXPECT_FALSE(TAFPmemory::DataMemoryExists(dir.path));
    TAFPmemory memory;
    int calls = 0;
    ASSERT_TRUE(memory.Init(dir.path, [&](int32_t, int32_t, const std::string&, const RAFP&) { ++calls; }));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(TAFPmemory::DataMemoryExists(dir.path));
    // The store is still open here, so Init must already have written the header out. Without rows
    // the file is just these 1024 bytes.
    const std::string header = ReadBytes(dir.path + "/dorn_memory.db");
    ASSERT_EQ(header.size(), 1024u);
    EXPECT_EQ(header.substr(28, 10), "0000000004");
    // The explicit length keeps the closing NUL in the comparison; a plain literal would end
    // before it.
    EXPECT_EQ(header.substr(39, 5), std::string("1000\0", 5));
    EXPECT_EQ(header.substr(100, 8), std::string("#AFPINF\0", 8));
    EXPECT_EQ(header.substr(161, 11), std::string("AFPREV=6\r\n\0", 11));
    EXPECT_TRUE(msgs.seen.empty());
    EXPECT_EQ(memory.Find("x"), -1);
    std::string name;
    EXPECT_FALSE(memory.Get(0, name));
}

TEST(TAFPmemory, AddFindGetRoundTrip) {
    Messages msgs;
    TempDir dir;
    const RAFP song = Afp(afpTypAudio, {200, 0, 5, 255}, {1, 2, 3, 4});
    {
        TAFPmemory memory;
        ASSERT_TRUE(memory.Init(dir.path, nullptr));
        // Add returns the number of the new row. An empty name is refused with -1 and adds no row,
        // and Find ignores letter case.
        EXPECT_EQ(memory.Add("/music/Song.mp3", song), 0);
        EXPECT_EQ(memory.Add("/music/other.flac", Audio(1)), 1);
        EXPECT_EQ(memory.Add("", song), -1);
        EXPECT_EQ(memory.Count(), 2);
        EXPECT_EQ(memory.Find("/MUSIC/song.MP3"), 0);
        EXPECT_EQ(memory.Find(""), -1);
    }
    // 200 is stored as the character 48 + 200 = 248 ("ø", C3 B8); 255 is capped at 200.
    const std::string bytes = ReadBytes(dir.path + "/dorn_memory.db");
    // The literal is split before 05 because a hex escape takes in every hex digit that follows
    // it. The characters 0 and 5 stand for the values 0 and 5 (48 + 0 and 48 + 5), and the byte 05
    // ends the field.
    EXPECT_NE(bytes.find("\xEF\xBB\xBF\xC3\xB8" "05\xC3\xB8\x05"), std::string::npos);

    TAFPmemory memory;
    ASSERT_TRUE(memory.Init(dir.path, nullptr));
    RAFP back;
    ASSERT_TRUE(memory.Get("/music/SONG.mp3", back));
    EXPECT_EQ(back.typ, afpTypAudio);
    EXPECT_TRUE(back.loaded);
    EXPECT_EQ(back.p1, RAFPValArray({200, 0, 5, 200}));
    EXPECT_EQ(back.p2, RAFPValArray({1, 2, 3, 4}));
    std::string name;
    RAFP second;
    ASSERT_TRUE(memory.Get(1, name, second));
    EXPECT_EQ(name, "/music/other.flac");
    EXPECT_EQ(second.p1, Audio(1).p1);
    EXPECT_FALSE(memory.Get("/music/missing.mp3", back));
}

// The kind is stored as one character in UTF-8 and read back as its first UTF-16 unit, whatever
// its length in UTF-8.
TEST(TAFPmemory, KindCharacterSurvivesTheFile) {
    Messages msgs;
    TempDir dir;
    const struct {
        char16_t typ;
        const char* stored;
    } cases[] = {{afpTypAudio, "A"}, {afpTypImage, "I"}, {afpTypNone, " "}, {u'\u00E4', "\xC3\xA4"},
                 {u'\u20AC', "\xE2\x82\xAC"}};
    {
        TAFPmemory memory;
        ASSERT_TRUE(memory.Init(dir.path, nullptr));
        for (const auto& c : cases) memory.Add(std::string("/k/") + c.stored, Afp(c.typ, {1, 2}, {3, 4}));
    }
    const std::string bytes = ReadBytes(dir.path + "/dorn_memory.db");
    TAFPmemory memory;
    ASSERT_TRUE(memory.Init(dir.path, nullptr));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        RAFP back;
        ASSERT_TRUE(memory.Get(std::string("/k/") + c.stored, back));
        EXPECT_EQ(back.typ, c.typ);
        EXPECT_EQ(back.p1, RAFPValArray({1, 2}));
        // afpTypNone is checked by the round trip alone. For the other kinds the mark in front and
        // the end byte behind ensure that the match is a whole field and not a letter within a
        // name.
        if (c.typ != afpTypNone) {
            EXPECT_NE(bytes.find("\xEF\xBB\xBF" + std::string(c.stored) + "\x05"), std::string::npos);
        }
    }
}

TEST(TAFPmemory, OldRevisionIsDiscardedToBackup) {
    Messages msgs;
    TempDir dir;
    {
        // Builds a store of revision 4 directly through the grid class. The block closes it before
        // its bytes are read for the comparison with the backup.
        TDbDynGrid old("old");
        const std::vector<std::string> params{"AFPREV=4"};
        ASSERT_TRUE(old.db_createfile(dir.path + "/dorn_memory.db", 4, {true, false, false, false}, "#AFPINF", &params));
        ASSERT_TRUE(old.db_init(dir.path, {"dorn_memory"}, kDbMemoryIndexed));
        ASSERT_GE(old.db_addrow({"old.mp3", "A", "abc", "def"}), 0);
    }
    const std::string oldBytes = ReadBytes(dir.path + "/dorn_memory.db");
    TAFPmemory memory;
    int calls = 0;
    // Discarding old rows is not a failure: Init still returns true, informs the user and goes on
    // with an empty store.
    ASSERT_TRUE(memory.Init(dir.path, [&](int32_t, int32_t, const std::string&, const RAFP&) { ++calls; }));
    EXPECT_EQ(calls, 0) << "rows of the discarded revision must not reach the comparison";
    EXPECT_TRUE(msgs.Has(MessageKind::Information,
                         "Bereits gespeicherte Informationen müssen leider verworfen und alle Dateien neun eingelesen "
                         "werden. Dies ist leider nötig da etwas gändert/verbessert wurde."));
    EXPECT_EQ(memory.Find("old.mp3"), -1);
    EXPECT_EQ(ReadBytes(dir.path + "/dorn_memory.db").substr(161, 10), "AFPREV=6\r\n");
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path + "/Backup")) {
        EXPECT_TRUE(MatchesShape(entry.path().filename().string(), "dorn_memory.dbbackup_####-##-##_##_##_##"))
            << entry.path();
        EXPECT_EQ(ReadBytes(entry.path().string()), oldBytes);
        ++backups;
    }
    EXPECT_EQ(backups, 1);
}

// The revision key is found whatever its letter case; a missing or older revision discards the rows.
TEST(TAFPmemory, RevisionParameterDecidesWhetherRowsAreKept) {
    // Revisions 5 and 6 are kept, 4 is not. A longer name that merely contains the key does not
    // count as the key, and an empty value is treated like an old revision.
    const struct {
        const char* parameter;
        bool kept;
    } cases[] = {{"AFPREV=5", true},  {"afprev=6", true},  {"AfpRev=4", false},
                 {"AFPREVX=6", false}, {"XAFPREV=6", false}, {"AFPREV=", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        Messages msgs;
        TempDir dir;
        {
            TDbDynGrid old("old");
            const std::vector<std::string> params{c.parameter};
            ASSERT_TRUE(old.db_createfile(dir.path + "/dorn_memory.db", 4, {true, false, false, false}, "#AFPINF", &params));
            ASSERT_TRUE(old.db_init(dir.path, {"dorn_memory"}, kDbMemoryIndexed));
            ASSERT_GE(old.db_addrow({"old.mp3", "A", "abc", "def"}), 0);
        }
        TAFPmemory memory;
        std::vector<std::string> handedOn;
        ASSERT_TRUE(memory.Init(dir.path, [&](int32_t, int32_t, const std::string& name, const RAFP&) {
            handedOn.push_back(name);
        }));
        // Both checks follow from one decision: kept rows reach the callback and leave no backup
        // folder, discarded rows do the reverse.
        EXPECT_EQ(handedOn, c.kept ? std::vector<std::string>{"old.mp3"} : std::vector<std::string>{});
        EXPECT_EQ(std::filesystem::exists(dir.path + "/Backup"), !c.kept);
    }
}

TEST(TAFPmemory, ResetDataMemory) {
    TempDir dir;
    {
        Messages msgs;
        EXPECT_FALSE(TAFPmemory::ResetDataMemory(dir.path, false));
        EXPECT_TRUE(msgs.Has(MessageKind::Information, "Keine Informationen zum Löschen vorhanden!"));
    }
    {
        TAFPmemory memory;
        ASSERT_TRUE(memory.Init(dir.path, nullptr));
    }
    {
        // The second argument makes the call ask first. After a No the result is false and the
        // store stays in place.
        Messages msgs;  // the question is answered No
        EXPECT_FALSE(TAFPmemory::ResetDataMemory(dir.path, true));
        EXPECT_TRUE(msgs.Has(MessageKind::Confirmation,
                             "Sind Sie wirklich sicher? Alle Informationen müssen dann erneut eingelesen werden!"));
        EXPECT_TRUE(TAFPmemory::DataMemoryExists(dir.path));
    }
    Messages msgs;
    msgs.answer = MessageAnswer::Yes;
    // After a Yes the store is gone from its folder and a Backup folder exists, as when an old
    // revision is discarded.
    EXPECT_TRUE(TAFPmemory::ResetDataMemory(dir.path, true));
    EXPECT_FALSE(TAFPmemory::DataMemoryExists(dir.path));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/Backup"));
}

TEST(TAFPmemory, FillsTheComparisonTable) {
    Messages msgs;
    TempDir dir;
    {
        TAFPmemory memory;
        ASSERT_TRUE(memory.Init(dir.path, nullptr));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(memory.Add("file" + std::to_string(i) + ".mp3", Audio(i)), i);
    }
    // Counts, names and comparison results must be the same in both modes; they differ in whether
    // the full rows stay in memory.
    for (const bool full : {true, false}) {
        TAFPComp comp;
        ASSERT_TRUE(comp.loadfromafpmemory(dir.path, full));
        ASSERT_NE(comp.Afpmemory(), nullptr);
        EXPECT_EQ(comp.Afpmemory()->Count(), 3);
        EXPECT_EQ(comp.datacount(), 3);
        EXPECT_EQ(comp.datacountloaded(), 3);
        for (int i = 0; i < 3; ++i) {
            std::string ref;
            ASSERT_TRUE(comp.getReference(i, ref));
            EXPECT_EQ(ref, "file" + std::to_string(i) + ".mp3");
            EXPECT_TRUE(comp.afpcheck(i));
        }
        // The comparison reads a full row back from the memory when it is not held.
        std::string v1, v2;
        int32_t ofs = 0, proz = 0;
        // Comparing row 1 with itself must give 100 %. With vortest false it needs the full
        // values, which on-demand mode has to fetch from the store.
        EXPECT_TRUE(comp.afpcomp(1, 1, false, false, 85, 95, v1, v2, ofs, proz));
        EXPECT_EQ(proz, 100);
        RAFP row;
        // The result is not checked, because in on-demand mode row 2 has not been read back and
        // has no full values to compare.
        comp.getafp(2, row);
        if (full) {
            EXPECT_EQ(row.p1, Audio(2).p1);
        }
    }
    EXPECT_TRUE(msgs.seen.empty());
}

TEST(TAFPmemory, CacheLoadEndsTheMemoryAsSource) {
    Messages msgs;
    TempDir memoryDir;
    TempDir cacheDir;
    {
        TAFPmemory memory;
        ASSERT_TRUE(memory.Init(memoryDir.path, nullptr));
        ASSERT_EQ(memory.Add("file0.mp3", Audio(0)), 0);
    }
    TAFPComp comp;
    ASSERT_TRUE(comp.loadfromafpmemory(memoryDir.path, false));
    ASSERT_NE(comp.Afpmemory(), nullptr);
    comp.afploadsetup(0);
    // The folder holds no cache files, and the load still succeeds. Even such a load has to end
    // the use of the memory.
    ASSERT_TRUE(comp.loadfromafpcache(cacheDir.path, false));
    EXPECT_EQ(comp.Afpmemory(), nullptr);
    // Row 0 would still name the memory's file if the memory were asked for references.
    std::string ref;
    EXPECT_FALSE(comp.getReference(0, ref));
}

}  // namespace
}  // namespace melvane
