#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "match/afpcomp_unit.h"
#include "match_fixtures.h"
#include "platform/exception.h"
#include "scan_oracle.h"

namespace melvane {
namespace {

using namespace testing_match;

// Options that spread even small tables over several workers in small chunks, so that the
// merge of out-of-order chunks is exercised.
TAFPScanOptions ManyWorkers() {
    TAFPScanOptions o;
    o.threads = 4;
    o.chunkRows = 7;
    o.minRowsPerThread = 1;
    return o;
}

TAFPScanOptions OneWorker() {
    TAFPScanOptions o;
    o.threads = 1;
    return o;
}

void ExpectSameOutcome(const TAFPScanResult& fast, const OracleOutcome& slow, const std::string& what) {
    EXPECT_EQ(fast.rref, slow.rref) << what;
    EXPECT_EQ(fast.match, slow.match) << what;
    EXPECT_EQ(fast.ref, slow.ref) << what;
    EXPECT_EQ(fast.lastRow, slow.lastRow) << what;
    EXPECT_EQ(fast.stopped, slow.stopped) << what;
    EXPECT_EQ(fast.trace, slow.trace) << what;
}

// A variant of `base`: each value replaced by a random one with probability `noise`, the end
// cut to `keep` of the length.
RAFP Variant(const RAFP& base, double noise, double keep, std::mt19937& rng, char16_t typ = afpTypAudio) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> value(0, 127);
    const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(base.p1.size()) * keep));
    std::vector<uint8_t> p1(base.p1.begin(), base.p1.begin() + static_cast<long>(n));
    std::vector<uint8_t> p2(base.p2.begin(), base.p2.begin() + static_cast<long>(n));
    for (auto* seq : {&p1, &p2})
        for (auto& v : *seq)
            if (u(rng) < noise) v = static_cast<uint8_t>(value(rng));
    return MakeAfp(std::move(p1), std::move(p2), typ);
}

struct GeneratedTable {
    std::vector<RAFP> rows;
    std::vector<char> revisions;
    std::vector<RAFP> queries;
};

GeneratedTable Generate(uint32_t seed, int rowCount, int queryCount) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<RAFP> bases;
    for (int b = 0; b < 10; ++b) bases.push_back(RandomAfp(200 + rng() % 700, seed * 100 + static_cast<uint32_t>(b)));
    const auto anyBase = [&]() -> const RAFP& { return bases[rng() % bases.size()]; };

    GeneratedTable t;
    for (int i = 0; i < rowCount; ++i) {
        const double kind = u(rng);
        char rev = '6';
        RAFP row;
        if (kind < 0.65) {
            row = Variant(anyBase(), u(rng) * 0.3, 0.86 + u(rng) * 0.14, rng);
        } else if (kind < 0.75) {
            row = RandomAfp(150 + rng() % 800, seed * 1000 + static_cast<uint32_t>(i));
        } else if (kind < 0.80) {
            row = MakeAfp(std::vector<uint8_t>(300, 60), std::vector<uint8_t>(300, 61));  // flat
        } else if (kind < 0.84) {
            row = Variant(anyBase(), 0.0, 0.0, rng);
            row = MakeAfp(std::vector<uint8_t>(row.p1.begin(), row.p1.begin() + 1),
                          std::vector<uint8_t>(row.p2.begin(), row.p2.begin() + 1));  // too short
        } else if (kind < 0.87) {
            row = Variant(anyBase(), u(rng) * 0.1, 1.0, rng);
            rev = '4';
        } else if (kind < 0.92) {
            row = Variant(anyBase(), u(rng) * 0.1, 0.9 + u(rng) * 0.1, rng, afpTypImage);
        } else {
            row = Variant(anyBase(), u(rng) * 0.08, 0.92 + u(rng) * 0.08, rng);  // close match
        }
        t.rows.push_back(row);
        t.revisions.push_back(rev);
    }
    for (int q = 0; q < queryCount; ++q) {
        const double kind = u(rng);
        if (kind < 0.7) t.queries.push_back(Variant(anyBase(), u(rng) * 0.1, 0.9 + u(rng) * 0.1, rng));
        else if (kind < 0.8) t.queries.push_back(Variant(anyBase(), u(rng) * 0.05, 1.0, rng, afpTypImage));
        else t.queries.push_back(RandomAfp(300 + rng() % 300, seed * 7 + static_cast<uint32_t>(q)));
    }
    return t;
}

void WriteCache(const GeneratedTable& t, const TempFolder& folder) {
    // Two files, so that global numbers continue across files.
    std::vector<uint8_t> first, second;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        Append(i < t.rows.size() / 3 ? first : second, RecordBytes(t.rows[i], GuidFor(static_cast<int>(i)), t.revisions[i]));
    WriteFile(folder.File("afp_0001.afpbin"), first);
    WriteFile(folder.File("afp_0002.afpbin"), second);
}

TEST(AfpScan, MatchesTheRowByRowSearchOnRandomTables) {
    for (uint32_t seed : {1u, 2u}) {
        const GeneratedTable t = Generate(seed, 1500, 10);
        TempFolder folder;
        WriteCache(t, folder);
        for (bool fullMemory : {false, true}) {
            TAFPComp comp;
            comp.loadfromafpcache(folder.path(), fullMemory);
            int stopped = 0, matched = 0;
            for (std::size_t q = 0; q < t.queries.size(); ++q) {
                const std::string what = "seed " + std::to_string(seed) + " query " + std::to_string(q) +
                                         (fullMemory ? " full" : " on demand");
                TAFPScanResult many, one;
                comp.ScanIdentify(t.queries[q], many, ManyWorkers());
                comp.ScanIdentify(t.queries[q], one, OneWorker());
                const OracleOutcome slow = OracleScan(comp, t.queries[q]);
                ExpectSameOutcome(many, slow, what + " (4 workers)");
                ExpectSameOutcome(one, slow, what + " (1 worker)");
                EXPECT_GT(many.quickPassed, 0) << what;
                stopped += slow.stopped;
                matched += slow.match > 0;
            }
            // The tables are meant to give both early ends and full runs.
            EXPECT_GT(stopped, 0);
            EXPECT_LT(stopped, static_cast<int>(t.queries.size()));
            EXPECT_GT(matched, stopped);
        }
    }
}

TEST(AfpScan, BothFillsBuildTheSameRows) {
    // The on-demand fill builds quick versions from the packed values in place, the full
    // fill from decoded fingerprints: every row must come out the same.
    const GeneratedTable t = Generate(5, 700, 0);
    TempFolder folder;
    WriteCache(t, folder);
    TAFPComp onDemand, full;
    onDemand.loadfromafpcache(folder.path(), false);
    full.loadfromafpcache(folder.path(), true);
    ASSERT_EQ(onDemand.datacount(), full.datacount());
    int loaded = 0;
    for (int32_t r = 0; r < full.datacount(); ++r) {
        RAFP a, b;
        ASSERT_EQ(onDemand.getquick(r, a), full.getquick(r, b)) << r;
        EXPECT_EQ(a.p1, b.p1) << r;
        EXPECT_EQ(a.p2, b.p2) << r;
        EXPECT_EQ(a.typ, b.typ) << r;
        loaded += a.loaded;
        full.getafp(r, b);
        onDemand.getafp(r, a);
        EXPECT_EQ(a.typ, b.typ) << r;
        EXPECT_FALSE(a.loaded) << r;
        // Plausibility as the quick test sees it: compare each row with itself.
        if (a.loaded) {
            std::string i1, i2;
            int32_t o1, p1, o2, p2;
            EXPECT_EQ(onDemand.afpcomp(r, r, true, false, 0, 0, i1, i2, o1, p1),
                      full.afpcomp(r, r, true, false, 0, 0, i1, i2, o2, p2)) << r;
        }
    }
    EXPECT_GT(loaded, 400);
    EXPECT_LT(loaded, 700);
}

TEST(AfpScan, MatchesTheRowByRowSearchWithoutReferences) {
    // A table filled directly has no references: a match never ends the search, the best
    // percentage is still reported.
    const GeneratedTable t = Generate(3, 800, 8);
    TAFPComp comp;
    for (const RAFP& row : t.rows) comp.afpload(-1, row);
    comp.FinishLoad();
    int matched = 0;
    for (std::size_t q = 0; q < t.queries.size(); ++q) {
        TAFPScanResult fast;
        comp.ScanIdentify(t.queries[q], fast, ManyWorkers());
        const OracleOutcome slow = OracleScan(comp, t.queries[q]);
        ExpectSameOutcome(fast, slow, "query " + std::to_string(q));
        EXPECT_FALSE(fast.stopped);
        matched += fast.match > 0;
    }
    EXPECT_GT(matched, 0);
}

TEST(AfpScan, TraceTexts) {
    TempFolder folder;
    std::vector<uint8_t> bytes;
    std::vector<RAFP> rows;
    for (int i = 0; i < 4; ++i) {
        rows.push_back(RandomAfp(200, 300 + static_cast<uint32_t>(i)));
        Append(bytes, RecordBytes(rows.back(), GuidFor(i)));
    }
    WriteFile(folder.File("afp1.afpbin"), bytes);

    TAFPComp empty;
    TAFPScanResult r;
    empty.ScanIdentify(rows[0], r);
    EXPECT_EQ(r.rref, 0);
    EXPECT_EQ(r.trace, "Dateiidentifikation rref=0 (Lck)");
    EXPECT_EQ(r.lastRow, -1);
    EXPECT_EQ(r.match, 0);
    EXPECT_EQ(empty.datacount(), 0);

    TAFPComp comp;
    comp.loadfromafpcache(folder.path(), false);
    comp.ScanIdentify(rows[2], r);
    EXPECT_EQ(r.rref, 4);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.lastRow, 2);
    EXPECT_EQ(r.match, 100);
    EXPECT_EQ(r.ref, GuidFor(2));
    EXPECT_EQ(r.trace, "Dateiidentifikation rref=4(Lck) r=2 (Lck) (F) GUID:" + GuidFor(2) +
                           " P1/2:200/200 AFPnow/ref: 1/1");
    EXPECT_EQ(comp.datacount(), 4);  // the scan's row was given back
    EXPECT_EQ(comp.afpLocked(2), 0);
    RAFP afp;
    EXPECT_FALSE(comp.getafp(2, afp));  // unpinned rows are dropped again

    // Quick test passes everywhere (random values average alike), full fails: the search
    // runs to the end.
    comp.ScanIdentify(RandomAfp(200, 999), r);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.lastRow, 3);
    EXPECT_EQ(r.match, 0);
    EXPECT_EQ(r.trace, "Dateiidentifikation rref=4(Lck) r=3 (Lck) (F) GUID: P1/2:200/200 AFPnow/ref: 1/1");
}

TEST(AfpScan, ErrorsAreRaisedOnlyForRowsTheSearchReaches) {
    TempFolder folder;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> offsets;
    const RAFP target = RandomAfp(300, 400);
    for (int i = 0; i < 6; ++i) {
        offsets.push_back(static_cast<int64_t>(bytes.size()));
        // Rows 1 and 5 are near copies (pass the quick test), row 3 is the exact copy.
        RAFP row = (i == 1 || i == 3 || i == 5) ? target : RandomAfp(300, 401 + static_cast<uint32_t>(i));
        Append(bytes, RecordBytes(row, GuidFor(i)));
    }
    WriteFile(folder.File("afp1.afpbin"), bytes);
    const auto damage = [&](int row) {
        // Overwrite the start marker of a record in the file the reader keeps open.
        std::fstream f(folder.File("afp1.afpbin"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offsets[static_cast<std::size_t>(row)]);
        f.put(static_cast<char>(0x00));
    };

    TAFPComp comp;
    comp.loadfromafpcache(folder.path(), false);
    damage(5);  // after the sure match in row 1: never read
    TAFPScanResult r;
    EXPECT_NO_THROW(comp.ScanIdentify(target, r, ManyWorkers()));
    EXPECT_EQ(r.lastRow, 1);
    EXPECT_TRUE(r.stopped);

    damage(1);
    try {
        comp.ScanIdentify(target, r, ManyWorkers());
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Fehler beim Konvertieren des AFP Datensatzes:  afpds_start/stop");
    }
    EXPECT_EQ(r.trace, "Dateiidentifikation rref=6(Lck) r=1 (Lck) (F) GUID: P1/2:300/300 AFPnow/ref: 1/1");
    EXPECT_EQ(comp.datacount(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(comp.afpLocked(i), 0) << i;
}

// A fingerprint whose quick values are `plan` exactly: each group of 22 values holds its planned
// value; `extra` values (below 22) follow the last group.
std::vector<uint8_t> FromQuickPlan(const std::vector<uint8_t>& plan, std::size_t extra) {
    std::vector<uint8_t> values;
    for (uint8_t v : plan) values.insert(values.end(), 22, v);
    values.insert(values.end(), extra, 37);
    return values;
}

TEST(AfpScan, QuickTestCountsThePositionsARowDoesNotStore) {
    // The last quick values of a row have no complete group, are 0 and are not stored; the quick
    // test counts them from the new fingerprint alone. Quick values between 0 and 60 and rows
    // differing from the query at some positions put many rows near the threshold, and lengths
    // of every remainder make the unstored positions differ from row to row.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> value(0, 60);
    const auto plan = [&](std::size_t n) {
        std::vector<uint8_t> p(n);
        for (auto& v : p) v = static_cast<uint8_t>(value(rng));
        return p;
    };
    for (std::size_t groups : {9u, 30u, 61u}) {
        const std::vector<uint8_t> base1 = plan(groups), base2 = plan(groups);
        TAFPComp comp;
        comp.afploadsetup(0);
        int rows = 0;
        for (std::size_t cut = 0; cut < groups / 6 + 2; ++cut) {
            for (std::size_t extra = 0; extra < 22; extra += 3) {
                std::vector<uint8_t> r1(base1.begin(), base1.end() - static_cast<std::ptrdiff_t>(cut));
                std::vector<uint8_t> r2(base2.begin(), base2.end() - static_cast<std::ptrdiff_t>(cut));
                for (auto* r : {&r1, &r2})
                    for (auto& v : *r)
                        if (rng() % 9 == 0) v = static_cast<uint8_t>(value(rng));
                comp.afpload(-1, MakeAfp(FromQuickPlan(r1, extra), FromQuickPlan(r2, extra)));
                ++rows;
            }
        }
        comp.FinishLoad();
        for (std::size_t extra : {0u, 5u, 13u, 21u}) {
            const RAFP query = MakeAfp(FromQuickPlan(base1, extra), FromQuickPlan(base2, extra));
            const int32_t q = comp.afpload(-1, query);
            int expected = 0;
            for (int n = 0; n < rows; ++n) {
                std::string i1, i2;
                int32_t ofs = 0, proz = 0;
                if (comp.afpcomp(q, n, true, false, kAfpMinProzAudio, kAfpMinProzImage, i1, i2, ofs, proz)) ++expected;
            }
            TAFPScanResult r;
            comp.ScanIdentify(query, r, ManyWorkers());
            EXPECT_EQ(r.quickPassed, expected) << groups << " " << extra;
            // Both outcomes occur, so the count decides.
            EXPECT_GT(expected, rows / 10) << groups << " " << extra;
            EXPECT_LT(expected, rows - rows / 10) << groups << " " << extra;
        }
    }
}

TEST(AfpScan, ShortQueryGivesNoRowTheQuickComparison) {
    // A p1 too short for one quick value leaves no length the filter accepts: no row is
    // quick-compared, although the query is plausible and every row has its typ.
    TAFPComp comp;
    comp.afploadsetup(0);
    for (uint32_t seed = 1; seed <= 20; ++seed) comp.afpload(-1, RandomAfp(300, seed));
    comp.FinishLoad();
    const RAFP query = MakeAfp(RandomValues(30, 91), RandomValues(300, 92));
    ASSERT_TRUE(AfpPlausible(query.p1, query.p2));
    for (const TAFPScanOptions& options : {OneWorker(), ManyWorkers()}) {
        TAFPScanResult r;
        comp.ScanIdentify(query, r, options);
        EXPECT_EQ(r.rowsChecked, 20);
        EXPECT_EQ(r.quickCompared, 0);
        EXPECT_EQ(r.quickPassed, 0);
        EXPECT_EQ(r.match, 0);
    }
}

TEST(AfpScan, ConcurrentScansGiveTheirRowsBack) {
    const GeneratedTable t = Generate(4, 600, 8);
    TempFolder folder;
    WriteCache(t, folder);
    TAFPComp comp;
    comp.loadfromafpcache(folder.path(), false);
    std::vector<TAFPScanResult> expected(t.queries.size());
    for (std::size_t q = 0; q < t.queries.size(); ++q) comp.ScanIdentify(t.queries[q], expected[q], OneWorker());

    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t q = static_cast<std::size_t>(th); q < t.queries.size(); q += 2) {
                    TAFPScanResult r;
                    comp.ScanIdentify(t.queries[q], r, ManyWorkers());
                    if (r.match != expected[q].match || r.ref != expected[q].ref ||
                        r.lastRow != expected[q].lastRow || r.rref < 600)
                        ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(comp.datacount(), 600);
    EXPECT_EQ(comp.datacountloaded(), 600);
}

}  // namespace
}  // namespace melvane
