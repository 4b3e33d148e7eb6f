/*
 * Checks the fingerprint table TAFPComp, and CompareFingerprints, on small sets of rows with known
 * content. Rows come from afpload, which stores a whole fingerprint, or from a cache folder, where
 * on-demand mode keeps just the shortened quick values in memory. A comparison runs on the quick
 * values (vortest) or on the full ones, at offset 0 or at shifted offsets, and yields a verdict,
 * two texts, an offset and a percentage. Tables are local to a test, so row numbers follow from
 * the order of the loads above them.
 */
#include "match/afpcomp_unit.h"
#include "match/afpcompare_unit.h"

#include <gtest/gtest.h>

#include <numeric>

#include "match_fixtures.h"
#include "platform/exception.h"

namespace melvane {
namespace {

using namespace testing_match;

// R1 belongs to the text of the longer piece and R2 to that of the shorter one, so they swap with
// the order of the rows. With equal lengths the first row gets R1.
const std::string R1 = "Übereinstimmung durch kleineren Datei bei Position";
const std::string R2 = "Übereinstimmung in größeren Datei bei Position";

struct Comparison {
    bool result = false;
    std::string info1, info2;
    int32_t ofs = -1, proz = -1;
};

// Both texts start as "stale" and both numbers as -1, so a test that expects empty texts and zeros
// also proves that afpcomp resets its outputs.
Comparison Compare(TAFPComp& comp, int32_t a, int32_t b, bool vortest, bool shift) {
    Comparison c;
    c.info1 = "stale";
    c.info2 = "stale";
    c.result = comp.afpcomp(a, b, vortest, shift, kAfpMinProzAudio, kAfpMinProzImage, c.info1,
                            c.info2, c.ofs, c.proz);
    return c;
}

// Values wrap at 128: step 1 runs from 0 to 127 and starts again, step 3 reaches 126 at index 42
// and goes on with 1.
std::vector<uint8_t> Ramp(std::size_t n, int step = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * step) % 128);
    return v;
}

TEST(QuickSequence, LengthsAndGroupMeans) {
    struct Case {
        std::size_t length, quick;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{22, 0}, Case{40, 0}, Case{41, 1}, Case{100, 3},
                         Case{1000, 48}, Case{65535, 3275}})
        EXPECT_EQ(QuickSequenceLength(c.length), c.quick) << c.length;

    const std::vector<uint8_t> ramp = Ramp(100);
    // Groups are 21 values long and start 22 apart, so indexes 21 and 43 belong to no group. The
    // first mean is 210 / 21 = 10.
    const std::vector<uint8_t> q = BuildQuickSequence(ramp.data(), ramp.size());
    // Means of 0..20, 22..42, 44..64.
    EXPECT_EQ(q, (std::vector<uint8_t>{10, 32, 54}));

    const std::vector<uint8_t> long1000 = Ramp(1000, 0);
    std::vector<uint8_t> ones(1000, 1);
    const std::vector<uint8_t> q1000 = BuildQuickSequence(ones.data(), ones.size());
    ASSERT_EQ(q1000.size(), 48u);
    // Group k starts at 22 * k. Group 44 covers 968..988 and fits in 1000 values; group 45 would
    // need 990..1010, so the last three quick values stay 0 although the length rule counts 48.
    for (std::size_t k = 0; k < 45; ++k) EXPECT_EQ(q1000[k], 1) << k;
    EXPECT_EQ(q1000[45], 0);
    EXPECT_EQ(q1000[46], 0);
    EXPECT_EQ(q1000[47], 0);

    // Rounding of the mean: a remainder of 10/21 rounds down, 11/21 up.
    std::vector<uint8_t> group(42, 0);
    group[0] = 10;   // sum 10 -> 0.476 -> 0
    group[22] = 11;  // sum 11 -> 0.524 -> 1
    EXPECT_EQ(BuildQuickSequence(group.data(), group.size()).size(), 1u);
    std::vector<uint8_t> two(64, 0);
    two[0] = 10;
    two[22] = 11;
    EXPECT_EQ(BuildQuickSequence(two.data(), two.size()), (std::vector<uint8_t>{0, 1}));
}

TEST(AfpComp, QuickRowsAreBuiltWhenARowIsStored) {
    TAFPComp comp;
    const struct {
        std::size_t length, quick;
    } cases[] = {{22, 0}, {100, 3}, {1000, 48}};
    for (const auto& c : cases) {
        // The sequences use different steps, so mixing up p1 and p2 would show in the value check.
        // A row of 22 values has no quick values but still counts as loaded.
        const int32_t r = comp.afpload(-1, MakeAfp(Ramp(c.length), Ramp(c.length, 3)));
        EXPECT_TRUE(comp.afpcheck(r));
        RAFP quick;
        ASSERT_TRUE(comp.getquick(r, quick));
        EXPECT_EQ(quick.p1.size(), c.quick);
        EXPECT_EQ(quick.p2.size(), c.quick);
        const std::vector<uint8_t> expected = BuildQuickSequence(Ramp(c.length).data(), c.length);
        EXPECT_EQ(quick.p1.values(), expected);
        EXPECT_EQ(quick.typ, afpTypAudio);
    }
}

TEST(AfpComp, SetupAndLoad) {
    TAFPComp comp;
    EXPECT_EQ(comp.datacount(), 0);
    // A setup for 0 rows reports false, one for 5 makes five empty slots. They count in datacount,
    // but afpcheck and getafp report false until afpload fills them.
    EXPECT_FALSE(comp.afploadsetup(0));
    EXPECT_TRUE(comp.afploadsetup(5));
    EXPECT_EQ(comp.datacount(), 5);
    EXPECT_EQ(comp.datacountloaded(), 0);
    EXPECT_FALSE(comp.afpcheck(4));
    RAFP afp;
    EXPECT_FALSE(comp.getafp(4, afp));
    EXPECT_EQ(afp.typ, afpTypNone);

    const RAFP first = RandomAfp(100, 1);
    EXPECT_EQ(comp.afpload(2, first), 2);
    EXPECT_EQ(comp.afpload(-1, first), 5);
    EXPECT_EQ(comp.datacount(), 6);
    // A loaded row keeps its fingerprint.
    comp.afpload(2, RandomAfp(100, 2));
    ASSERT_TRUE(comp.getafp(2, afp));
    // The second load into row 2 carried other values, so sharing with the first array shows that
    // it was ignored.
    EXPECT_TRUE(afp.p1.SharesWith(first.p1));
    EXPECT_EQ(afp.typ, afpTypAudio);
    EXPECT_FALSE(comp.getafp(6, afp));
    EXPECT_FALSE(comp.getafp(-1, afp));
}

TEST(AfpComp, IdenticalCopyMatchesFully) {
    TAFPComp comp;
    const RAFP afp = RandomAfp(500, 3);
    comp.afpload(-1, afp);
    comp.afpload(-1, MakeAfp(afp.p1.values(), afp.p2.values()));
    // 500 values are long enough to have quick values, so the pre-test and the full comparison
    // must both reach 100 % at offset 0.
    for (bool vortest : {false, true}) {
        const Comparison c = Compare(comp, 0, 1, vortest, false);
        EXPECT_TRUE(c.result);
        EXPECT_EQ(c.proz, 100);
        EXPECT_EQ(c.ofs, 0);
        EXPECT_EQ(c.info1, "100% " + R1 + " 0%");
        EXPECT_EQ(c.info2, "100% " + R2 + " 0%");
    }
}

TEST(AfpComp, DifferentKindsCompareFalseWithoutText) {
    TAFPComp comp;
    const RAFP afp = RandomAfp(500, 3);
    comp.afpload(-1, afp);
    comp.afpload(-1, MakeAfp(afp.p1.values(), afp.p2.values(), afpTypImage));
    const Comparison c = Compare(comp, 0, 1, false, false);
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.proz, 0);
    EXPECT_EQ(c.ofs, 0);
    EXPECT_EQ(c.info1, "");
    EXPECT_EQ(c.info2, "");
    EXPECT_FALSE(Compare(comp, 0, 7, false, false).result);  // not a row
}

TEST(AfpComp, ShiftingFindsTheOffsetOfTheShorterPiece) {
    const RAFP lng = RandomAfp(100, 5);
    const auto tailOf = [&](std::size_t n) {
        return MakeAfp(std::vector<uint8_t>(lng.p1.end() - static_cast<long>(n), lng.p1.end()),
                       std::vector<uint8_t>(lng.p2.end() - static_cast<long>(n), lng.p2.end()));
    };
    TAFPComp comp;
    comp.afpload(-1, lng);             // 0
    // The last index of the shorter piece must reach 70 % of the last index of the longer one. 71
    // values give 70 against 69.3 and pass; 69 values give 68 and are not compared.
    comp.afpload(-1, tailOf(69));      // 1: (100-1)*0.7 = 69.3 > 68
    comp.afpload(-1, tailOf(71));      // 2: offsets 0..29, the tail starts at 29

    Comparison c = Compare(comp, 0, 1, false, true);
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.info1, "");
    EXPECT_EQ(c.proz, 0);

    c = Compare(comp, 0, 2, false, true);
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.proz, 100);
    EXPECT_EQ(c.ofs, 29);
    EXPECT_EQ(c.info1, "100% " + R1 + " 29%");
    EXPECT_EQ(c.info2, "100% " + R2 + " 29%");

    // With the shorter piece first the offset turns negative, while the texts keep a positive
    // share of the longer piece: 29 / 100 = 29 %.
    c = Compare(comp, 2, 0, false, true);
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.ofs, -29);
    EXPECT_EQ(c.info1, "100% " + R2 + " 29%");
    EXPECT_EQ(c.info2, "100% " + R1 + " 29%");

    // Without shifting only offset 0, and 71 of 100 is below 90 %.
    EXPECT_EQ(Compare(comp, 0, 2, false, false).info1, "");
}

TEST(AfpComp, OffsetPercentageRoundsHalfToEven) {
    // Long piece of 200 values, short piece of 141 taken at offset 1 (0.5 %) and 3 (1.5 %).
    const RAFP lng = RandomAfp(200, 6);
    TAFPComp comp;
    comp.afpload(-1, lng);
    for (const auto& [offset, shown] : {std::pair{1, "0%"}, std::pair{3, "2%"}}) {
        // 141 is the shortest length still compared with 200 values, since 140 reaches 199 * 0.7 =
        // 139.3 and 139 does not. Both offsets fall on exact halves, 1 / 200 = 0.5 % and 3 / 200 =
        // 1.5 %, which go to the even neighbours 0 and 2.
        const RAFP part = MakeAfp(std::vector<uint8_t>(lng.p1.begin() + offset, lng.p1.begin() + offset + 141),
                                  std::vector<uint8_t>(lng.p2.begin() + offset, lng.p2.begin() + offset + 141));
        const int32_t r = comp.afpload(-1, part);
        const Comparison c = Compare(comp, 0, r, false, true);
        EXPECT_EQ(c.ofs, offset);
        EXPECT_EQ(c.info1, "100% " + R1 + " " + shown);
    }
}

TEST(AfpComp, PercentagesToleranceAndMinimum) {
    // p2 identical; p1 differs at k positions by 25 (outside both tolerances) or by 15 (inside
    // the audio tolerance of 20, outside the image tolerance of 10).
    const RAFP base = RandomAfp(100, 8);
    struct Case {
        char16_t typ;
        int k;
        int delta;
        int32_t proz;
        bool result;
    };
    // The total is the mean of both sequences, cut to a whole number: 30 misses in p1 give (70 +
    // 100) / 2 = 85, and 31 give 84.5, reported as 84. Audio needs 85 and image 95. For the kind X
    // a difference of 1 is already a miss, and 99.5 becomes 99, which is not enough.
    const Case cases[] = {
        {afpTypAudio, 30, 25, 85, true},   {afpTypAudio, 31, 25, 84, false},
        {afpTypAudio, 60, 15, 100, true},  {afpTypImage, 10, 25, 95, true},
        {afpTypImage, 11, 25, 94, false},  {afpTypImage, 10, 15, 95, true},
        {afpTypImage, 11, 15, 94, false},  {afpTypAudio, 0, 0, 100, true},
        {u'X', 0, 0, 100, true},           {u'X', 1, 1, 99, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> p1 = base.p1.values();
        std::vector<uint8_t> changed = p1;
        for (int i = 0; i < c.k; ++i) {
            const uint8_t v = changed[static_cast<std::size_t>(i)];
            // High values move down and low ones up, so no byte wraps around: with delta 25, 64
            // becomes 39 and 63 becomes 88.
            changed[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >= 64 ? v - c.delta : v + c.delta);
        }
        TAFPComp comp;
        comp.afpload(-1, MakeAfp(p1, base.p2.values(), c.typ));
        comp.afpload(-1, MakeAfp(changed, base.p2.values(), c.typ));
        const Comparison r = Compare(comp, 0, 1, false, false);
        EXPECT_EQ(r.proz, c.proz) << c.k << " " << c.delta;
        EXPECT_EQ(r.result, c.result) << c.k << " " << c.delta;
    }
}

TEST(AfpComp, BestOffsetsOfBothSequencesMustLieClose) {
    const RAFP lng = RandomAfp(140, 9);
    const auto part = [&](int o1, int o2) {
        return MakeAfp(std::vector<uint8_t>(lng.p1.begin() + o1, lng.p1.begin() + o1 + 120),
                       std::vector<uint8_t>(lng.p2.begin() + o2, lng.p2.begin() + o2 + 120));
    };
    TAFPComp comp;
    comp.afpload(-1, lng);
    comp.afpload(-1, part(5, 14));  // 9 apart
    comp.afpload(-1, part(5, 15));  // 10 apart
    const Comparison close = Compare(comp, 0, 1, false, true);
    EXPECT_EQ(close.proz, 100);
    EXPECT_TRUE(close.result);
    // Each sequence fits fully at its own offset, so the percentage stays at 100 and the distance
    // of 10 turns just the verdict false. The reported offset is that of p1.
    const Comparison apart = Compare(comp, 0, 2, false, true);
    EXPECT_EQ(apart.proz, 100);
    EXPECT_EQ(apart.ofs, 5);
    EXPECT_FALSE(apart.result);
}

TEST(AfpComp, ValidateNeedsASpanOfTwentyInBothSequences) {
    const auto spanning = [](int span) {
        std::vector<uint8_t> v(100, 50);
        v[10] = static_cast<uint8_t>(50 + span);
        return v;
    };
    struct Case {
        int span1, span2;
        bool valid;
    };
    TAFPComp comp;
    for (const Case c : {Case{19, 60, false}, Case{20, 19, false}, Case{20, 20, true}, Case{77, 0, false}}) {
        const int32_t r = comp.afpload(-1, MakeAfp(spanning(c.span1), spanning(c.span2)));
        EXPECT_EQ(comp.afpvalidate(r), c.valid) << c.span1 << "/" << c.span2;
        // An implausible fingerprint does not even match itself.
        const int32_t copy = comp.afpload(-1, MakeAfp(spanning(c.span1), spanning(c.span2)));
        // The full comparison also demands plausible fingerprints. The quick one reports 100 %
        // regardless, so its percentage says nothing about validity.
        EXPECT_EQ(Compare(comp, r, copy, false, false).result, c.valid);
        EXPECT_EQ(Compare(comp, r, copy, true, false).proz, 100);
    }
    // This sets the table up anew with one row. The eight rows loaded above are gone, so index 5
    // no longer exists.
    comp.afploadsetup(1);
    EXPECT_FALSE(comp.afpvalidate(0));  // empty row
    EXPECT_FALSE(comp.afpvalidate(5));  // not a row
}

TEST(AfpComp, QuickComparisonNeedsQuickValues) {
    TAFPComp comp;
    const RAFP afp = RandomAfp(40, 11);  // quick length 0
    comp.afpload(-1, afp);
    comp.afpload(-1, MakeAfp(afp.p1.values(), afp.p2.values()));
    EXPECT_TRUE(Compare(comp, 0, 1, false, false).result);
    // Without quick values the pre-test is false even for identical pieces, so pieces of up to 40
    // values can be matched only by a full comparison.
    const Comparison quick = Compare(comp, 0, 1, true, false);
    EXPECT_FALSE(quick.result);
    EXPECT_EQ(quick.info1, "");
}

TEST(AfpComp, PinsCountAndFullMemoryModeKeepsRows) {
    TAFPComp comp;
    comp.afpload(-1, RandomAfp(100, 12));
    // Each pin needs its own unpin. The count is not held at 0, so the third unpin takes it to -1,
    // and the row still stays in memory.
    comp.afpLockRow(0);
    comp.afpLockRow(0);
    EXPECT_EQ(comp.afpLocked(0), 2);
    comp.afpUnlockRow(0);
    comp.afpUnlockRow(0);
    comp.afpUnlockRow(0);
    EXPECT_EQ(comp.afpLocked(0), -1);
    RAFP afp;
    EXPECT_TRUE(comp.getafp(0, afp));
}

TEST(AfpCompare, ReportsBothComparisonsAndValidation) {
    const RAFP lng = RandomAfp(100, 13);
    const RAFP tail = MakeAfp(std::vector<uint8_t>(lng.p1.begin() + 29, lng.p1.end()),
                              std::vector<uint8_t>(lng.p2.begin() + 29, lng.p2.end()));
    // The tail is passed first, hence the negative offset below. Entry 0 is the run without
    // shifting, entry 1 the one with it.
    TAFPCompareReport r = CompareFingerprints(tail, lng);
    EXPECT_TRUE(r.validate1);
    EXPECT_TRUE(r.validate2);
    EXPECT_FALSE(r.comparisons[0].durchschieben);
    EXPECT_FALSE(r.comparisons[0].result);  // 71 of 100 without shifting
    EXPECT_EQ(r.comparisons[0].vglinfo1, "");
    EXPECT_TRUE(r.comparisons[1].durchschieben);
    EXPECT_TRUE(r.comparisons[1].result);
    EXPECT_EQ(r.comparisons[1].vglresproz, 100);
    EXPECT_EQ(r.comparisons[1].vglresofs, -29);
    EXPECT_EQ(r.comparisons[1].vglinfo1, "100% " + R2 + " 29%");
    EXPECT_EQ(r.comparisons[1].vglinfo2, "100% " + R1 + " 29%");

    r = CompareFingerprints(MakeAfp(std::vector<uint8_t>(100, 5), lng.p2.values()), lng);
    EXPECT_FALSE(r.validate1);
    EXPECT_FALSE(r.comparisons[0].result);
}

class AfpCompCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 6; ++i) Append(bytes, RecordBytes(Fingerprint(i), GuidFor(i), i == 4 ? '4' : '6'));
        WriteFile(folder.File("afp1.afpbin"), bytes);
    }
    // Row 2 has 60 values (not taken), row 3 has 61; row 4 is of revision 4.
    static RAFP Fingerprint(int i) {
        // Lengths 60 and 61 lie on either side of the limit for taking a row. The seed depends
        // only on i, so a test can build the expected row again.
        const std::size_t length = i == 2 ? 60 : i == 3 ? 61 : 200 + 10 * static_cast<std::size_t>(i);
        return RandomAfp(length, 100 + static_cast<uint32_t>(i));
    }
    TempFolder folder;
};

TEST_F(AfpCompCacheTest, OnDemandModeKeepsOnlyQuickRowsAndReloadsAfterTheLastUnpin) {
    TAFPComp comp;
    ASSERT_TRUE(comp.loadfromafpcache(folder.path(), false));
    EXPECT_FALSE(comp.FullMemoryMode());
    EXPECT_EQ(comp.datacount(), 6);
    // All six records count as loaded although rows 2 and 4 carry no data. They keep their slots,
    // so later rows stay at the index of their record.
    EXPECT_EQ(comp.datacountloaded(), 6);
    const bool expectedCheck[] = {true, true, false, true, false, true};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(comp.afpcheck(i), expectedCheck[i]) << i;
    RAFP afp;
    // False means that the full values are not held; the kind is filled in all the same.
    EXPECT_FALSE(comp.getafp(1, afp));
    EXPECT_EQ(afp.typ, afpTypAudio);
    EXPECT_TRUE(comp.afpvalidate(1) == false);  // not in memory
    std::string ref;
    EXPECT_TRUE(comp.getReference(1, ref));
    EXPECT_EQ(ref, GuidFor(1));
    ref = "kept";
    EXPECT_FALSE(comp.getReference(4, ref));
    EXPECT_EQ(ref, "kept");

    const int32_t q = comp.afpload(-1, Fingerprint(1));
    EXPECT_EQ(q, 6);
    // The quick pre-test passes although the full row is not in memory.
    EXPECT_TRUE(Compare(comp, q, 1, true, false).result);

    // The pin comes before the comparison, which reads the full row from the file, and the last
    // unpin drops it again. The later comparison takes no pin, so no unpin follows and the row it
    // read stays in memory.
    comp.afpLockRow(1);
    const Comparison full = Compare(comp, q, 1, false, false);
    EXPECT_TRUE(full.result);
    EXPECT_EQ(full.proz, 100);
    EXPECT_TRUE(comp.getafp(1, afp));
    EXPECT_EQ(afp.p1, Fingerprint(1).p1);
    EXPECT_EQ(comp.afpLocked(1), 1);
    comp.afpUnlockRow(1);
    EXPECT_FALSE(comp.getafp(1, afp));  // dropped with the last unpin
    EXPECT_EQ(comp.afpLocked(1), 0);
    EXPECT_TRUE(Compare(comp, q, 1, false, false).result);  // read again from the file
    EXPECT_TRUE(comp.getafp(1, afp));
    // Revision 4 rows stay empty; a full comparison cannot load them.
    EXPECT_FALSE(Compare(comp, q, 4, false, false).result);
}

TEST_F(AfpCompCacheTest, FullMemoryModeKeepsEveryRow) {
    TAFPComp comp;
    ASSERT_TRUE(comp.loadfromafpcache(folder.path(), true));
    RAFP afp;
    EXPECT_TRUE(comp.getafp(0, afp));
    EXPECT_FALSE(comp.getafp(2, afp));
    EXPECT_FALSE(comp.getafp(4, afp));
    comp.afpLockRow(0);
    comp.afpUnlockRow(0);
    EXPECT_TRUE(comp.getafp(0, afp));
    EXPECT_TRUE(comp.afpvalidate(0));
}

TEST_F(AfpCompCacheTest, FillGrowsInBlocksUntilTheRowExists) {
    TAFPComp comp;
    comp.loadfromafpcache(folder.path(), true);
    // Row 120000 needs 120001 rows. The table grows by whole blocks on top of the 6 rows present,
    // and three are expected because two would not reach that far. The loaded count stays that of
    // the folder load.
    comp.CacheFillCallback(0, 0, 120000, GuidFor(9), Fingerprint(0));
    EXPECT_EQ(comp.datacount(), 6 + 3 * kAfpCompBlockRows);
    EXPECT_TRUE(comp.afpcheck(120000));
    EXPECT_EQ(comp.datacountloaded(), 6);
}

TEST_F(AfpCompCacheTest, AbortedTableIgnoresTheFill) {
    TAFPComp comp;
    // With the abort set before the load, the six slots are still set up but stay empty.
    comp.Abort();
    comp.loadfromafpcache(folder.path(), false);
    EXPECT_EQ(comp.datacount(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(comp.afpcheck(i));
}

TEST_F(AfpCompCacheTest, LoadErrorsReachTheCaller) {
    // One byte is no complete record, so the load must throw even though the first cache file is
    // good.
    WriteFile(folder.File("afp2.afpbin"), {0x01});
    TAFPComp comp;
    EXPECT_THROW(comp.loadfromafpcache(folder.path(), false), Exception);
}

}  // namespace
}  // namespace melvane
