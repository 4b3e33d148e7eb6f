/*
 * Checks the AFP cache from a single record up to a whole folder of cache files. The record tests
 * encode and decode bytes in memory and damage chosen offsets; the index tests push offset and
 * length pairs straight into the record index. The folder tests write files into a temporary
 * folder, run Init over them, collect what the callback receives, and then ask the same cache
 * object again by number. Init has to come first, since it builds the file and record numbering
 * that Get, GlobalIndexItem and FileIndexItem answer from. Decoding treats a wrong start or end
 * marker as an error, but damage between them only makes the record invalid, and several tests
 * depend on that difference.
 */
#include "match/afpcachebin_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <stdexcept>

#include "match_fixtures.h"
#include "platform/exception.h"

namespace melvane {
namespace {

using namespace testing_match;

// Compared character for character, including the double space. Decoding and Get raise this text
// alone; Init puts its own prefix and the file path in front of it.
const char* const kRecordError = "Fehler beim Konvertieren des AFP Datensatzes:  afpds_start/stop";

// One callback call with its arguments copied, so that a test can check them after Init has
// returned or thrown.
struct Received {
    int32_t fileindex, dsindex;
    int64_t dsglobindex;
    std::string fguid;
    RAFP afp;
};

// The returned callback holds a reference to `into`, so the vector must outlive every Init that
// uses it. Calls are appended in the order of delivery, which the tests then check by position.
TAfpCacheCallback Collect(std::vector<Received>& into) {
    return [&into](int32_t f, int32_t d, int64_t g, const std::string& guid, const RAFP& afp) {
        into.push_back({f, d, g, guid, afp});
    };
}

// Filler records that take exactly `bytes` bytes.
void AppendFiller(std::vector<uint8_t>& to, std::size_t bytes) {
    // Each pass writes at most 60000 bytes. With 60002 left, a full filler would leave 2 bytes,
    // too few for another one, so this pass takes 59996 and the next takes 6. The last filler
    // takes whatever remains, so the caller must not ask for fewer bytes than a filler needs.
    while (bytes > 0) {
        std::size_t size = std::min<std::size_t>(bytes, 60000);
        if (bytes - size != 0 && bytes - size < 4) size -= 4;  // leave room for a last filler
        Append(to, FillerRecord(size));
        bytes -= size;
    }
}

TEST(AfpCacheRecord, WritesTheExactLayout) {
    const RAFP afp = MakeAfp({1, 2, 3}, {4});
    // The length is 50 because it leaves out the marker and the two length bytes: the record has
    // 53 bytes in total. It is stored low byte first.
    std::vector<uint8_t> expected{0xF0, 50, 0, 0xF1};
    expected.insert(expected.end(), 30, 0);
    // Each block has a size, a value count and the values packed at 7 bits, lowest bits first. The
    // size includes the two count bytes: 1, 2, 3 take 21 bits, hence 3 bytes, and the size is 5.
    // Packed they give 1 + (2 << 7) + (3 << 14) = 0xC101, stored as 01 C1 00.
    const std::vector<uint8_t> tail{0xF2, '6', 0xF2, 'A', 0xF9, 5, 0, 3, 0, 0x01, 0xC1, 0x00,
                                    0xF9, 3, 0, 1, 0, 4, 0xFF};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(TAfpCacheBin::AfpCacheEntryBytes(afpRevision, afp), expected);

    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    stream << "old";  // written over, and the stream is left at its start
    // Moves the write position back, so that the record replaces the old text instead of following
    // it.
    stream.seekp(0);
    TAfpCacheBin::afptoafpcacheentry(afpRevision, afp, stream);
    // Both positions must be back at 0, so that a caller can read the record from the stream
    // without seeking first.
    EXPECT_EQ(stream.tellg(), 0);
    EXPECT_EQ(stream.tellp(), 0);
    const std::string written = stream.str();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), expected);
}

TEST(AfpCacheRecord, RefusesFingerprintsTooLongForTheRecord) {
    EXPECT_THROW(TAfpCacheBin::AfpCacheEntryBytes(afpRevision, RandomAfp(40000, 1)), Exception);
    // 65536 values would pack into 57344 bytes, which a two-byte size can still express, but the
    // count itself no longer fits into its two bytes.
    EXPECT_THROW(TAfpCacheBin::AfpCacheEntryBytes(afpRevision, MakeAfp(std::vector<uint8_t>(65536), {1})),
                 Exception);
    // The counterpart to the refusals above: a long fingerprint that still fits must not be
    // rejected.
    EXPECT_NO_THROW(TAfpCacheBin::AfpCacheEntryBytes(afpRevision, RandomAfp(37000, 1)));
}

TEST(AfpCacheRecord, DecodesWhatItWrites) {
    const RAFP afp = RandomAfp(777, 3);
    const std::vector<uint8_t> bytes = RecordBytes(afp, GuidFor(12));
    TAfpCacheRecord record;
    DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
    EXPECT_TRUE(record.Usable());
    EXPECT_EQ(record.fguid, GuidFor(12));
    EXPECT_EQ(record.revision, u'6');
    EXPECT_EQ(record.afp.typ, afpTypAudio);
    EXPECT_EQ(record.afp.p1, afp.p1);
    EXPECT_EQ(record.afp.p2, afp.p2);
    EXPECT_TRUE(record.afp.loaded);
    EXPECT_EQ(record.afp.internalRefCount, 0);
}

TEST(AfpCacheRecord, ThirtyZeroBytesAreAnIdentifier) {
    // The entry is written without an identifier, which leaves its 30 bytes zero. Decoding must
    // keep them as 30 characters and not stop at the first zero as a C string would.
    const std::vector<uint8_t> bytes = TAfpCacheBin::AfpCacheEntryBytes(afpRevision, RandomAfp(100, 4));
    TAfpCacheRecord record;
    DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
    EXPECT_TRUE(record.Valid());
    EXPECT_EQ(record.fguid, std::string(30, '\0'));
}

TEST(AfpCacheRecord, IdentifierIsReadAsCodePage1252) {
    std::vector<uint8_t> bytes = RecordBytes(RandomAfp(100, 4), "ab");
    // The identifier starts at offset 4, after the start marker, the length and the 0xF1 tag. "ab"
    // takes offsets 4 and 5, so these two bytes become its third and fourth characters.
    bytes[6] = 0x80;  // euro sign
    bytes[7] = 0xE4;  // a umlaut
    TAfpCacheRecord record;
    DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
    // The result is UTF-8: two bytes for "ab", three for the euro sign and two for the umlaut make
    // the 7 compared here.
    EXPECT_EQ(record.fguid.substr(0, 7), "ab\xE2\x82\xAC\xC3\xA4");
}

TEST(AfpCacheRecord, WrongMarkersRaiseTheRecordError) {
    const std::vector<uint8_t> good = RecordBytes(RandomAfp(100, 5), GuidFor(1));
    // Only the first and the last byte are markers whose damage raises an error; damage in between
    // is reported through Valid, as the next test shows.
    for (std::size_t at : {std::size_t{0}, good.size() - 1}) {
        std::vector<uint8_t> bad = good;
        bad[at] = 0xF1;
        TAfpCacheRecord record;
        try {
            DecodeAfpCacheRecord(bad.data(), bad.size(), record);
            FAIL() << "no error for byte " << at;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), kRecordError);
        }
    }
    TAfpCacheRecord record;
    // With a size of 0 there is no marker to look at, and this counts as the same kind of error.
    EXPECT_THROW(DecodeAfpCacheRecord(good.data(), 0, record), Exception);
}

TEST(AfpCacheRecord, DamagedOrIncompleteFieldsMakeTheRecordInvalid) {
    const RAFP afp = RandomAfp(100, 6);
    const std::vector<uint8_t> good = RecordBytes(afp, GuidFor(2));
    // Offset 38 holds the block's 0xF9 tag, 39 and 40 its size, 41 and 42 its value count, both
    // low byte first.
    const std::size_t b1At = 39;  // size of the first block
    // Each case overwrites one byte of a good record. `valid` is the expected Valid(), and
    // `revision` is what the decoder must report even if the record is invalid: '0' where no
    // revision field could be read.
    struct Case {
        const char* what;
        std::size_t offset;
        uint8_t value;
        bool valid;
        char16_t revision;
    };
    // Valid and Usable differ in the first case only: a record of revision 4 is well formed, yet
    // not accepted. A count of 200 needs 175 packed bytes, more than the block has, and 0xFF in
    // the high size byte announces at least 65280 bytes.
    const Case cases[] = {
        {"revision 4 is valid but not accepted", 35, '4', true, u'4'},
        {"revision 0", 35, '0', false, u'0'},
        {"typ blank", 37, ' ', false, u'6'},
        {"unknown tag where the revision stands", 34, 0xF3, false, u'0'},
        {"first block announces more values than it holds", b1At + 2, 200, false, u'6'},
        {"first block runs past the record", b1At + 1, 0xFF, false, u'6'},
        {"first block empty", b1At + 2, 0, false, u'6'},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        bytes[c.offset] = c.value;
        // The table changes only the low count byte; clearing the high one as well makes the count
        // 0 whatever it held.
        if (std::string(c.what) == "first block empty") bytes[b1At + 3] = 0;  // count 0
        TAfpCacheRecord record;
        // Must return normally in each case, since both markers are intact. An exception here
        // would fail the test.
        DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
        EXPECT_EQ(record.Valid(), c.valid) << c.what;
        EXPECT_EQ(record.revision, c.revision) << c.what;
        EXPECT_FALSE(record.Usable()) << c.what;
    }
}

TEST(AfpCacheRecord, FieldsCountByPositionNotByTag) {
    // Revision and typ swapped with an extra 0xF2 field in front: the third field (now the
    // revision character) is taken as typ, and the blocks stand one field too late.
    const RAFP afp = RandomAfp(100, 7);
    std::vector<uint8_t> bytes = RecordBytes(afp, GuidFor(3));
    bytes.insert(bytes.begin() + 34, {0xF2, 'X'});
    // The length must grow with the two inserted bytes; with the old value the end marker would no
    // longer stand where the length says the record ends.
    bytes[1] = static_cast<uint8_t>(bytes.size() - 3);
    bytes[2] = static_cast<uint8_t>((bytes.size() - 3) >> 8);
    TAfpCacheRecord record;
    DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
    EXPECT_EQ(record.revision, u'X');
    EXPECT_EQ(record.afp.typ, u'6');
    EXPECT_TRUE(record.afp.p1.empty());
    // The 'A' field now stands fourth, where the first block belongs, so p1 stays empty. The
    // original first block stands fifth and is read as the second one.
    EXPECT_EQ(record.afp.p2, afp.p1);
    EXPECT_FALSE(record.Valid());
}

TEST(AfpCacheRecordIndex, GivesEveryRecordsPlace) {
    // Sizes at both ends of what N allows, over more than one block of sizes.
    std::mt19937 rng(5);
    // A plain list of the same items serves as the reference, since the index must give back
    // exactly what was pushed.
    std::vector<TAfpCacheFileIndexItem> plain;
    TAfpCacheRecordIndex index;
    int64_t offset = 0;
    for (int i = 0; i < 20000; ++i) {
        // 3 is a header with nothing after it, and 65538 is the header plus the largest two-byte
        // length, 65535. The remaining lengths lie between 3 and 6002.
        const int32_t len = i % 97 == 0 ? 3 : i % 89 == 0 ? 65538 : static_cast<int32_t>(3 + rng() % 6000);
        TAfpCacheFileIndexItem item;
        item.offset = offset;
        item.len = len;
        index.push_back(item);
        plain.push_back(item);
        // Keeps the records adjacent, which push_back requires: each one starts where the one
        // before it ends.
        offset += len;
    }
    ASSERT_EQ(index.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(index[i].offset, plain[i].offset) << i;
        ASSERT_EQ(index[i].len, plain[i].len) << i;
    }
}

TEST(AfpCacheRecordIndex, RefusesRecordsThatDoNotFollowOneAnother) {
    const auto item = [](int64_t offset, int32_t len) {
        TAfpCacheFileIndexItem i;
        i.offset = offset;
        i.len = len;
        return i;
    };
    // The first record must start at 0, and lengths must lie within 3 to 65538. Each bad item
    // misses one of these rules, two of them by a single byte.
    for (const TAfpCacheFileIndexItem bad : {item(1, 10), item(0, 2), item(0, 65539)}) {
        TAfpCacheRecordIndex index;
        EXPECT_THROW(index.push_back(bad), std::logic_error) << bad.offset << " " << bad.len;
        EXPECT_EQ(index.size(), 0u);
    }
    TAfpCacheRecordIndex index;
    index.push_back(item(0, 10));
    // After a record of 10 bytes only offset 10 is accepted: 9 would overlap it and 11 would leave
    // a gap.
    EXPECT_THROW(index.push_back(item(9, 10)), std::logic_error);
    EXPECT_THROW(index.push_back(item(11, 10)), std::logic_error);
    // Succeeds after the two refusals, so a refused item must leave the expected next offset
    // unchanged.
    index.push_back(item(10, 4));
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1].offset, 10);
    EXPECT_EQ(index[1].len, 4);
}

// googletest builds a new fixture object for each test, so each one starts with a folder of its
// own and no files left over from another.
class AfpCacheBinTest : public ::testing::Test {
protected:
    TempFolder folder;
};

TEST_F(AfpCacheBinTest, EmptyFolderAndEmptyFile) {
    std::vector<Received> got;
    TAfpCacheBin empty;
    empty.Init(folder.path(), Collect(got));
    EXPECT_EQ(empty.DataCount(), 0);
    EXPECT_EQ(empty.FileCount(), 0);

    // A file without bytes is not an error, although a file with a wrong first byte is: it counts
    // as a file and adds no records.
    WriteFile(folder.File("afp0.afpbin"), {});
    TAfpCacheBin one;
    // The folder may be given with a slash at its end, too.
    one.Init(folder.path() + "/", Collect(got));
    EXPECT_EQ(one.FileCount(), 1);
    EXPECT_EQ(one.DataCount(), 0);
    EXPECT_TRUE(got.empty());
    std::string guid;
    EXPECT_FALSE(one.Get(0, guid));
}

TEST_F(AfpCacheBinTest, ReadsFilesInNameOrderAndNumbersAllRecords) {
    // File names: matching ones in byte order, letter case ignored in the pattern.
    std::vector<uint8_t> b;
    Append(b, RecordBytes(RandomAfp(100, 10), GuidFor(10)));
    Append(b, RecordBytes(RandomAfp(100, 11), GuidFor(11), '4'));  // counted, not delivered
    Append(b, RecordBytes(RandomAfp(120, 12), GuidFor(12)));
    WriteFile(folder.File("afpB.afpbin"), b);
    WriteFile(folder.File("AFPa.AFPBIN"), RecordBytes(RandomAfp(90, 13), GuidFor(13)));
    WriteFile(folder.File("afp1.afpbin"), RecordBytes(RandomAfp(80, 14), GuidFor(14)));
    // This file and the next must be left out: the pattern has to match the whole name, not just a
    // part of it.
    WriteFile(folder.File("xafp2.afpbin"), RecordBytes(RandomAfp(80, 15), GuidFor(15)));
    WriteFile(folder.File("afp3.afpbin.part"), RecordBytes(RandomAfp(80, 16), GuidFor(16)));

    std::vector<Received> got;
    TAfpCacheBin cache;
    cache.Init(folder.path(), Collect(got));
    ASSERT_EQ(cache.FileCount(), 3);
    // Byte order puts capital letters before small ones, so AFPa comes first, and the digit in
    // afp1 sorts before the B in afpB.
    EXPECT_EQ(cache.FileName(0), folder.path() + "/AFPa.AFPBIN");
    EXPECT_EQ(cache.FileName(1), folder.path() + "/afp1.afpbin");
    EXPECT_EQ(cache.FileName(2), folder.path() + "/afpB.afpbin");
    EXPECT_EQ(cache.DataCount(), 5);

    ASSERT_EQ(got.size(), 4u);
    const struct {
        int32_t file, ds;
        int64_t glob;
        int guid;
    } expected[] = {{0, 0, 0, 13}, {1, 0, 1, 14}, {2, 0, 2, 10}, {2, 2, 4, 12}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].fileindex, expected[i].file) << i;
        EXPECT_EQ(got[i].dsindex, expected[i].ds) << i;
        EXPECT_EQ(got[i].dsglobindex, expected[i].glob) << i;
        EXPECT_EQ(got[i].fguid, GuidFor(expected[i].guid)) << i;
    }
    EXPECT_EQ(got[3].afp.p1, RandomAfp(120, 12).p1);

    // Single records read again by their global number.
    std::string guid;
    RAFP afp;
    EXPECT_TRUE(cache.Get(4, guid, afp));
    EXPECT_EQ(guid, GuidFor(12));
    EXPECT_EQ(afp.p2, RandomAfp(120, 12).p2);
    EXPECT_FALSE(cache.Get(3, guid, afp));  // revision 4: decoded, but not accepted
    // Get returns false here but has already filled in the identifier, so a caller cannot take a
    // changed `guid` as a sign of success.
    EXPECT_EQ(guid, GuidFor(11));
    // A number outside 0 to 4 must leave the output alone, unlike a record that is read but not
    // accepted.
    guid = "untouched";
    EXPECT_FALSE(cache.Get(5, guid));
    EXPECT_FALSE(cache.Get(-1, guid));
    EXPECT_EQ(guid, "untouched");

    TAfpCacheFileIndexItem item;
    ASSERT_TRUE(cache.FileIndexItem(2, 1, item));
    // The second record starts where the first ends. The identifier field is always 30 bytes wide,
    // so the identifier has no influence on these sizes.
    EXPECT_EQ(item.offset, static_cast<int64_t>(RecordBytes(RandomAfp(100, 10), "").size()));
    EXPECT_EQ(item.len, static_cast<int32_t>(RecordBytes(RandomAfp(100, 11), "").size()));
}

TEST_F(AfpCacheBinTest, AssemblesRecordsAcrossTheChunkBorder) {
    const RAFP afp = RandomAfp(3000, 20);
    const RAFP after = RandomAfp(500, 21);
    // The border falls at the record's start, inside its 3-byte header, and inside its body.
    for (std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
        std::vector<uint8_t> bytes;
        // The filler ends `before` bytes ahead of the border: with 0 the record opens the second
        // chunk, with 1 or 2 its header is split, with 3 only the header lies in the first chunk,
        // and with 1000 the body is cut.
        AppendFiller(bytes, afpcache::kChunkSize - before);
        const int64_t at = static_cast<int64_t>(bytes.size());
        Append(bytes, RecordBytes(afp, GuidFor(1)));
        Append(bytes, RecordBytes(after, GuidFor(2)));
        // The same name is written in every round, so the folder holds just this one file each
        // time.
        WriteFile(folder.File("afp0.afpbin"), bytes);

        std::vector<Received> got;
        TAfpCacheBin cache;
        cache.Init(folder.path(), Collect(got));
        ASSERT_EQ(got.size(), 2u) << before;
        EXPECT_EQ(got[0].fguid, GuidFor(1));
        EXPECT_EQ(got[0].afp.p1, afp.p1) << before;
        EXPECT_EQ(got[0].afp.p2, afp.p2) << before;
        EXPECT_EQ(got[1].afp.p1, after.p1) << before;
        TAfpCacheGlobIndexItem glob;
        // The fillers take numbers as well although they are not delivered, so the record's number
        // has to come from the callback and cannot be assumed to be 0.
        ASSERT_TRUE(cache.GlobalIndexItem(got[0].dsglobindex, glob));
        TAfpCacheFileIndexItem item;
        ASSERT_TRUE(cache.FileIndexItem(glob.fileindex, glob.dsindex, item));
        EXPECT_EQ(item.offset, at);
        std::string guid;
        RAFP again;
        EXPECT_TRUE(cache.Get(static_cast<int32_t>(got[0].dsglobindex), guid, again));
        EXPECT_EQ(again.p1, afp.p1);
    }
}

TEST_F(AfpCacheBinTest, AFileNotStartingWithTheMarkerFailsInit) {
    // The valid marker in second place must not help: scanning does not skip ahead to look for a
    // start.
    WriteFile(folder.File("afp1.afpbin"), {0x00, 0xF0});
    WriteFile(folder.File("afp2.afpbin"), RecordBytes(RandomAfp(100, 30), GuidFor(30)));
    std::vector<Received> got;
    TAfpCacheBin cache;
    try {
        cache.Init(folder.path(), Collect(got));
        FAIL() << "no error";
    } catch (const TAfpCacheFileError& e) {
        // The text after the path tells the failures apart: "afpds_start" means that no record
        // began where one had to, while the record error means that one began and could not be
        // read.
        EXPECT_EQ(std::string(e.what()), "AfpCache DoConvert(): Fehler beim Konvertieren des AFP Cache: " +
                                             folder.File("afp1.afpbin") + " afpds_start");
    }
    EXPECT_TRUE(got.empty());  // the files after it are not read
}

TEST_F(AfpCacheBinTest, ScanErrorsAfterGoodRecords) {
    const std::vector<uint8_t> good = RecordBytes(RandomAfp(100, 31), GuidFor(31));
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
        std::string message;
    };
    std::vector<uint8_t> badEnd = good;
    // Start marker and length stay correct, so the record is found in full and only its last byte
    // is wrong.
    badEnd.back() = 0x00;
    const Case cases[] = {
        {"garbage between records", {0x12}, "afpds_start"},
        {"record with a wrong end marker", badEnd, kRecordError},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        Append(bytes, c.tail);
        WriteFile(folder.File("afp1.afpbin"), bytes);
        std::vector<Received> got;
        TAfpCacheBin cache;
        try {
            cache.Init(folder.path(), Collect(got));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const TAfpCacheFileError& e) {
            EXPECT_EQ(std::string(e.what()), "AfpCache DoConvert(): Fehler beim Konvertieren des AFP Cache: " +
                                                 folder.File("afp1.afpbin") + " " + c.message)
                << c.what;
        }
        // Records are delivered while the file is scanned, so the good one has already reached the
        // callback when Init throws.
        EXPECT_EQ(got.size(), 1u) << c.what;
    }
}

TEST_F(AfpCacheBinTest, GlobalNumbersRunThroughTheFilesInOrder) {
    // Files of 3, 0, 70 and 1 records: every number leads to its file, its position there and
    // its bytes.
    struct Place {
        int32_t file, ds;
        int64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Place> places;
    const int counts[] = {3, 0, 70, 1};
    // Runs on across the files, so each record gets its own seed and identifier. The fingerprint
    // length 61 + seed % 50 makes the record sizes vary, so that a wrong offset shows.
    int seed = 100;
    for (int f = 0; f < 4; ++f) {
        std::vector<uint8_t> bytes;
        for (int r = 0; r < counts[f]; ++r, ++seed) {
            const std::vector<uint8_t> record = RecordBytes(RandomAfp(61 + seed % 50, seed), GuidFor(seed));
            places.push_back({f, r, static_cast<int64_t>(bytes.size()), record});
            Append(bytes, record);
        }
        WriteFile(folder.File("afp" + std::to_string(f) + ".afpbin"), bytes);
    }
    TAfpCacheBin cache;
    // Without a callback Init still builds the whole index.
    cache.Init(folder.path(), nullptr);
    ASSERT_EQ(cache.DataCount(), static_cast<int64_t>(places.size()));
    for (std::size_t g = 0; g < places.size(); ++g) {
        TAfpCacheGlobIndexItem glob;
        ASSERT_TRUE(cache.GlobalIndexItem(static_cast<int64_t>(g), glob)) << g;
        // The empty file keeps its file index but takes no global number: numbers 0 to 2 lie in
        // file 0, 3 to 72 in file 2, and 73 in file 3.
        EXPECT_EQ(glob.fileindex, places[g].file) << g;
        EXPECT_EQ(glob.dsindex, places[g].ds) << g;
        TAfpCacheFileIndexItem item;
        ASSERT_TRUE(cache.FileIndexItem(glob.fileindex, glob.dsindex, item)) << g;
        EXPECT_EQ(item.offset, places[g].offset) << g;
        EXPECT_EQ(item.len, static_cast<int32_t>(places[g].bytes.size())) << g;
    }
    TAfpCacheGlobIndexItem glob;
    // There are 74 records, so 74 is the first number past the end.
    EXPECT_FALSE(cache.GlobalIndexItem(static_cast<int64_t>(places.size()), glob));
    EXPECT_FALSE(cache.GlobalIndexItem(-1, glob));
    TAfpCacheFileIndexItem item;
    // File 1 is the empty one, so even position 0 does not exist there; in file 2 the last valid
    // position is 69.
    EXPECT_FALSE(cache.FileIndexItem(1, 0, item));
    EXPECT_FALSE(cache.FileIndexItem(2, 70, item));
}

TEST_F(AfpCacheBinTest, ARecordWithAWrongEndKeepsItsNumberAfterTheFailure) {
    std::vector<uint8_t> bytes = RecordBytes(RandomAfp(100, 40), GuidFor(40));
    std::vector<uint8_t> bad = RecordBytes(RandomAfp(100, 41), GuidFor(41));
    bad.back() = 0x00;
    Append(bytes, bad);
    WriteFile(folder.File("afp1.afpbin"), bytes);
    TAfpCacheBin cache;
    EXPECT_THROW(cache.Init(folder.path(), nullptr), Exception);
    // Only the good record is counted, although the index below also knows the one that failed.
    // DataCount is therefore no upper limit for the numbers in the index after a failed Init.
    EXPECT_EQ(cache.DataCount(), 1);
    // The index lists it: reading it again raises the record's error.
    TAfpCacheGlobIndexItem glob;
    ASSERT_TRUE(cache.GlobalIndexItem(1, glob));
    EXPECT_EQ(glob.dsindex, 1);
    std::string guid;
    try {
        cache.Get(1, guid);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // Get raises the plain record error, without the prefix and path that Init adds.
        EXPECT_EQ(std::string(e.what()), kRecordError);
    }
    // Neither the failed Init nor the failed Get stops the records before the damage from being
    // read.
    EXPECT_TRUE(cache.Get(0, guid));
    EXPECT_EQ(guid, GuidFor(40));
}

TEST_F(AfpCacheBinTest, AFileEndingInsideARecordFailsInitAndNamesTheFile) {
    const std::vector<uint8_t> first = RecordBytes(RandomAfp(100, 32), GuidFor(32));
    const std::vector<uint8_t> next = RecordBytes(RandomAfp(100, 33), GuidFor(33));
    std::vector<uint8_t> cut = first;  // the file stops inside the second record
    // 40 bytes reach just into the size of the first block, so the header is complete but its
    // length points past the end of the file.
    cut.insert(cut.end(), next.begin(), next.begin() + 40);
    std::vector<uint8_t> longer = first;  // a length damaged in place swallows the file's end
    Append(longer, next);
    // The two length bytes of the second record: 0xFFFF announces 65535 more bytes, far more than
    // the file has left.
    longer[first.size() + 1] = 0xFF;
    longer[first.size() + 2] = 0xFF;
    std::vector<uint8_t> headerOnly = first;  // not even the length is there
    headerOnly.push_back(0xF0);
    for (const auto& [what, bytes] : {std::pair{"cut short", cut}, std::pair{"length too large", longer},
                                      std::pair{"two bytes of a record", headerOnly}}) {
        // With 7 bytes a chunk is much shorter than a record, so the end of the file is met while
        // a record is being put together from many pieces. The result must be the same as with the
        // normal size.
        for (const std::size_t chunk : {std::size_t{7}, afpcache::kChunkSize}) {
            WriteFile(folder.File("afp1.afpbin"), bytes);
            std::vector<Received> got;
            TAfpCacheBin cache;
            // Has to be set before Init, which does the reading.
            cache.SetChunkSize(chunk);
            try {
                cache.Init(folder.path(), Collect(got));
                ADD_FAILURE() << what << ": no error";
            } catch (const TAfpCacheFileError& e) {
                EXPECT_EQ(std::string(e.what()), "AfpCache DoConvert(): Fehler beim Konvertieren des AFP Cache: " +
                                                     folder.File("afp1.afpbin") + " " + kRecordError)
                    << what;
                EXPECT_EQ(e.Path(), folder.File("afp1.afpbin"));
            }
            EXPECT_EQ(got.size(), 1u) << what << ", chunk " << chunk;  // the record before it still counts
        }
    }
}

TEST_F(AfpCacheBinTest, AFileThatCannotBeOpenedFailsInit) {
    // A link to a target that does not exist is listed in the folder under a matching name, but
    // opening it fails with error 2 (ENOENT). Unlike removed read permission, this also works when
    // the tests run as root.
    ASSERT_EQ(::symlink((folder.path() + "/missing").c_str(), folder.File("afp0.afpbin").c_str()), 0);
    TAfpCacheBin cache;
    try {
        cache.Init(folder.path(), nullptr);
        FAIL() << "no error";
    } catch (const TAfpCacheFileError& e) {
        // The message names the file without its folder and ends with the error number; the full
        // path is available from Path().
        EXPECT_STREQ(e.what(), "Fehler beim öffnen der AFP Cache Datei afp0.afpbin : 2");
        EXPECT_EQ(e.Path(), folder.File("afp0.afpbin"));
    }
}

TEST_F(AfpCacheBinTest, AbortStopsAfterTheCurrentChunk) {
    WriteFile(folder.File("afp1.afpbin"), [] {
        std::vector<uint8_t> b;
        for (int i = 0; i < 3; ++i) Append(b, RecordBytes(RandomAfp(100, 40 + i), GuidFor(i)));
        return b;
    }());
    WriteFile(folder.File("afp2.afpbin"), RecordBytes(RandomAfp(100, 50), GuidFor(50)));
    TAfpCacheBin cache;
    int calls = 0;
    cache.Init(folder.path(), [&](int32_t, int32_t, int64_t, const std::string&, const RAFP&) {
        ++calls;
        // Called from inside the callback, while Init is still running. It only asks for a stop:
        // Init returns without an exception after the chunk, and the callback gets the other two
        // records first.
        cache.Abort();
    });
    EXPECT_EQ(calls, 3);  // the rest of the chunk, not the next file
    EXPECT_EQ(cache.DataCount(), 3);
}

}  // namespace
}  // namespace melvane
