// The service as the project's own web client sees it: every operation over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "match/afpcomp_unit.h"
#include "service_fixture.h"
#include "webservice/fingerprint_identity.h"

namespace melvane {
namespace {

using servicetest::ClientAdd;
using servicetest::MakeFingerprint;
using servicetest::MakeTag;
using servicetest::Perturbed;
using servicetest::RunningService;
using servicetest::TempFolder;
namespace fs = std::filesystem;

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string FileName(const std::string& url) { return url.substr(url.rfind('/') + 1); }

std::string ReadAll(const std::string& path) {
    // Binary mode keeps every byte as it is, since the results are compared byte for byte.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a client's cache update does: list, drop unlisted files and files of another size,
// download the rest. Returns the names downloaded.
std::vector<std::string> SyncCache(const std::string& folder) {
    fs::create_directories(folder);
    TWebAPI api;
    TWebAPI_CacheFiles files;
    EXPECT_TRUE(api.getCacheInf(files));
    // Maps the file name to its URL and listed size. The loop over the folder strikes out what the
    // client already holds, so the entries left over are the downloads.
    std::map<std::string, std::pair<std::string, int64_t>> listed;
    for (int32_t i = 0; i < files.Count(); ++i)
        listed[FileName(files.Names(i))] = {files.Names(i), std::stoll(files.ValueFromIndex(i))};
    // A file with a listed name but another size is removed while its entry stays in the map, so
    // it is fetched again.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto it = listed.find(entry.path().filename().string());
        if (it != listed.end() && static_cast<int64_t>(entry.file_size()) == it->second.second)
            listed.erase(it);
        else
            fs::remove(entry.path());
    }
    std::vector<std::string> downloaded;
    for (const auto& [name, urlAndSize] : listed) {
        std::ofstream out(folder + "/" + name, std::ios::binary);
        EXPECT_TRUE(api.getCacheFile(urlAndSize.first, &out)) << urlAndSize.first;
        // Closed before the size check, as bytes still in the stream's buffer would be missing
        // from the file size.
        out.close();
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(folder + "/" + name)), urlAndSize.second) << name;
        downloaded.push_back(name);
    }
    return downloaded;
}

struct CacheRecord {
    std::string fguid;
    RAFP afp;
};

// The records of a client's cache folder, read with the client's reader.
std::vector<CacheRecord> ReadCache(const std::string& folder) {
    std::vector<CacheRecord> records;
    TAfpCacheBin reader;
    // The reader hands over the records one at a time during Init; its own count is then held
    // against the number received.
    reader.Init(folder, [&](int32_t, int32_t, int64_t, const std::string& fguid, const RAFP& afp) {
        records.push_back({fguid, afp});
    });
    EXPECT_EQ(reader.DataCount(), static_cast<int64_t>(records.size()));
    return records;
}

// Every request test runs against both stores.
class ServiceProtocolTest : public ::testing::TestWithParam<servicetest::StoreKind> {
protected:
    void SetUp() override {
        if (!db.available()) GTEST_SKIP() << "no PostgreSQL test cluster (run the tests through ctest)";
    }
    // The order of these two members matters: the store is built from the folder's path, so the
    // folder must be constructed first, and it is then destroyed last.
    TempFolder temp;
    servicetest::TestStore db{GetParam(), temp.path()};
};

TEST_P(ServiceProtocolTest, StateCarriesTheSettings) {
    struct Case {
        bool online;
        std::string de, en, minvers;
        std::string expectDe;
    };
    // The German message of the second case holds a backslash and an "n" as two characters, which
    // the client receives as a real line break. The third case has characters that are special in
    // XML and must come back unchanged.
    const Case cases[] = {
        {true, "", "", "", ""},
        {false, "Wartung bis 12 Uhr\\nBitte warten", "Maintenance", "2.0 64Bit", "Wartung bis 12 Uhr\r\nBitte warten"},
        {true, "Grüße <&>", "hello", "1.5", "Grüße <&>"},
    };
    for (const Case& c : cases) {
        TServiceOptions options;
        options.online = c.online;
        options.messageDe = c.de;
        options.messageEn = c.en;
        options.minClient = c.minvers;
        RunningService service(db, options);
        TWebAPI api;
        // Starts as the opposite of the expected value, so a call that leaves it untouched fails
        // the test.
        bool online = !c.online;
        std::string de, en, minvers;
        ASSERT_TRUE(api.getState(online, de, en, minvers));
        EXPECT_EQ(online, c.online);
        EXPECT_EQ(de, c.expectDe);
        EXPECT_EQ(en, c.en);
        EXPECT_EQ(minvers, c.minvers);
    }
}

TEST_P(ServiceProtocolTest, AnEmptyStoreListsOneEmptyFile) {
    RunningService service(db);
    TWebAPI api;
    TWebAPI_CacheFiles files;
    ASSERT_TRUE(api.getCacheInf(files));
    // Even an empty store lists a file, of size 0. The client downloads it like any other and
    // reads no records from it.
    ASSERT_EQ(files.Count(), 1);
    EXPECT_EQ(files.ValueFromIndex(0), "0");
    EXPECT_TRUE(files.Names(0).starts_with(service.base() + "cache/afp")) << files.Names(0);
    EXPECT_TRUE(FileName(files.Names(0)).ends_with(".afpbin"));
    EXPECT_EQ(SyncCache(temp / "client").size(), 1u);
    EXPECT_TRUE(ReadCache(temp / "client").empty());
}

TEST_P(ServiceProtocolTest, ServesUnderBothPrefixes) {
    RunningService service(db);
    // Adds work through each prefix as well as the state query.
    for (const std::string prefix : {"/v2/", "/api/v2/"}) {
        TWebAPI::SetBaseURL("http://127.0.0.1:" + std::to_string(service.port()) + prefix);
        TWebAPI api;
        bool online = false;
        std::string de, en, minvers;
        EXPECT_TRUE(api.getState(online, de, en, minvers)) << prefix;
        EXPECT_TRUE(online);
        // The prefix length serves as the seed: 4 for "/v2/" and 8 for "/api/v2/", so the second
        // add is a different fingerprint.
        const auto added = ClientAdd(MakeFingerprint(prefix.size()), MakeTag(prefix));
        EXPECT_TRUE(added.ok) << prefix;
    }
    TWebAPI::SetBaseURL(service.base());
}

TEST_P(ServiceProtocolTest, AddStoresTheFingerprintAndClientsDownloadIt) {
    RunningService service(db);
    const RAFP afp = MakeFingerprint(1);
    const auto added = ClientAdd(afp, MakeTag("Erster Titel", 3));
    ASSERT_TRUE(added.ok) << added.responseCode;
    EXPECT_TRUE(IsFGUIDText(added.fguid)) << added.fguid;
    EXPECT_FALSE(added.tguid.empty());
    EXPECT_EQ(added.tag, MakeTag("Erster Titel", 3));

    SyncCache(temp / "client");
    // Reads back through the downloaded file, so the fingerprint has passed through the upload,
    // the store and the published format before it is compared.
    const auto records = ReadCache(temp / "client");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fguid, added.fguid);
    EXPECT_EQ(records[0].afp.typ, afp.typ);
    EXPECT_EQ(records[0].afp.p1, afp.p1);
    EXPECT_EQ(records[0].afp.p2, afp.p2);

    // The client's comparison table, filled from the downloaded file, finds the entry.
    TAFPComp comp;
    comp.loadfromafpcache(temp / "client", false);
    TAFPScanResult scan;
    comp.ScanIdentify(afp, scan);
    EXPECT_EQ(scan.ref, added.fguid);
    // The search uses the very fingerprint that was uploaded; anything below 100 would mean that
    // values changed on the way.
    EXPECT_EQ(scan.match, 100);
}

TEST_P(ServiceProtocolTest, AnAddMatchesLikeTheClientsComparison) {
    RunningService service(db);
    const RAFP stored = MakeFingerprint(7, 600);
    const auto first = ClientAdd(stored, MakeTag("Original"));
    ASSERT_TRUE(first.ok);
    struct Case {
        const char* what;
        RAFP upload;
        bool sameEntry;
    };
    // Every 10th value moved by 30 leaves 90 % within the tolerance of 20: a match. Every 6th
    // value moved leaves about 83 %: below the client's 85 %, so a new entry.
    const Case cases[] = {
        {"identical", stored, true},
        {"within tolerance everywhere", Perturbed(stored, 1, 15), true},
        {"90 % of the values close", Perturbed(stored, 10, 30), true},
        {"83 % of the values close", Perturbed(stored, 6, 30), false},
        {"an unrelated fingerprint", MakeFingerprint(8, 600), false},
        {"the same values as an image", MakeFingerprint(7, 600, afpTypImage), false},
    };
    // All cases share one service, so every upload that did not match stays stored and is a
    // possible match for the later ones. The identifier checks also show that none of these takes
    // the place of the original.
    for (const Case& c : cases) {
        // The client's own verdict for the same pair, as a cross-check of the table above.
        TAFPComp comp;
        // A fresh table holding only the original, so that uploads from earlier cases cannot
        // influence the client's verdict.
        comp.afpload(-1, stored);
        comp.FinishLoad();
        TAFPScanResult scan;
        comp.ScanIdentify(c.upload, scan);
        // Any match above 0 means that the client accepted the pair. This is an assertion, so a
        // wrong table entry stops the test before the service is judged by it.
        ASSERT_EQ(scan.match > 0, c.sameEntry) << c.what << " client match " << scan.match;

        const auto added = ClientAdd(c.upload, MakeTag(std::string("Upload ") + c.what));
        ASSERT_TRUE(added.ok) << c.what;
        // A matching upload gets the stored entry and its tag back; its own "Upload" tag must not
        // appear in the answer.
        if (c.sameEntry) {
            EXPECT_EQ(added.fguid, first.fguid) << c.what;
            EXPECT_EQ(added.tguid, first.tguid) << c.what;
            EXPECT_EQ(added.tag, MakeTag("Original")) << c.what;
        } else {
            EXPECT_NE(added.fguid, first.fguid) << c.what;
            EXPECT_EQ(added.tag, MakeTag(std::string("Upload ") + c.what)) << c.what;
        }
    }
    // The original and the three uploads marked as not matching; the matched ones add nothing.
    EXPECT_EQ(service.store().FingerprintCount(), 1 + 3);
}

TEST_P(ServiceProtocolTest, UpdateCandidatesAndRatingChooseTheAnswer) {
    // One client votes three times on one record here; the vote limits have tests of their own.
    TServiceOptions options;
    // The three votes below are one down and two up, all from the same address and on the same
    // record, so the limit must allow all of them.
    options.votesPerRecord = 3;
    RunningService service(db, options);
    const auto added = ClientAdd(MakeFingerprint(3), MakeTag("Erste Fassung"));
    ASSERT_TRUE(added.ok);
    TWebAPI api;

    // "U" answers the first record with rating 0 and stores nothing.
    TWebAPI_Update update;
    update.FGUID = added.fguid;
    update.Tag = MakeTag("Angebot ohne Hervorhebung");
    ASSERT_TRUE(api.getAFPTag_Update(update, false));
    EXPECT_EQ(update.Tag, MakeTag("Erste Fassung"));
    // The answer arrives in the ret fields and in Tag, which is overwritten: the offer goes in and
    // the best record comes out.
    EXPECT_EQ(update.retFGUID, added.fguid);
    EXPECT_EQ(update.retTGUID, added.tguid);
    EXPECT_EQ(update.retRating, 0);
    // The offer differs from the stored tag, so a count of one shows that it was not kept.
    EXPECT_EQ(service.store().TagCount(), 1);

    // "U2" stores the offer as a candidate; the first record stays best while ratings tie.
    TWebAPI_Update highlight;
    highlight.FGUID = added.fguid;
    highlight.Tag = MakeTag("Korrektur", 5);
    ASSERT_TRUE(api.getAFPTag_Update(highlight, true));
    EXPECT_EQ(highlight.Tag, MakeTag("Erste Fassung"));
    EXPECT_EQ(service.store().TagCount(), 2);
    // The same offer again adds no second copy.
    ASSERT_TRUE(api.getAFPTag_Update(highlight, true));
    EXPECT_EQ(service.store().TagCount(), 2);

    TStoredTag candidate;
    {
        // Find the candidate's identifier: rate the first record down, the candidate wins.
        ASSERT_TRUE(api.getAFPTag_degrate(added.fguid, added.tguid));
        // The first record now stands at -1 and the candidate at 0. This query sends an empty tag
        // with the plain "U", which stores nothing, so it reads the best record without adding
        // another candidate.
        TWebAPI_Update after;
        after.FGUID = added.fguid;
        ASSERT_TRUE(api.getAFPTag_Update(after, false));
        EXPECT_EQ(after.Tag, MakeTag("Korrektur", 5));
        EXPECT_EQ(after.retRating, 0);
        EXPECT_NE(after.retTGUID, added.tguid);
        candidate.tguid = after.retTGUID;
    }
    // Two positive ratings bring the first record back to the top with rating 1.
    ASSERT_TRUE(api.getAFPTag_rate(added.fguid, added.tguid));
    // The first vote only lifts the record from -1 to 0, level with the candidate; this one makes
    // it 1 and puts it clearly ahead.
    ASSERT_TRUE(api.getAFPTag_rate(added.fguid, added.tguid));
    TWebAPI_Update last;
    last.FGUID = added.fguid;
    ASSERT_TRUE(api.getAFPTag_Update(last, false));
    EXPECT_EQ(last.Tag, MakeTag("Erste Fassung"));
    EXPECT_EQ(last.retTGUID, added.tguid);
    EXPECT_EQ(last.retRating, 1);
}

TEST_P(ServiceProtocolTest, UnknownIdentifiersAreHttpErrorsAndChangeNothing) {
    RunningService service(db);
    const auto added = ClientAdd(MakeFingerprint(4), MakeTag("Da"));
    ASSERT_TRUE(added.ok);
    TWebAPI api;
    TWebAPI_Update update;
    update.FGUID = "UNKNOWNUNKNOWNUNKNOWNUNKNOWNUN";
    update.Tag = MakeTag("neu");
    // The flag asks for the storing kind of update, so an unknown fingerprint must be refused
    // before its offer is saved.
    EXPECT_FALSE(api.getAFPTag_Update(update, true));
    EXPECT_EQ(api.ResponseCode(), 404);
    // Here only the record is unknown, while the next call has a valid record under an unknown
    // fingerprint; both parts of the pair must fit.
    EXPECT_FALSE(api.getAFPTag_rate(added.fguid, "no-such-record"));
    EXPECT_EQ(api.ResponseCode(), 404);
    EXPECT_FALSE(api.getAFPTag_degrate("UNKNOWNUNKNOWNUNKNOWNUNKNOWNUN", added.tguid));
    EXPECT_EQ(api.ResponseCode(), 404);
    // One tag and, below, a rating of 0 are what the add left behind, so none of the three refused
    // requests had an effect.
    EXPECT_EQ(service.store().TagCount(), 1);
    TStoredTag best;
    ASSERT_TRUE(service.store().BestTag(added.fguid, best));
    EXPECT_EQ(best.rating, 0);
}

TEST_P(ServiceProtocolTest, PublishedFilesNeverChangeAndClientsFetchOnlyNewOnes) {
    RunningService service(db);
    const std::string client = temp / "client";
    ASSERT_TRUE(ClientAdd(MakeFingerprint(10), MakeTag("a")).ok);
    const auto firstDownload = SyncCache(client);
    ASSERT_EQ(firstDownload.size(), 1u);
    const std::string firstName = firstDownload[0];
    const std::string firstBytes = ReadAll(client + "/" + firstName);

    // Three adds between two listings reach the client as a single new file, so a publication
    // gathers everything that is not yet published.
    for (uint32_t seed = 11; seed < 14; ++seed) ASSERT_TRUE(ClientAdd(MakeFingerprint(seed), MakeTag("b")).ok);
    const auto secondDownload = SyncCache(client);
    ASSERT_EQ(secondDownload.size(), 1u);
    EXPECT_NE(secondDownload[0], firstName);
    // The first file is still listed, kept by the client and unchanged on the server.
    EXPECT_EQ(ReadAll(client + "/" + firstName), firstBytes);
    EXPECT_EQ(ReadAll(temp / ("data/" + firstName)), firstBytes);
    // One record from the first file and three from the second.
    EXPECT_EQ(ReadCache(client).size(), 4u);
    // Nothing new: nothing to download.
    EXPECT_TRUE(SyncCache(client).empty());
}

TEST_P(ServiceProtocolTest, SmallFilesAreMergedAndClientsFollow) {
    RunningService service(db);
    int64_t now = 1000000;
    // The service reads the time from this variable, so the test can pass the grace period without
    // waiting.
    service.service().SetClock([&] { return now; });
    const std::string client = temp / "client";
    std::set<std::string> fguids;
    std::vector<std::string> firstGeneration;
    for (uint32_t seed = 0; seed < kMergeFanIn; ++seed) {
        const auto added = ClientAdd(MakeFingerprint(100 + seed), MakeTag("m"));
        ASSERT_TRUE(added.ok);
        fguids.insert(added.fguid);
        // Syncing after every add makes each entry a publication of its own, which produces the
        // small files that are to be merged.
        const auto downloaded = SyncCache(client);
        // The last round also downloads exactly one file, but that is the merged one, so the last
        // name collected here does not belong to a small file.
        ASSERT_EQ(downloaded.size(), 1u) << seed;
        firstGeneration.push_back(downloaded[0]);
    }
    // The eighth publication merged the eight files into one: the client holds only that.
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(client)) held.push_back(entry.path().filename().string());
    ASSERT_EQ(held.size(), 1u);
    const auto records = ReadCache(client);
    // The count and the comparison of the sets belong together: the set would hide an entry
    // written twice, and the count alone would not notice a wrong one.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kMergeFanIn));
    std::set<std::string> read;
    for (const auto& record : records) read.insert(record.fguid);
    EXPECT_EQ(read, fguids);

    // A client that listed before the merge can still download the replaced files for a
    // while; after the grace they are gone.
    std::string path;
    int64_t size = 0;
    // The first small file has dropped off the list, as the client no longer holds it, yet it can
    // still be found by name.
    EXPECT_TRUE(service.service().Publisher().FileForName(firstGeneration[0], path, size));
    // One second beyond the grace, so the result does not depend on how the exact limit is
    // treated.
    now += kRetiredGraceSeconds + 1;
    SyncCache(client);
    EXPECT_FALSE(service.service().Publisher().FileForName(firstGeneration[0], path, size));
    EXPECT_FALSE(fs::exists(temp / ("data/" + firstGeneration[0])));
}

TEST_P(ServiceProtocolTest, EverythingSurvivesARestart) {
    const RAFP afp = MakeFingerprint(20);
    // Declared outside the block because the identifiers are needed again after the first service
    // has gone.
    servicetest::AddOutcome added;
    std::vector<std::string> listedBefore;
    {
        // The block ends this service before the second one starts on the same store and data
        // folder, which both outlive it.
        RunningService service(db);
        added = ClientAdd(afp, MakeTag("Bleibt"));
        ASSERT_TRUE(added.ok);
        // Listing the files gets the entry published, so there is a file to lose before the
        // restart.
        SyncCache(temp / "client");
        TWebAPI api;
        ASSERT_TRUE(api.getAFPTag_rate(added.fguid, added.tguid));
    }
    // A published file lost from the data folder is written again, byte for byte; a file
    // left half-written by a crash is removed.
    std::string publishedName;
    // The client holds exactly one file, so the loop ends with its name. The client's copy then
    // serves as the reference for the rewritten one.
    for (const auto& entry : fs::directory_iterator(temp / "client")) publishedName = entry.path().filename().string();
    const std::string publishedBytes = ReadAll(temp / ("client/" + publishedName));
    ASSERT_FALSE(publishedBytes.empty());
    fs::remove(temp / ("data/" + publishedName));
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the service starts.
    std::ofstream(temp / "data/afp0000000002-0000000002.afpbin.tmp") << "partial";
    RunningService service(db);
    // Checked before any request is sent, so both the repair and the clean-up must be finished
    // when the service is up.
    EXPECT_EQ(ReadAll(temp / ("data/" + publishedName)), publishedBytes);
    EXPECT_FALSE(fs::exists(temp / "data/afp0000000002-0000000002.afpbin.tmp"));
    TWebAPI api;
    TWebAPI_Update update;
    update.FGUID = added.fguid;
    ASSERT_TRUE(api.getAFPTag_Update(update, false));
    EXPECT_EQ(update.Tag, MakeTag("Bleibt"));
    // The single vote given before the restart has survived too.
    EXPECT_EQ(update.retRating, 1);
    // The comparison table was loaded again: a near copy matches the stored entry.
    const auto again = ClientAdd(Perturbed(afp, 1, 10), MakeTag("Kopie"));
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.fguid, added.fguid);
    // The client has everything already.
    EXPECT_TRUE(SyncCache(temp / "client").empty());
}

TEST_P(ServiceProtocolTest, EightClientsAddingAtOnceMakeOneEntryPerFingerprint) {
    RunningService service(db);
    constexpr int kClients = 8;
    constexpr int kShared = 6;   // every client adds these (some as near copies)
    constexpr int kOwn = 3;      // and these only it adds
    std::vector<RAFP> shared;
    for (int i = 0; i < kShared; ++i) shared.push_back(MakeFingerprint(500 + i, 300));
    // One map per client, all created before the threads start: each thread writes only its own
    // map, so no lock is needed.
    std::vector<std::map<int, std::string>> sharedAnswers(kClients);
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < kShared + kOwn; ++round) {
                // Each client goes through all nine picks once but starts at a different one:
                // client 0 at 0, client 7 at 7, then 8, 0, 1 and so on. Adds of the same
                // fingerprint and of different ones thus overlap.
                const int pick = (round + c) % (kShared + kOwn);
                if (pick < kShared) {
                    // Odd clients send copies moved by 5, well within the tolerance, so
                    // simultaneous uploads must be matched by comparison and not merely by equal
                    // bytes.
                    const RAFP upload = c % 2 == 0 ? shared[pick] : Perturbed(shared[pick], 1, 5);
                    const auto added = ClientAdd(upload, MakeTag("client " + std::to_string(c)));
                    if (!added.ok) ++failures;
                    sharedAnswers[c][pick] = added.fguid;
                } else {
                    // The pick is 6 to 8 here, so client 0 uses the seeds 1006 to 1008 and client
                    // 7 uses 1076 to 1078. No two clients share a seed, and none falls among the
                    // shared 500 to 505.
                    const auto added = ClientAdd(MakeFingerprint(1000 + c * 10 + pick, 300), MakeTag("own"));
                    if (!added.ok) ++failures;
                }
            }
        });
    }
    // The answers are read only after all the threads have ended, since the maps are unprotected.
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);
    // All clients are compared with client 0, so equal answers there mean that everyone got the
    // same identifier for that fingerprint.
    for (int pick = 0; pick < kShared; ++pick)
        for (int c = 1; c < kClients; ++c) EXPECT_EQ(sharedAnswers[c][pick], sharedAnswers[0][pick]) << pick;
    // That is 6 + 8 * 3 = 30. Two simultaneous adds that both missed the other's entry would push
    // the number higher.
    EXPECT_EQ(service.store().FingerprintCount(), kShared + kClients * kOwn);
    // The same 30, since an add that matches an existing entry leaves no tag of its own.
    EXPECT_EQ(service.store().TagCount(), kShared + kClients * kOwn);
}

// A new TEST_P in this suite runs against both stores without further registration.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceProtocolTest,
                         ::testing::Values(servicetest::StoreKind::kSQLite, servicetest::StoreKind::kPostgres),
                         servicetest::StoreName);

}  // namespace
}  // namespace melvane
