// The comparison tables by length band give the answer of one scan over all rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "service_fixture.h"
#include "webservice/fingerprint_identity.h"
#include "webservice/fingerprint_index.h"

namespace melvane {
namespace {

using servicetest::MakeFingerprint;
using servicetest::TempFolder;

RAFP Prefix(const RAFP& afp, std::size_t length) {
    RAFP cut = afp;
    cut.p1 = RAFPValArray(std::vector<uint8_t>(afp.p1.values().begin(), afp.p1.values().begin() + length));
    cut.p2 = RAFPValArray(std::vector<uint8_t>(afp.p2.values().begin(), afp.p2.values().begin() + length));
    return cut;
}

// Stored: prefixes of one long fingerprint at lengths around the 90 % rule and the band
// borders, each moved at every k-th value, so that their percentages against one upload
// differ, tie, and pass 95 % in several bands; in a shuffled order of store ids.
TEST(FingerprintIndexTest, BandsAnswerAsOneScanOverAllRows) {
    TempFolder temp;
    TSQLiteTitleStore store(temp / "titles.sqlite");
    const RAFP base = MakeFingerprint(4242, 1400);
    std::vector<RAFP> stored;
    for (std::size_t length : {860u, 899u, 900u, 905u, 950u, 1000u, 1001u, 1050u, 1100u, 1110u, 1112u, 1150u, 1300u})
        for (std::size_t every : {0u, 4u, 7u, 12u, 25u}) {
            const RAFP prefix = Prefix(base, length);
            stored.push_back(every == 0 ? prefix : servicetest::Perturbed(prefix, every, 30));
        }
    for (uint32_t seed = 0; seed < 40; ++seed) stored.push_back(MakeFingerprint(seed, 200 + seed * 37));
    std::mt19937 shuffle(99);
    std::shuffle(stored.begin(), stored.end(), shuffle);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        TAfpCacheRecord record;
        record.revision = afpRevision;
        record.afp = stored[i];
        const std::string fguid = NewFGUID();
        TStoredTag first;
        first.tguid = "t" + std::to_string(i);
        ASSERT_TRUE(store.AddFingerprint(FingerprintHash(record.afp), fguid, StoredRecordBytes(record, fguid), first).inserted);
    }
    TFingerprintIndex banded(store, true), plain(store, false);
    banded.Load();
    plain.Load();
    EXPECT_EQ(banded.Rows(), plain.Rows());

    int matched = 0;
    std::set<std::string> distinct;
    for (std::size_t length : {800u, 870u, 900u, 990u, 1000u, 1010u, 1100u, 1200u, 1250u, 1399u})
        for (std::size_t every : {0u, 5u, 9u}) {
            const RAFP prefix = Prefix(base, length);
            const RAFP upload = every == 0 ? prefix : servicetest::Perturbed(prefix, every, 25);
            int32_t bandedProz = -1, plainProz = -1;
            const std::string bandedRef = banded.FindMatch(upload, bandedProz);
            const std::string plainRef = plain.FindMatch(upload, plainProz);
            EXPECT_EQ(bandedRef, plainRef) << length << "/" << every;
            EXPECT_EQ(bandedProz, plainProz) << length << "/" << every;
            if (!plainRef.empty()) ++matched;
            distinct.insert(plainRef);
        }
    // The uploads match, and not all the same entry: the merge was put to work.
    EXPECT_GE(matched, 20);
    EXPECT_GE(distinct.size(), 5u);
}

}  // namespace
}  // namespace melvane
