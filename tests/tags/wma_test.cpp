// WMA attributes: value texts, the rating record, and reading and writing ASF files through the
// attribute editor.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "format_tools.h"
#include "tag_test_files.h"
#include "tags/tag_advanced_wma_unit.h"
#include "tags/wmvcore.h"

namespace melvane {
namespace {

// --- Value texts -------------------------------------------------------------------------------

struct ValueCase {
    // The names in the cases are in upper case, the form in which names also appear in fMoreTags
    // after reading.
    std::string name;
    WMT_ATTR_DATATYPE type;
    // The value as stored bytes. The WM...Value helpers build it for the usual types; the WORD,
    // binary and GUID cases write the bytes directly.
    TBytes value;
    std::string text;
};

class WmaValueTexts : public testing::TestWithParam<ValueCase> {};

TEST_P(WmaValueTexts, FormattedByTypeAndName) {
    const ValueCase& c = GetParam();
    // The last argument is the decimal separator, which is why the expected file sizes read "1,50
    // MB".
    EXPECT_EQ(WmaValueText(c.name, c.type, c.value, ','), c.text);
}

// Durations count units of 100 ns and are cut, not rounded: 2345670000 is 234.567 s, so 3:54, and
// 3599.999 s stays 59:59. Hours appear from 3600 s on. Bit rates are divided by 1024 and padded to
// three places, sizes by 1048576: 19962 gives 0.019, shown as 0,02. The name matters beside the
// type: the number shown as 1:06:40 for DURATION is printed plainly for OTHERQWORD. Binary and
// GUID values have no text.
INSTANTIATE_TEST_SUITE_P(
    Cases, WmaValueTexts,
    testing::Values(
        ValueCase{"DURATION", WMT_TYPE_QWORD, WMQWordValue(2345670000ull), "3:54"},
        ValueCase{"DURATION", WMT_TYPE_QWORD, WMQWordValue(40000000000ull), "1:06:40"},
        ValueCase{"DURATION", WMT_TYPE_QWORD, WMQWordValue(35999990000ull), "59:59"},
        ValueCase{"DURATION", WMT_TYPE_QWORD, WMQWordValue(5000000ull), "0:00"},
        ValueCase{"BITRATE", WMT_TYPE_DWORD, WMDWordValue(131072), "128 kBit"},
        ValueCase{"BITRATE", WMT_TYPE_DWORD, WMDWordValue(32768), " 32 kBit"},
        ValueCase{"FILESIZE", WMT_TYPE_QWORD, WMQWordValue(1572864), "1,50 MB"},
        ValueCase{"FILESIZE", WMT_TYPE_QWORD, WMQWordValue(19962), "0,02 MB"},
        ValueCase{"OTHERQWORD", WMT_TYPE_QWORD, WMQWordValue(40000000000ull), "40000000000"},
        ValueCase{"WM/TRACKNUMBER", WMT_TYPE_DWORD, WMDWordValue(4294967295u), "4294967295"},
        ValueCase{"IS_PROTECTED", WMT_TYPE_BOOL, WMDWordValue(1), "Ja"},
        ValueCase{"IS_PROTECTED", WMT_TYPE_BOOL, WMDWordValue(0), "Nein"},
        ValueCase{"WORD", WMT_TYPE_WORD, TBytes{0x34, 0x12}, "4660"},
        ValueCase{"TITLE", WMT_TYPE_STRING, WMStringValue("Grüße €"), "Grüße €"},
        ValueCase{"WM/PICTURE", WMT_TYPE_BINARY, TBytes{1, 2, 3}, ""},
        ValueCase{"WM/MEDIACLASSPRIMARYID", WMT_TYPE_GUID, TBytes(16, 7), ""}));

TEST(WmaValueTexts, StringValuesEndAtATerminator) {
    TBytes value = WMStringValue("Abc");
    // Adds a UTF-16 terminator and then an "x". Reading must stop at the terminator, so the "x"
    // does not appear in the text.
    value.insert(value.end(), {0, 0, 'x', 0});
    EXPECT_EQ(WMStringOf(value), "Abc");
    // WMStringValue writes UTF-16 little endian without a terminator of its own: "A" is 41 00 and
    // the euro sign U+20AC is AC 20, four bytes together.
    EXPECT_EQ(WMStringValue("A\xE2\x82\xAC"), (TBytes{'A', 0, 0xAC, 0x20}));
}

TEST(WmaRatingRecord, WrittenAndReadBack) {
    // The separator is U+00A1, two bytes in UTF-8. The literals are split before digits and
    // letters such as "A" because a hex escape would otherwise take them in as further hex digits.
    // Rating 0 without groups still gives the full frame with both separators.
    EXPECT_EQ(WmaRatingRecord(4, "A,B"), "WENDRIX\xC2\xA1" "4\xC2\xA1" "A,B");
    EXPECT_EQ(WmaRatingRecord(0, ""), "WENDRIX\xC2\xA1" "0\xC2\xA1");
    WmaRatingRecordFields full = ParseWmaRatingRecord(WmaRatingRecord(4, "A,B"));
    EXPECT_TRUE(full.isRecord);
    EXPECT_EQ(full.rating, 4);
    EXPECT_EQ(full.groups, "A,B");
}

TEST(WmaRatingRecord, PartsReadOnlyWhereTheyStand) {
    // Nine characters: the rating but no groups.
    WmaRatingRecordFields nine = ParseWmaRatingRecord("WENDRIX\xC2\xA1" "3");
    EXPECT_TRUE(nine.isRecord);
    EXPECT_EQ(nine.rating, 3);
    EXPECT_FALSE(nine.groups.has_value());
    // The parts are read independently: an "x" in the place of the digit leaves the rating unset,
    // yet the groups behind the second separator are still found.
    WmaRatingRecordFields noDigit = ParseWmaRatingRecord("WENDRIX\xC2\xA1x\xC2\xA1G");
    EXPECT_TRUE(noDigit.isRecord);
    EXPECT_FALSE(noDigit.rating.has_value());
    EXPECT_EQ(noDigit.groups, "G");
    // The name and one separator alone are eight characters, one too few for a record. The name is
    // also compared with its case, so the lower-case form is an ordinary text.
    EXPECT_FALSE(ParseWmaRatingRecord("WENDRIX\xC2\xA1").isRecord);
    EXPECT_FALSE(ParseWmaRatingRecord("wendrix\xC2\xA1" "3\xC2\xA1").isRecord);
    EXPECT_FALSE(ParseWmaRatingRecord("Explicit").isRecord);
}

TEST(WmaSharedUserRating, FiveStarsBothWays) {
    // The pairs are a fixed table and not a formula. The same pairs are checked in both
    // directions, so a change to one function without the other fails here.
    const std::vector<std::pair<int, unsigned>> pairs = {{1, 1}, {2, 25}, {3, 50}, {4, 75}, {5, 99}};
    for (auto [stars, value] : pairs) {
        EXPECT_EQ(WmaSharedUserRating(stars), value);
        EXPECT_EQ(WmaRatingOfSharedUserRating(value), stars);
    }
    // Star counts outside 1 to 5 give 0, the value for no rating. In the other direction a number
    // that is not in the table gives nothing, even when it lies between two entries as 60 does;
    // there is no rounding to the nearest star.
    for (int stars : {0, -1, 6, 99}) EXPECT_EQ(WmaSharedUserRating(stars), 0u);
    for (unsigned value : {0u, 2u, 60u, 100u}) EXPECT_FALSE(WmaRatingOfSharedUserRating(value));
}

TEST(WmaTrackNumber, IntegersOnly) {
    EXPECT_EQ(WmaTrackNumber("7"), 7u);
    EXPECT_EQ(WmaTrackNumber("  12"), 12u);
    EXPECT_EQ(WmaTrackNumber("+3"), 3u);
    // 4294967297 is 2^32 + 1, so 1 remains. "-1" is accepted too and becomes the largest 32-bit
    // number.
    EXPECT_EQ(WmaTrackNumber("4294967297"), 1u);  // low 32 bits
    EXPECT_EQ(WmaTrackNumber("-1"), 0xFFFFFFFFu);
    // Blanks are allowed before the number but not after it, and a sign needs a digit. The last
    // text is beyond the 64-bit range, and is refused instead of being cut to its low bits like
    // the one above.
    for (const char* bad : {"7/12", "7 ", "", " ", "x", "-", "99999999999999999999"})
        EXPECT_FALSE(WmaTrackNumber(bad).has_value()) << bad;
}

// --- The format class with an editor that records what it is asked ----------------------------

class RecordingEditor : public IWMMetadataEditor {
public:
    // Stands in for the file: the reading methods answer from this list and the editing methods
    // change it, so a test can fill it before a load and inspect it after a save.
    std::vector<WMAttribute> attributes;
    std::vector<std::string> calls;
    // Compared with the full text of a call, so edits need their attribute name: "Add TITLE" fails
    // that one edit, "Add" alone would match nothing.
    std::string failing;  // the operation that fails
    HRESULT failure = WM_E_FAIL;

    // The shared end of the methods: notes the call and picks its result. A failing call is
    // recorded as well, which lets the tests see what was tried and what came after it.
    HRESULT result(const std::string& call) {
        calls.push_back(call);
        return call == failing ? failure : WM_S_OK;
    }
    HRESULT Open(const std::string&) override { return result("Open"); }
    HRESULT Close() override { return result("Close"); }
    HRESULT Flush() override { return result("Flush"); }
    HRESULT GetAttributeCountEx(uint16_t, uint16_t& count) override {
        count = uint16_t(attributes.size());
        return result("GetAttributeCountEx");
    }
    HRESULT GetAttributeByIndexEx(uint16_t, uint16_t index, WMAttribute& a) override {
        // An index past the end leaves the caller's attribute untouched; the result still depends
        // on failing alone.
        if (index < attributes.size()) a = attributes[index];
        return result("GetAttributeByIndexEx");
    }
    HRESULT GetAttributeIndices(uint16_t, const std::string& name,
                                std::vector<uint16_t>& indices) override {
        indices.clear();
        // Names are compared exactly, with their case. The editor for real files ignores case, as
        // the test at the end of this file shows, so attributes for save tests here must be
        // spelled as the writer asks for them.
        for (size_t i = 0; i < attributes.size(); ++i)
            if (attributes[i].name == name) indices.push_back(uint16_t(i));
        return result("GetAttributeIndices");
    }
    HRESULT ModifyAttribute(uint16_t, uint16_t index, WMT_ATTR_DATATYPE type, uint16_t,
                            const TBytes& value) override {
        // The name is looked up before the call is recorded, and at() throws for an index that
        // does not exist, so a wrong index ends the test with an exception instead of a changed
        // list.
        HRESULT hr = result("Modify " + attributes.at(index).name);
        // The list changes only if the call did not fail, so a simulated failure leaves the stored
        // attributes as they were. Adding and deleting follow the same rule.
        if (!WMFailed(hr)) attributes[index].type = type, attributes[index].value = value;
        return hr;
    }
    HRESULT AddAttribute(uint16_t, const std::string& name, uint16_t& index,
                         WMT_ATTR_DATATYPE type, uint16_t, const TBytes& value) override {
        HRESULT hr = result("Add " + name);
        if (!WMFailed(hr)) {
            attributes.push_back({name, type, 0, value});
            // New attributes go to the end, so their index is the size minus one and the indices
            // of the others stay valid.
            index = uint16_t(attributes.size() - 1);
        }
        return hr;
    }
    HRESULT DeleteAttribute(uint16_t, uint16_t index) override {
        HRESULT hr = result("Delete " + attributes.at(index).name);
        // Attributes behind the deleted one move down by one. Indices that a caller collected
        // earlier are then off for those positions, which matters when several duplicates are
        // deleted in a row.
        if (!WMFailed(hr)) attributes.erase(attributes.begin() + index);
        return hr;
    }
};

struct WmaFixture : testing::Test {
    TAdvancedDatahandler handler;
    // Not owned: the object belongs to wma, and the pointer is valid as long as wma lives.
    RecordingEditor* editor = nullptr;
    std::unique_ptr<TAdvancedWMA> wma;

    WmaFixture() {
        auto owned = std::make_unique<RecordingEditor>();
        // The plain pointer has to be taken before the move, because owned is empty afterwards.
        editor = owned.get();
        wma = std::make_unique<TAdvancedWMA>(handler, std::move(owned));
    }
    // Reduces the record to what changes or finishes the file. Open and the GetAttribute calls are
    // left out, so the tests do not depend on how often the writer looks something up.
    std::vector<std::string> edits() const {
        std::vector<std::string> out;
        for (const std::string& c : editor->calls)
            if (c.rfind("Add", 0) == 0 || c.rfind("Modify", 0) == 0 || c.rfind("Delete", 0) == 0 ||
                c == "Flush" || c == "Close")
                out.push_back(c);
        return out;
    }
};

TEST_F(WmaFixture, ReadMapsAttributesToFieldsAndKeepsTheRest) {
    // Mixed-case names as files carry them. Matching must ignore case, and what is not mapped to a
    // field is kept under its upper-case name.
    editor->attributes = {
        {"Duration", WMT_TYPE_QWORD, 0, WMQWordValue(2345670000ull)},
        {"Author", WMT_TYPE_STRING, 0, WMStringValue("Art")},
        {"WM/Publisher", WMT_TYPE_STRING, 0, WMStringValue("Pub")},
        {"WM/BPM", WMT_TYPE_STRING, 0, WMStringValue("128")},
        {"WM/TrackNumber", WMT_TYPE_DWORD, 0, WMDWordValue(9)},
        {"Rating", WMT_TYPE_STRING, 0, WMStringValue(WmaRatingRecord(2, "Rock,Pop"))},
        {"WM/SharedUserRating", WMT_TYPE_DWORD, 0, WMDWordValue(60)},
        {"WM/OriginalArtist", WMT_TYPE_STRING, 0, WMStringValue("Orig")},
        {"WM/Picture", WMT_TYPE_BINARY, 0, TBytes{1, 2}},
    };
    // No file of this name is needed, since the recording editor ignores the path given to Open.
    ASSERT_TRUE(wma->loadfromfile_wma("x.wma", RTagtyp::tt_wma)) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagtyp, RTagtyp::tt_wma);
    EXPECT_EQ(handler.fTags.Artist, "Art");
    EXPECT_EQ(handler.fTags.copyright, "Pub");
    EXPECT_EQ(handler.fTags.bpm, "128");
    EXPECT_EQ(handler.fTags.Track, "9");
    EXPECT_EQ(handler.fTags.orgartist, "Orig");
    EXPECT_EQ(handler.fTags.v_rating, 2);  // 60 is no shared rating value: the record's stays
    EXPECT_EQ(handler.fTags.v_groups, "Rock,Pop");
    // The duration and the picture are left over. The shared rating of 60 is recognised by its
    // name and so is not kept, even though its value is not used.
    ASSERT_EQ(handler.fMoreTags.size(), 2u);
    EXPECT_EQ(handler.fMoreTags[0].framename, "DURATION");
    EXPECT_EQ(handler.fMoreTags[0].framewertString, "3:54");
    EXPECT_EQ(handler.fMoreTags[0].frametype, RTagtyp::tt_wma);
    EXPECT_EQ(handler.fMoreTags[1].framename, "WM/PICTURE");
    EXPECT_EQ(editor->calls.back(), "Close");
}

TEST_F(WmaFixture, SharedRatingAfterTheRecordWins) {
    // Attributes are handled in their stored order: the record sets 2 stars first, then 75
    // replaces them with 4. The last one has the name of the rating record but not its form, so it
    // goes to the kept items and does not disturb the rating.
    editor->attributes = {
        {"Rating", WMT_TYPE_STRING, 0, WMStringValue(WmaRatingRecord(2, ""))},
        {"WM/SharedUserRating", WMT_TYPE_DWORD, 0, WMDWordValue(75)},
        {"Rating", WMT_TYPE_STRING, 0, WMStringValue("PG-13")},  // no record: kept
    };
    ASSERT_TRUE(wma->loadfromfile_wma("x.wma", RTagtyp::tt_wma));
    EXPECT_EQ(handler.fTags.v_rating, 4);
    ASSERT_EQ(handler.fMoreTags.size(), 1u);
    EXPECT_EQ(handler.fMoreTags[0].framename, "RATING");
    EXPECT_EQ(handler.fMoreTags[0].framewertString, "PG-13");
}

TEST_F(WmaFixture, ReadFailuresCloseTheFile) {
    struct Case {
        std::string failing;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"Open", "x.wma konnte nicht geöffnet werden! (loadfromfile_wma verabeitung)"},
             {"GetAttributeCountEx", "GetAttributeCountEx ($80004005). (loadfromfile_wma verabeitung)"},
             {"GetAttributeByIndexEx",
              "GetAttributeByIndexEx ($80004005). (loadfromfile_wma verabeitung)"}}) {
        // One attribute is needed so that GetAttributeByIndexEx is called at all. The same editor
        // serves the three cases, hence the cleared record before each.
        editor->attributes = {{"Title", WMT_TYPE_STRING, 0, WMStringValue("T")}};
        editor->calls.clear();
        editor->failing = c.failing;
        EXPECT_FALSE(wma->loadfromfile_wma("x.wma", RTagtyp::tt_wma));
        EXPECT_EQ(handler.fError, c.error);
        // After a failed Open there is nothing to close, so the last call is checked just for the
        // failures that happen while the file is open.
        if (c.failing != "Open") {
            EXPECT_EQ(editor->calls.back(), "Close") << c.failing;
        }
    }
}

// The editor starts without attributes, so each filled field becomes an "Add", and the fields left
// empty cause no call because there is nothing to delete. The list also fixes the order of
// writing, which is not the order of the assignments here.
TEST_F(WmaFixture, SaveWritesInOrderAndSkipsEmptyAbsentOnes) {
    handler.fTags.Artist = "Art";
    handler.fTags.Title = "Tit";
    handler.fTags.orgartist = "Orig";
    handler.fTags.Track = "7";
    handler.fTags.v_rating = 4;
    handler.fTags.v_groups = "A,B";
    ASSERT_TRUE(wma->savetofile_wma("x.wma", false)) << handler.fError;
    EXPECT_EQ(edits(), (std::vector<std::string>{"Add AUTHOR", "Add TITLE", "Add WM/ORIGINAlARTIST",
                                                 "Add RATING", "Add WM/TRACKNUMBER",
                                                 "Add WM/SHAREDUSERRATING", "Flush", "Close"}));
    // Indices follow the order of adding: 3 is the rating record, 4 the track number, 5 the shared
    // rating. The track is stored as a number and not as the text "7"; 4 stars become 75.
    EXPECT_EQ(WMStringOf(editor->attributes[3].value), WmaRatingRecord(4, "A,B"));
    EXPECT_EQ(editor->attributes[4].type, WMT_TYPE_DWORD);
    EXPECT_EQ(WMNumberOf(editor->attributes[4].value), 7u);
    EXPECT_EQ(WMNumberOf(editor->attributes[5].value), 75u);
}

TEST_F(WmaFixture, EmptyFieldsDeleteTrackTextsLeaveUnchanged) {
    editor->attributes = {{"TITLE", WMT_TYPE_STRING, 0, WMStringValue("Old")},
                          {"WM/TRACKNUMBER", WMT_TYPE_DWORD, 0, WMDWordValue(3)},
                          {"WM/SHAREDUSERRATING", WMT_TYPE_DWORD, 0, WMDWordValue(99)},
                          {"RATING", WMT_TYPE_STRING, 0, WMStringValue("x")}};
    // "7/12" is no integer, so the stored 3 is left alone and no track call appears. An empty
    // title deletes its attribute, and rating 0 deletes the shared rating, while an existing
    // rating record is rewritten and not removed.
    handler.fTags.Track = "7/12";
    ASSERT_TRUE(wma->savetofile_wma("x.wma", false));
    EXPECT_EQ(edits(), (std::vector<std::string>{"Delete TITLE", "Modify RATING",
                                                 "Delete WM/SHAREDUSERRATING", "Flush", "Close"}));
    editor->calls.clear();
    // An empty track text, unlike an unreadable one, deletes the attribute. Title and shared
    // rating are gone since the first save, so no further deletes are expected for them.
    handler.fTags.Track = "";
    ASSERT_TRUE(wma->savetofile_wma("x.wma", false));
    EXPECT_EQ(edits(), (std::vector<std::string>{"Modify RATING", "Delete WM/TRACKNUMBER",
                                                 "Flush", "Close"}));
}

TEST_F(WmaFixture, DuplicatesOfAFieldAreRemovedOnSave) {
    // The titles stand at 0, 2 and 3 with a foreign attribute between them. The first takes the
    // new value, the two others must go, and "X" has to survive although deleting shifts the
    // indices.
    editor->attributes = {{"TITLE", WMT_TYPE_STRING, 0, WMStringValue("A")},
                          {"X", WMT_TYPE_STRING, 0, WMStringValue("x")},
                          {"TITLE", WMT_TYPE_STRING, 0, WMStringValue("B")},
                          {"TITLE", WMT_TYPE_STRING, 0, WMStringValue("C")}};
    handler.fTags.Title = "New";
    ASSERT_TRUE(wma->savetofile_wma("x.wma", false));
    // Stops the test before the fixed indices 0 and 1 are used on a list that is too short.
    ASSERT_GE(editor->attributes.size(), 2u);
    EXPECT_EQ(editor->attributes[0].name, "TITLE");
    EXPECT_EQ(WMStringOf(editor->attributes[0].value), "New");
    EXPECT_EQ(editor->attributes[1].name, "X");
    int titles = 0;
    // The comparison gives 0 or 1, so the sum is the number of titles left.
    for (const WMAttribute& a : editor->attributes) titles += a.name == "TITLE";
    EXPECT_EQ(titles, 1);
}

TEST_F(WmaFixture, FailedEditStillFlushesAndCloses) {
    handler.fTags.Title = "T";
    editor->failing = "Add TITLE";
    EXPECT_FALSE(wma->savetofile_wma("x.wma", false));
    // A failed edit is reported by this general text and not by the result code of the call,
    // unlike a failed Flush in the next test. Flush and Close still follow, so the file does not
    // stay open.
    EXPECT_EQ(handler.fError, "Bearbeiten fehlgeschlagen (savetofile_wma verabeitung)");
    EXPECT_EQ(edits(), (std::vector<std::string>{"Add TITLE", "Flush", "Close"}));
}

TEST_F(WmaFixture, FailedFlushIsAFailedSave) {
    // No field is set and no attribute is stored, so Flush is the one thing that can go wrong
    // here. Its failure must turn the result to false and must not keep Close from being called.
    editor->failing = "Flush";
    EXPECT_FALSE(wma->savetofile_wma("x.wma", false));
    EXPECT_EQ(handler.fError, "Flush ($80004005). (savetofile_wma verabeitung)");
    EXPECT_EQ(editor->calls.back(), "Close");
}

TEST(WmaWithoutEditor, LoadAndSaveFailWithTheFixedText) {
    TAdvancedDatahandler handler;
    // A null editor is a permitted state of the class: both operations return false with the same
    // text, followed by the name of the operation, and do not use the pointer.
    TAdvancedWMA wma(handler, nullptr);
    const std::string text =
        "WMMetadataEditor nicht initialisiert, möglicherweise steht er auf diesem System nicht "
        "zur Verfügung";
    EXPECT_FALSE(wma.loadfromfile_wma("x.wma", RTagtyp::tt_wma));
    EXPECT_EQ(handler.fError, text + " (loadfromfile_wma verabeitung)");
    EXPECT_FALSE(wma.savetofile_wma("x.wma", false));
    EXPECT_EQ(handler.fError, text + " (savetofile_wma verabeitung)");
}

// --- Real ASF files -------------------------------------------------------------------------------

using tagtest::RunShell;

// Works on a file made anew by ffmpeg for each test, with the title and album set, so reading is
// checked against data from a different writer. The members depend on each other in their order:
// name on dir, and wma on handler.
struct WmaFileFixture : testing::Test {
    tagtest::TempDir dir;
    std::string name = dir.file("x.wma");
    TAdvancedDatahandler handler;
    // Built without an editor argument, unlike in WmaFixture, so these tests go through the
    // class's own editor to the file on disk.
    TAdvancedWMA wma{handler};

    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a system without ffmpeg
        // reports skipped tests and no failures. A failed ffmpeg run stops the test in the same
        // way, but as an error.
        if (RunShell("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "ffmpeg missing";
        ASSERT_EQ(RunShell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 "
                      "-c:a wmav2 -metadata title='FF Title' -metadata album=FFAlbum '" + name + "'"),
                  0);
    }
    // Empties fields and kept items before reading, so that a value found afterwards comes from
    // the file and not from what the test assigned before saving.
    bool load() {
        handler.fTags = {};
        handler.fMoreTags.clear();
        return wma.loadfromfile_wma(name, RTagtyp::tt_wma);
    }
    std::string keptValue(const std::string& upperName) const {
        for (const RAdvancedRawTag& raw : handler.fMoreTags)
            if (raw.framename == upperName) return raw.framewertString;
        return "<none>";
    }
};

TEST_F(WmaFileFixture, ReadsTheFileOfAnotherWriter) {
    ASSERT_TRUE(load()) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.fTags.Title, "FF Title");
    EXPECT_EQ(handler.fTags.Album, "FFAlbum");
    // The file's own values, as texts.
    EXPECT_EQ(keptValue("DURATION").substr(0, 3), "0:0");
    EXPECT_NE(keptValue("BITRATE").find(" kBit"), std::string::npos);
    EXPECT_NE(keptValue("FILESIZE").find(" MB"), std::string::npos);
}

TEST_F(WmaFileFixture, WrittenAttributesReadBack) {
    // Loading first brings in the album written by ffmpeg. It is not changed below, so it must
    // come through the save unharmed.
    ASSERT_TRUE(load());
    handler.fTags.Artist = "Ärtist";
    handler.fTags.Title = "Neu";
    handler.fTags.genre = "Pop";
    handler.fTags.copyright = "(c)";
    handler.fTags.composer = "Comp";
    handler.fTags.comment = "Desc";
    handler.fTags.url = "http://u";
    handler.fTags.bpm = "128";
    handler.fTags.encoder = "Enc";
    handler.fTags.orgartist = "Orig";
    handler.fTags.Year = "2024";
    handler.fTags.Track = "7";
    handler.fTags.v_rating = 4;
    handler.fTags.v_groups = "A,B";
    // A copy of the whole set, because load() clears handler.fTags. Comparing it as one value
    // covers the untouched fields as well as those assigned above.
    RAdvancedTags written = handler.fTags;
    ASSERT_TRUE(wma.savetofile_wma(name, false)) << handler.fError;
    ASSERT_TRUE(load()) << handler.fError;
    RAdvancedTags read = handler.fTags;
    EXPECT_EQ(read, written);

    // The stored attributes as another reader sees them.
    std::string out;
    // mutagen reads the file independently of the code under test, so an error made equally in
    // writing and reading would still show. Values under the same name are joined with "|", which
    // would reveal a leftover duplicate, and a missing name prints an empty value.
    ASSERT_EQ(RunShell("/usr/bin/python3 -c \"import mutagen.asf,sys\n"
                  "f=mutagen.asf.ASF(sys.argv[1])\n"
                  "for k in ['Title','Author','WM/AlbumTitle','WM/TrackNumber','WM/SharedUserRating',"
                  "'WM/OriginalArtist','Rating']:\n"
                  "  print(k, '|'.join(str(v) for v in f.tags.get(k, [])))\" '" + name + "'",
                  &out),
              0);
    EXPECT_EQ(out,
              "Title Neu\nAuthor Ärtist\nWM/AlbumTitle FFAlbum\nWM/TrackNumber 7\n"
              "WM/SharedUserRating 75\nWM/OriginalArtist Orig\nRating WENDRIX¡4¡A,B\n");
}

TEST_F(WmaFileFixture, EmptyTitleRemovesTheAttributeAndTrackRules) {
    ASSERT_TRUE(load());
    handler.fTags.Title = "";
    handler.fTags.Track = "7";
    ASSERT_TRUE(wma.savetofile_wma(name, false));
    ASSERT_TRUE(load());
    EXPECT_EQ(handler.fTags.Title, "");
    EXPECT_EQ(handler.fTags.Track, "7");
    // The file from ffmpeg has no rating, and saving with rating 0 must not make one appear.
    EXPECT_EQ(handler.fTags.v_rating, 0);
    handler.fTags.Track = "7/12";  // no integer: the stored number stays
    ASSERT_TRUE(wma.savetofile_wma(name, false));
    ASSERT_TRUE(load());
    EXPECT_EQ(handler.fTags.Track, "7");
    handler.fTags.Track = "";
    ASSERT_TRUE(wma.savetofile_wma(name, false));
    ASSERT_TRUE(load());
    EXPECT_EQ(handler.fTags.Track, "");
    // The deleted number must not turn up among the kept items either: an empty Track alone could
    // also mean that it was merely not mapped to the field.
    EXPECT_EQ(keptValue("WM/TRACKNUMBER"), "<none>");
    // Saving the same values again changes nothing.
    tagtest::Bytes before = tagtest::readFile(name);
    ASSERT_TRUE(wma.savetofile_wma(name, false));
    EXPECT_EQ(tagtest::readFile(name), before);
}

TEST_F(WmaFileFixture, SharedRatingOf60KeepsTheRecordsRating) {
    std::unique_ptr<IWMMetadataEditor> editor;
    // The editor is used directly because a save through the class derives the shared rating from
    // the stars: 3 would give 50, and a record of 3 beside a 60 could not be made that way.
    ASSERT_EQ(WMCreateEditor(editor), WM_S_OK);
    ASSERT_EQ(editor->Open(name), WM_S_OK);
    uint16_t index = 0;
    ASSERT_EQ(editor->AddAttribute(0, "RATING", index, WMT_TYPE_STRING, 0,
                                   WMStringValue(WmaRatingRecord(3, "G"))),
              WM_S_OK);
    ASSERT_EQ(editor->AddAttribute(0, "WM/SharedUserRating", index, WMT_TYPE_DWORD, 0,
                                   WMDWordValue(60)),
              WM_S_OK);
    // Flush and Close come before load(), so that the changes are in the file and it is no longer
    // held open when the class opens it.
    ASSERT_EQ(editor->Flush(), WM_S_OK);
    ASSERT_EQ(editor->Close(), WM_S_OK);
    ASSERT_TRUE(load());
    EXPECT_EQ(handler.fTags.v_rating, 3);
    EXPECT_EQ(handler.fTags.v_groups, "G");
}

TEST_F(WmaFileFixture, EditorFindsNamesWithoutCaseAndRefusesReadOnlyValues) {
    std::unique_ptr<IWMMetadataEditor> editor;
    ASSERT_EQ(WMCreateEditor(editor), WM_S_OK);
    ASSERT_EQ(editor->Open(name), WM_S_OK);
    std::vector<uint16_t> indices;
    // ffmpeg stores the title twice: in the content description and as "title".
    ASSERT_EQ(editor->GetAttributeIndices(kWMAllStreams, "TITLE", indices), WM_S_OK);
    ASSERT_EQ(indices.size(), 2u);
    std::vector<std::string> names;
    for (uint16_t index : indices) {
        // A new object in each round, so the name and value checked are those of this index and
        // not left over from the previous one.
        WMAttribute title;
        ASSERT_EQ(editor->GetAttributeByIndexEx(kWMAllStreams, index, title), WM_S_OK);
        names.push_back(title.name);
        EXPECT_EQ(WMStringOf(title.value), "FF Title");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Title", "title"}));
    // The name is stored in another case and is found all the same. The vector still held the two
    // title indices, so a size of 1 also shows that the search replaces its content.
    ASSERT_EQ(editor->GetAttributeIndices(kWMAllStreams, "duration", indices), WM_S_OK);
    ASSERT_EQ(indices.size(), 1u);
    // The duration describes the file itself and cannot be overwritten through the editor. The
    // next check uses an index far beyond the attributes of this small file.
    EXPECT_TRUE(WMFailed(editor->ModifyAttribute(0, indices[0], WMT_TYPE_QWORD, 0, WMQWordValue(1))));
    EXPECT_TRUE(WMFailed(editor->DeleteAttribute(0, 60000)));
    editor->Close();
    // The editor object is reused after Close. A missing file and one that is not ASF must both be
    // refused at Open, and the count below must then fail too, because no file is open.
    EXPECT_TRUE(WMFailed(editor->Open(dir.file("missing.wma"))));
    tagtest::writeFile(dir.file("not.wma"), tagtest::audioBytes(2000));
    EXPECT_TRUE(WMFailed(editor->Open(dir.file("not.wma"))));
    uint16_t count = 0;
    EXPECT_TRUE(WMFailed(editor->GetAttributeCountEx(kWMAllStreams, count)));
}

TEST_F(WmaFileFixture, LoadOfABrokenFileFails) {
    // Replaces the valid file that SetUp made with bytes that are not ASF. The file exists and can
    // be read, yet the error is the one for a file that cannot be opened, since Open already
    // checks the format.
    tagtest::writeFile(name, tagtest::audioBytes(2000));
    EXPECT_FALSE(load());
    EXPECT_EQ(handler.fError, name + " konnte nicht geöffnet werden! (loadfromfile_wma verabeitung)");
}

}  // namespace
}  // namespace melvane
