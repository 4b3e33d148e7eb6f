// The cache load in batches: the batch receiver sees what the per-record receiver sees, and
// the comparison table comes out the same for any number of threads and any chunk size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "match/afpcachebin_unit.h"
#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"
#include "match_fixtures.h"
#include "platform/exception.h"

namespace melvane {
namespace {

using namespace testing_match;

// One record as a receiver got it, held in copies of its own so that whole loads can be compared
// afterwards. The defaulted comparison covers the numbering as well as the values, so a record
// with the right content under a wrong index still counts as different.
struct Delivered {
    int32_t fileindex, dsindex;
    int64_t dsglobindex;
    std::string fguid;
    std::vector<uint8_t> p1, p2;
    char16_t typ;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// What one load left behind, whether it succeeded or threw. An empty error means no Exception was
// caught; count starts at -1 so that it can't be mistaken for a load of zero records.
struct Outcome {
    std::vector<Delivered> records;
    std::string error;
    int64_t count = -1;
    std::size_t batches = 0;
};

// Init with the per-record receiver.
Outcome ReadRecords(const std::string& folder, std::size_t chunk) {
    Outcome o;
    TAfpCacheBin cache;
    cache.SetChunkSize(chunk);
    try {
        cache.Init(folder, [&](int32_t f, int32_t d, int64_t g, const std::string& guid, const RAFP& afp) {
            o.records.push_back({f, d, g, guid, afp.p1.values(), afp.p2.values(), afp.typ});
        });
    } catch (const Exception& e) {
        // The text is kept instead of letting the exception out, so the records delivered before
        // it remain available to the caller.
        o.error = e.what();
    }
    o.count = cache.DataCount();
    return o;
}

// The usable records of a batch, their fields decoded.
void CollectUsable(const TAfpCacheBatchItem* items, std::size_t n, std::vector<Delivered>& records) {
    for (std::size_t i = 0; i < n; ++i) {
        TAfpCacheRecordView v;
        ParseAfpCacheRecord(items[i].bytes, items[i].size, v);
        // A batch also carries records the table rejects. Skipping them here makes the list
        // comparable with the one from Init, whose receiver isn't given them.
        if (!v.Usable()) continue;
        // Unpack writes into plain memory, so both vectors need their full size beforehand. The
        // counts are numbers of values, not of packed bytes.
        std::vector<uint8_t> p1(v.p1count), p2(v.p2count);
        TBitStream7::Unpack(v.p1, v.p1count, p1.data());
        TBitStream7::Unpack(v.p2, v.p2count, p2.data());
        records.push_back({items[i].fileindex, items[i].dsindex, items[i].dsglobindex,
                           AfpCacheGuidText(v.guid), p1, p2, v.typ});
    }
}

// InitBatches; the records' fields are decoded while the batch is handed over.
Outcome ReadBatches(const std::string& folder, std::size_t chunk) {
    Outcome o;
    TAfpCacheBin cache;
    cache.SetChunkSize(chunk);
    try {
        cache.InitBatches(folder, [&](const TAfpCacheBatchItem* items, std::size_t n) {
            // Receivers may read items[0] without a check, as the ones in ReadParallel do, so a
            // batch must hold at least one record.
            EXPECT_GT(n, 0u);
            ++o.batches;
            CollectUsable(items, n, o.records);
        });
    } catch (const Exception& e) {
        o.error = e.what();
    }
    o.count = cache.DataCount();
    return o;
}

// `count` records of `length` values each, record i made from seed firstSeed + i.
std::vector<uint8_t> SimpleRecords(int count, std::size_t length, uint32_t firstSeed) {
    // Only the fingerprint depends on firstSeed; the GUID follows from i alone. Two calls with
    // different seeds therefore repeat the same GUIDs.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        Append(bytes, RecordBytes(RandomAfp(length, firstSeed + static_cast<uint32_t>(i)), GuidFor(i)));
    return bytes;
}

// Three files with records the table takes, records it rejects (too short, old revision, no
// typ, no fields at all) and one long record.
void WriteMixedFolder(const TempFolder& folder) {
    // Runs on across the files, so GUIDs don't repeat and the pattern of rejected records doesn't
    // restart with each file.
    int n = 0;
    const auto file = [&](const std::string& name, int records) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < records; ++i, ++n) {
            // Lengths spread over 40 to 439 values: n = 11 gives 40 + 407 % 400 = 47. Record
            // borders thus fall at changing places within the chunks.
            const std::size_t length = 40 + static_cast<std::size_t>((n * 37) % 400);
            // Remainders 3, 5 and 7 make the records meant to be rejected; the other six get an
            // ordinary fingerprint, which may still be too short for the table.
            switch (n % 9) {
                case 3: Append(bytes, RecordBytes(RandomAfp(length, 100 + n), GuidFor(n), '4')); break;
                case 5: Append(bytes, FillerRecord(60 + static_cast<std::size_t>(n))); break;
                case 7: {
                    RAFP afp = RandomAfp(length, 100 + n);
                    afp.typ = afpTypNone;
                    Append(bytes, RecordBytes(afp, GuidFor(n)));
                    break;
                }
                default: Append(bytes, RecordBytes(RandomAfp(length, 100 + n), GuidFor(n)));
            }
        }
        // Each file ends with this long record, which small chunks can only deliver in many parts.
        // Its seed is fixed, so the files share the fingerprint while the GUID differs.
        Append(bytes, RecordBytes(RandomAfp(9000, 7), GuidFor(n++)));
        WriteFile(folder.File(name), bytes);
    };
    // With the long record at each end the files hold 121, 2 and 76 records, 199 in all.
    file("afp1.afpbin", 120);
    file("afp2.afpbin", 1);
    file("afp3.afpbin", 75);
}

TEST(AfpCacheBatches, DeliverWhatThePerRecordReceiverGets) {
    TempFolder folder;
    WriteMixedFolder(folder);
    const Outcome expected = ReadRecords(folder.path(), afpcache::kChunkSize);
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    // Guards against comparing nearly empty lists. Of the 199 records 64 are built for rejection,
    // so at most 135 can arrive here.
    ASSERT_GT(expected.records.size(), 100u);
    // Chunk borders at every place of a record: inside its header, its fields and its values.
    for (std::size_t chunk : {std::size_t{7}, std::size_t{100}, std::size_t{333}, std::size_t{4096},
                              std::size_t{20000}, afpcache::kChunkSize}) {
        // The per-record way is read again at each chunk size, since the expected list covers only
        // the default one.
        const Outcome perRecord = ReadRecords(folder.path(), chunk);
        const Outcome batches = ReadBatches(folder.path(), chunk);
        EXPECT_TRUE(perRecord.records == expected.records) << "chunk " << chunk;
        EXPECT_TRUE(batches.records == expected.records) << "chunk " << chunk;
        EXPECT_EQ(batches.count, expected.count) << "chunk " << chunk;
        EXPECT_EQ(batches.error, "") << "chunk " << chunk;
        // Only at the default size does each of these files fit into one chunk; for smaller chunks
        // the number of batches isn't fixed here.
        if (chunk == afpcache::kChunkSize) {
            EXPECT_EQ(batches.batches, 3u);  // one per file
        }
    }
}

TEST(AfpCacheBatches, RecordsBeforeAFailureArriveBeforeIt) {
    TempFolder folder;
    std::vector<uint8_t> bytes = SimpleRecords(5, 200, 300);
    std::vector<uint8_t> badEnd = RecordBytes(RandomAfp(200, 399), GuidFor(99));
    // The end marker is the record's last byte, so the record is well formed up to that point and
    // the fault shows only there.
    badEnd.back() = 0x00;
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
    };
    const Case cases[] = {{"garbage between records", {0x12, 0xF0}}, {"a wrong end marker", badEnd}};
    for (const Case& c : cases) {
        std::vector<uint8_t> file = bytes;
        Append(file, c.tail);
        // A good record after the fault, and another in a second file, must both stay undelivered.
        // That is why exactly five records are expected below, not six or seven.
        Append(file, RecordBytes(RandomAfp(200, 398), GuidFor(98)));
        WriteFile(folder.File("afp1.afpbin"), file);
        WriteFile(folder.File("afp2.afpbin"), RecordBytes(RandomAfp(200, 397), GuidFor(97)));
        // With 3 bytes per chunk the fault lies many chunks after the first record; with the
        // default size it shares a chunk with the good ones. The records before it must arrive
        // either way.
        for (std::size_t chunk : {std::size_t{3}, std::size_t{500}, afpcache::kChunkSize}) {
            const Outcome perRecord = ReadRecords(folder.path(), chunk);
            const Outcome batches = ReadBatches(folder.path(), chunk);
            ASSERT_FALSE(perRecord.error.empty()) << c.what;
            EXPECT_EQ(batches.error, perRecord.error) << c.what << ", chunk " << chunk;
            EXPECT_EQ(batches.records.size(), 5u) << c.what << ", chunk " << chunk;
            EXPECT_TRUE(batches.records == perRecord.records) << c.what << ", chunk " << chunk;
            EXPECT_EQ(batches.count, perRecord.count) << c.what << ", chunk " << chunk;
        }
    }
}

TEST(AfpCacheBatches, AbortEndsAfterTheCurrentChunk) {
    TempFolder folder;
    std::vector<uint8_t> bytes = SimpleRecords(4, 100, 500);
    WriteFile(folder.File("afp1.afpbin"), bytes);
    WriteFile(folder.File("afp2.afpbin"), RecordBytes(RandomAfp(100, 510), GuidFor(10)));
    TAfpCacheBin cache;
    std::size_t delivered = 0;
    cache.InitBatches(folder.path(), [&](const TAfpCacheBatchItem*, std::size_t n) {
        delivered += n;
        // Called from inside the receiver, when the whole batch has already been handed over. The
        // second file must then not be read, so the total stays 4 and doesn't reach 5.
        cache.Abort();
    });
    EXPECT_EQ(delivered, 4u);  // all records of the first file's only chunk
    EXPECT_EQ(cache.DataCount(), 4);
}

TEST(AfpCacheBatches, AbortEndsAtTheChunkBorderNotEarlier) {
    // Chunks of 1,000,000 bytes are read in smaller pieces; Abort still lets the scanner finish
    // the whole first chunk, whatever receiver is used.
    TempFolder folder;
    constexpr std::size_t kChunk = 1000000;
    std::vector<uint8_t> bytes;
    int64_t inFirstChunk = 0;
    // Fills at least three chunks, so a load that ignored Abort would deliver far more than the
    // expected number.
    for (int i = 0; bytes.size() < 3 * kChunk; ++i) {
        Append(bytes, RecordBytes(RandomAfp(5000 + static_cast<std::size_t>(i % 50), 700 + static_cast<uint32_t>(i)), GuidFor(i)));
        // Tested after appending, so a record counts only if its last byte lies within the first
        // chunk. The one that crosses the border is left out.
        if (bytes.size() <= kChunk) ++inFirstChunk;
    }
    WriteFile(folder.File("afp1.afpbin"), bytes);
    WriteFile(folder.File("afp2.afpbin"), RecordBytes(RandomAfp(100, 800), GuidFor(800)));
    {
        TAfpCacheBin cache;
        cache.SetChunkSize(kChunk);
        int64_t delivered = 0;
        cache.InitBatches(folder.path(), [&](const TAfpCacheBatchItem*, std::size_t n) {
            // Summed up because the chunk may come in more than one batch; Abort is then simply
            // called again.
            delivered += static_cast<int64_t>(n);
            cache.Abort();
        });
        EXPECT_EQ(delivered, inFirstChunk);
        EXPECT_EQ(cache.DataCount(), inFirstChunk);
    }
    {
        TAfpCacheBin cache;
        cache.SetChunkSize(kChunk);
        int64_t delivered = 0;
        cache.Init(folder.path(), [&](int32_t, int32_t, int64_t, const std::string&, const RAFP&) {
            // Abort comes with the very first record here, and the remaining ones of the chunk are
            // still expected.
            ++delivered;
            cache.Abort();
        });
        EXPECT_EQ(delivered, inFirstChunk);
        EXPECT_EQ(cache.DataCount(), inFirstChunk);
    }
}

// Everything a caller can see of the loaded rows.
struct RowSnapshot {
    bool checked = false, quickLoaded = false, plausible = false, hasRef = false;
    std::vector<uint8_t> q1, q2;
    char16_t typ = 0;
    std::string ref;
    friend bool operator==(const RowSnapshot&, const RowSnapshot&) = default;
};

// Goes over all rows, including the empty ones of rejected records, so a row shifted by one shows
// up as a difference.
std::vector<RowSnapshot> Snapshot(TAFPComp& comp) {
    std::vector<RowSnapshot> rows;
    for (int32_t r = 0; r < comp.datacount(); ++r) {
        RowSnapshot s;
        s.checked = comp.afpcheck(r);
        // Fresh for each row, so nothing from the row before can slip into the snapshot.
        RAFP quick;
        s.quickLoaded = comp.getquick(r, quick);
        s.q1 = quick.p1.values();
        s.q2 = quick.p2.values();
        s.typ = quick.typ;
        std::string i1, i2;
        int32_t ofs, proz;
        // The row is compared with itself, so a refusal comes from the row and not from a mismatch
        // between two. Only the verdict is kept; the output arguments are required by the call but
        // not compared.
        s.plausible = comp.afpcomp(r, r, true, false, 0, 0, i1, i2, ofs, proz);
        s.hasRef = comp.getReference(r, s.ref);
        rows.push_back(s);
    }
    return rows;
}

TEST(AfpCompLoad, ThreadsAndChunkSizesGiveTheSameTable) {
    TempFolder folder;
    WriteMixedFolder(folder);
    // Flat fingerprints among them: built, but not plausible.
    WriteFile(folder.File("afp4.afpbin"), RecordBytes(MakeAfp(std::vector<uint8_t>(300, 60),
                                                              RandomValues(300, 9)), GuidFor(5000)));

    // One thread and the default chunk size give the table that the other ways of loading are
    // measured against.
    TAFPComp reference;
    reference.SetLoadOptions({1, afpcache::kChunkSize});
    ASSERT_TRUE(reference.loadfromafpcache(folder.path(), false));
    const std::vector<RowSnapshot> expected = Snapshot(reference);
    int quick = 0, plausible = 0;
    for (const RowSnapshot& r : expected) {
        // The flags add up as 0 or 1, which makes these sums row counts.
        quick += r.quickLoaded;
        plausible += r.plausible;
    }
    // The three checks make sure that loaded, empty and implausible rows all occur. Without such a
    // mix the table comparisons below would prove little.
    ASSERT_GT(quick, 50);
    ASSERT_LT(quick, static_cast<int>(expected.size()));  // rejected records leave empty rows
    ASSERT_LT(plausible, quick);

    // The rows as the full-memory fill builds them from decoded fingerprints, one at a time.
    TAFPComp full;
    // The second argument selects the full-memory fill, so the quick data reached by another path
    // must still match row by row.
    full.loadfromafpcache(folder.path(), true);
    EXPECT_TRUE(Snapshot(full) == expected);

    // Pairs of thread count and chunk size. At 7 bytes a record is spread over several chunks; at
    // the default size the mixed files come whole, so threads get their work in very different
    // portions.
    const TAFPLoadOptions variants[] = {{4, 7}, {4, 333}, {2, 4096}, {3, afpcache::kChunkSize}};
    for (const TAFPLoadOptions& options : variants) {
        TAFPComp comp;
        comp.SetLoadOptions(options);
        ASSERT_TRUE(comp.loadfromafpcache(folder.path(), false));
        EXPECT_EQ(comp.datacount(), reference.datacount());
        // Compared separately because the snapshot doesn't contain the number of loaded rows.
        EXPECT_EQ(comp.datacountloaded(), reference.datacountloaded());
        EXPECT_TRUE(Snapshot(comp) == expected)
            << options.threads << " threads, chunk " << options.chunkSize;
    }
}

TEST(AfpCompLoad, LoadErrorKeepsTheRowsBeforeIt) {
    TempFolder folder;
    std::vector<uint8_t> bytes = SimpleRecords(300, 100, 600);
    // One stray byte after the last record, so the load fails only once all 300 good records have
    // been passed.
    bytes.push_back(0x00);
    WriteFile(folder.File("afp1.afpbin"), bytes);
    for (const int threads : {1, 4}) {
        TAFPComp comp;
        // Chunks of 1000 bytes cut the file into many parts. With four threads, some of them may
        // still be at work on earlier parts when the stray byte is found, and those rows must not
        // get lost.
        comp.SetLoadOptions({threads, 1000});
        EXPECT_THROW(comp.loadfromafpcache(folder.path(), false), Exception);
        for (int32_t r = 0; r < 300; ++r) {
            RAFP quick;
            ASSERT_TRUE(comp.getquick(r, quick)) << r;
            // The expected sequence is rebuilt from the seed: row 5 was made from seed 605. Length
            // and first seed must match the SimpleRecords call above.
            ASSERT_EQ(quick.p1.values(), BuildQuickSequence(RandomAfp(100, 600 + static_cast<uint32_t>(r)).p1.data(), 100));
        }
    }
}

// InitParallel: batches are prepared on the reading threads and committed in file order on
// the thread that prepared them; the records are those of Init.
struct ParallelOutcome {
    // Appended in the order of the commits and never sorted, so equality with the records of Init
    // also proves the order.
    std::vector<Delivered> records;
    std::vector<int64_t> committedFirst;  // first global number of every committed batch
    std::string error;
    int64_t count = -1;
    // Both start true and the callbacks only ever clear them, so a single breach stays visible to
    // the end.
    bool sameThread = true, preparedOnce = true;
};

// failAt is the global number of the record whose batch shall fail in prepare. The default -1 lies
// below the numbers in use and so makes no batch fail.
ParallelOutcome ReadParallel(const std::string& folder, std::size_t chunk, int workers, int64_t failAt = -1) {
    ParallelOutcome o;
    TAfpCacheBin cache;
    cache.SetChunkSize(chunk);
    // The batch a worker has prepared but not yet committed; first is -1 while there is none.
    struct Pending {
        int64_t first = -1;
        std::thread::id thread;
    };
    // One slot per worker. The access through at() also checks that worker numbers stay within 0
    // to workers - 1.
    std::vector<Pending> pending(static_cast<std::size_t>(workers));
    // Prepare can run on several threads at once, and the callbacks share the slots and the
    // outcome, so both take this lock.
    std::mutex lock;
    TAfpCacheBatchReceiver receiver;
    receiver.prepare = [&](const TAfpCacheBatchItem* items, std::size_t n, int worker) {
        std::lock_guard<std::mutex> guard(lock);
        Pending& p = pending.at(static_cast<std::size_t>(worker));
        if (p.first != -1) o.preparedOnce = false;  // a second batch before the first was committed
        p.first = items[0].dsglobindex;
        p.thread = std::this_thread::get_id();
        // Deliberately no melvane Exception: the load has to turn it into one, or the catch below
        // wouldn't take it. With failAt 31, a batch of records 30 to 32 throws.
        if (failAt >= items[0].dsglobindex && failAt <= items[n - 1].dsglobindex) throw std::runtime_error("no memory");
    };
    receiver.commit = [&](const TAfpCacheBatchItem* items, std::size_t n, int worker) {
        std::lock_guard<std::mutex> guard(lock);
        Pending& p = pending.at(static_cast<std::size_t>(worker));
        // A commit must find its own batch in the slot and run on the thread that prepared it. A
        // wrong batch clears the same flag as a wrong thread.
        if (p.first != items[0].dsglobindex || p.thread != std::this_thread::get_id()) o.sameThread = false;
        // Frees the slot; without this the worker's next prepare would be reported as a second
        // pending batch.
        p.first = -1;
        o.committedFirst.push_back(items[0].dsglobindex);
        CollectUsable(items, n, o.records);
    };
    try {
        cache.InitParallel(folder, workers, receiver);
    } catch (const Exception& e) {
        o.error = e.what();
    }
    o.count = cache.DataCount();
    return o;
}

TEST(AfpCacheParallel, BatchesArePreparedAndCommittedInOrderOnOneThread) {
    TempFolder folder;
    WriteMixedFolder(folder);
    // It has no record to make a batch from, so the commit order has to pass over it without
    // waiting, and the file indexes must still agree with those of Init.
    WriteFile(folder.File("afp15.afpbin"), {});  // an empty file between the others
    const Outcome expected = ReadRecords(folder.path(), afpcache::kChunkSize);
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    // One worker covers the case without concurrency; five are more than the four files in the
    // folder.
    for (const int workers : {1, 2, 5}) {
        for (std::size_t chunk : {std::size_t{7}, std::size_t{333}, std::size_t{20000}, afpcache::kChunkSize}) {
            const ParallelOutcome o = ReadParallel(folder.path(), chunk, workers);
            const std::string what = std::to_string(workers) + " workers, chunk " + std::to_string(chunk);
            EXPECT_EQ(o.error, "") << what;
            EXPECT_TRUE(o.records == expected.records) << what;
            EXPECT_EQ(o.count, expected.count) << what;
            EXPECT_TRUE(o.sameThread) << what;
            EXPECT_TRUE(o.preparedOnce) << what;
            EXPECT_TRUE(std::is_sorted(o.committedFirst.begin(), o.committedFirst.end())) << what;
        }
    }
}

TEST(AfpCacheParallel, APrepareFailureArrivesInItsTurn) {
    TempFolder folder;
    std::vector<uint8_t> bytes = SimpleRecords(60, 200, 300);
    WriteFile(folder.File("afp1.afpbin"), bytes);
    WriteFile(folder.File("afp2.afpbin"), RecordBytes(RandomAfp(200, 397), GuidFor(97)));
    // The records all have 200 values, so one of them serves as the measure for the chunk size.
    const std::size_t recordSize = RecordBytes(RandomAfp(200, 300), GuidFor(0)).size();
    for (const int workers : {1, 2, 4}) {
        // Batches of about three records; the one holding record 31 fails.
        const ParallelOutcome o = ReadParallel(folder.path(), 3 * recordSize, workers, 31);
        // The message must name the file being read and end with the text thrown in prepare, for
        // any number of workers.
        EXPECT_EQ(o.error, "AfpCache DoConvert(): Fehler beim Konvertieren des AFP Cache: " +
                               folder.File("afp1.afpbin") + " no memory") << workers;
        // Stops here on an empty list, because back() below needs at least one record.
        ASSERT_FALSE(o.records.empty());
        // Every record before the failing batch, none after it.
        EXPECT_EQ(o.records.back().dsglobindex + 1, static_cast<int64_t>(o.records.size())) << workers;
        // The failing batch starts at record 31 at the latest, which leaves records 0 to 30, thus
        // 31. If it holds four records it can start at 28, which leaves 28.
        EXPECT_GE(o.records.size(), 28u) << workers;
        EXPECT_LE(o.records.size(), 31u) << workers;
    }
}

}  // namespace
}  // namespace melvane
