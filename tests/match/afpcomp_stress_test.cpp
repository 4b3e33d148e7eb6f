// One thread fills the table from a cache folder while four threads append rows and scan.
// Run under ThreadSanitizer (MELVANE_TSAN) to check the locking; in every build it checks that
// loaded rows are neither lost nor changed by the concurrent scans.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "match/afpcomp_unit.h"
#include "match_fixtures.h"

namespace melvane {
namespace {

using namespace testing_match;

RAFP Row(int i) { return RandomAfp(120 + static_cast<std::size_t>(i % 7) * 40, 5000 + static_cast<uint32_t>(i)); }

void WriteRows(const std::string& path, int from, int to) {
    std::vector<uint8_t> bytes;
    for (int i = from; i < to; ++i) Append(bytes, RecordBytes(Row(i), GuidFor(i)));
    WriteFile(path, bytes);
}

TEST(AfpCompStress, FillWhileScansAppendAndCompare) {
    constexpr int kFirst = 1500, kAll = 3000;
    TempFolder small, large;
    WriteRows(small.File("afp1.afpbin"), 0, kFirst);
    WriteRows(large.File("afp1.afpbin"), 0, kFirst);
    WriteRows(large.File("afp2.afpbin"), kFirst, kAll);

    TAFPComp comp;
    comp.loadfromafpcache(small.path(), false);
    // Queries: copies of loaded rows (sure matches that end the scan) and unknown pieces.
    std::vector<RAFP> queries;
    for (int i = 0; i < 6; ++i) queries.push_back(Row(i * 211 + 17));
    for (int i = 0; i < 4; ++i) queries.push_back(RandomAfp(300, 9000 + static_cast<uint32_t>(i)));
    std::vector<TAFPScanResult> expected(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) comp.ScanIdentify(queries[q], expected[q]);

    std::atomic<bool> loading{true};
    std::atomic<int> wrong{0}, scans{0};
    std::thread loader([&] {
        comp.loadfromafpcache(large.path(), false);
        loading.store(false);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            TAFPScanOptions options;
            options.threads = 2;
            options.chunkRows = 64;
            options.minRowsPerThread = 1;
            std::size_t q = static_cast<std::size_t>(w);
            for (int round = 0; round < 3 || loading.load(); ++round) {
                TAFPScanResult r;
                comp.ScanIdentify(queries[q], r, options);
                ++scans;
                // Scans that began during the fill see the first table; the later ones may
                // see the whole one, where the copies are still found at the same rows.
                if (r.rowsToScan == kFirst || r.rowsToScan == kAll) {
                    if (r.match != expected[q].match || r.ref != expected[q].ref) ++wrong;
                } else {
                    ++wrong;
                }
                // Direct use of the row operations next to the scans.
                if (w == 0) {
                    const int32_t row = comp.afpload(-1, queries[q]);
                    std::string i1, i2;
                    int32_t ofs, proz;
                    comp.afpLockRow(5);
                    comp.afpcomp(row, 5, false, false, 85, 95, i1, i2, ofs, proz);
                    comp.afpUnlockRow(5);
                    comp.afpcheck(row);
                    comp.datacount();
                }
                q = (q + 4) % queries.size();
            }
        });
    }
    loader.join();
    for (auto& t : workers) t.join();

    EXPECT_EQ(wrong.load(), 0) << "of " << scans.load() << " scans";
    EXPECT_EQ(comp.datacountloaded(), kAll);
    EXPECT_GE(comp.datacount(), kAll);  // afpload rows after the fill stay
    for (int i = 0; i < kAll; ++i) {
        RAFP quick;
        ASSERT_TRUE(comp.getquick(i, quick)) << i;
        const RAFP full = Row(i);
        ASSERT_EQ(quick.p1.values(), BuildQuickSequence(full.p1.data(), full.p1.size())) << i;
        ASSERT_EQ(comp.afpLocked(i), 0) << i;
    }
    // The rows of the second file are found after the fill.
    TAFPScanResult r;
    comp.ScanIdentify(Row(2500), r);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.ref, GuidFor(2500));
}

}  // namespace
}  // namespace melvane
