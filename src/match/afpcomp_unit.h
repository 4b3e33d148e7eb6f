#pragma once
// The fingerprint comparison table: the reference fingerprints of the title database as rows,
// each with a short "quick" version for a cheap pre-test, the comparison of two rows, and the
// identification scan of one new fingerprint against all loaded rows.
//
// Storage. A row is its full fingerprint and its quick version. The quick versions of all rows
// stay in memory, packed into one arena, with 16 bytes of bookkeeping per row. Full
// fingerprints are kept for every row in the full-memory mode; in the on-demand mode only
// while a row is pinned (afpLockRow) or has just been compared, and are read again from the
// cache files when needed. Rows are numbered from 0; a loaded reference keeps its number.
//
// Concurrency. One thread may fill the table while others append rows and compare. The row
// structure and the use counters are guarded by one lock. A quick version, once built, never
// changes, and is published with release/acquire flags, so the scan reads quick versions
// without taking the lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"
#include "match/afpcachebin_unit.h"

namespace melvane {

class TAFPmemory;
namespace afpcomp_detail {
struct FillBlocks;
}

// Texts of the comparison result.
inline constexpr const char* kVglTextShorterFile =
    "Übereinstimmung durch kleineren Datei bei Position";
inline constexpr const char* kVglTextLongerFile = "Übereinstimmung in größeren Datei bei Position";

// Block size by which the table grows while it is filled from the cache.
inline constexpr int32_t kAfpCompBlockRows = 50000;
// Values a reference needs in p1 and p2 (each) to be taken into the table from the cache.
inline constexpr std::size_t kAfpMinReferenceValues = 61;
// Minimum percentages of the identification.
inline constexpr int32_t kAfpMinProzAudio = 85;
inline constexpr int32_t kAfpMinProzImage = 95;
// A match above this percentage with a reference ends the identification scan.
inline constexpr int32_t kAfpSureMatchProz = 95;

// Length of the quick sequence of a sequence of `length` values:
// truncate((length - 1) / afpQuickStep) - 1, at least 0.
std::size_t QuickSequenceLength(std::size_t length);
// The quick sequence: value k is the rounded mean of s[22k] .. s[22k+20]; positions without a
// complete group stay 0.
std::vector<uint8_t> BuildQuickSequence(const uint8_t* values, std::size_t length);
// Plausibility of a fingerprint: p1 and p2 each span at least 20 (max - min); empty fails.
bool AfpPlausible(const RAFPValArray& p1, const RAFPValArray& p2);

// A source of reference rows other than the cache files (the fingerprint memory): references
// and full fingerprints by row number.
class TAFPRowSource {
public:
    virtual ~TAFPRowSource() = default;
    virtual bool GetReference(int32_t index, std::string& ref) = 0;
    virtual bool GetRow(int32_t index, RAFP& afp) = 0;
    virtual void Abort() {}
};

// Tuning of the identification scan (defaults suit the server).
struct TAFPScanOptions {
    int32_t threads = 0;            // 0: one per processor
    int32_t chunkRows = 16384;      // rows a worker takes at a time
    int32_t minRowsPerThread = 32768;  // tables smaller than this per extra thread stay serial
};

// Tuning of the cache load (defaults suit the server).
struct TAFPLoadOptions {
    int32_t threads = 0;         // threads that build quick versions, 0: one per processor
    std::size_t chunkSize = 0;   // pieces the files are read in, 0: 10 MiB
};

// Outcome of ScanIdentify, see there.
struct TAFPScanResult {
    int32_t rref = -1;         // row the new fingerprint was stored in
    int32_t rowsToScan = 0;    // the loaded row count, read once before the scan
    int32_t match = 0;         // best percentage of a successful full comparison, 0 if none
    std::string ref;           // reference of the last row that raised `match` and had one
    int32_t lastRow = -1;      // row of the last iteration (-1 when nothing was scanned)
    bool stopped = false;      // the scan ended early at lastRow (a sure match)
    std::string trace;         // the progress trace as the scan leaves it
    // Statistics: rows whose quick version exists, rows that passed the length filter and got
    // the quick comparison, rows that passed it, and full comparisons made.
    int64_t rowsChecked = 0;
    int64_t quickCompared = 0;
    int64_t quickPassed = 0;
    int64_t fullCompared = 0;
};

class TAFPComp {
public:
    TAFPComp();
    ~TAFPComp();
    TAFPComp(const TAFPComp&) = delete;
    TAFPComp& operator=(const TAFPComp&) = delete;

    // Number of rows, and number of rows that came from the reference source.
    int32_t datacount() const;
    int32_t datacountloaded() const;
    bool FullMemoryMode() const { return FFullMemoryMode.load(); }

    // Stops a running fill: the fill callbacks ignore further rows and the cache reader stops.
    void Abort();
    // Empties the table and makes `rc` empty rows; false when rc < 1.
    bool afploadsetup(int32_t rc);
    // Reads every cache file of the folder into the table (full fingerprints kept only with
    // `fullmemorymode`), cuts the table to the number of records read and marks all rows as
    // loaded references. Errors of the reader propagate. Returns true.
    bool loadfromafpcache(const std::string& dbPath, bool fullmemorymode);
    // Tuning of the following cache loads; the table they build does not depend on it.
    void SetLoadOptions(const TAFPLoadOptions& options);
    // The same with the fingerprint memory in `dbPath` as the source: a new memory replaces
    // the previous one, every stored row is handed to the fill callback while the memory
    // opens, and afterwards all rows count as loaded references. Returns the memory's Init.
    bool loadfromafpmemory(const std::string& dbPath, bool fullmemorymode);
    // Stores `afp` in row `r` (full fingerprint kept) and returns the row; r = -1 appends.
    int32_t afpload(int32_t r, const RAFP& afp);
    // A copy of full row r (empty fingerprint for a number that is not a row); its `loaded`.
    bool getafp(int32_t r, RAFP& afp);
    // The reference (record identifier or file name) of row `index`; `ref` is only written
    // when the result is true.
    bool getReference(int32_t index, std::string& ref);
    // Pin and unpin a row. In the on-demand mode the last unpin drops the full fingerprint.
    void afpLockRow(int32_t index);
    void afpUnlockRow(int32_t index);
    int32_t afpLocked(int32_t index);
    // Whether the quick version of row r exists.
    bool afpcheck(int32_t r);
    // Plausibility of full row r (false when it is not loaded).
    bool afpvalidate(int32_t r);
    // Compares two rows (quick versions with `vortest`, full fingerprints otherwise; every
    // offset of the shorter within the longer with `durchschieben`). True when the percentage
    // reaches the minimum of the kind, the best offsets of p1 and p2 lie less than 10 apart and
    // both rows are plausible. The outputs are set whenever the comparison ran.
    bool afpcomp(int32_t afpcompdataindex1, int32_t afpcompdataindex2, bool vortest,
                 bool durchschieben, int32_t minproz_audio, int32_t minproz_image,
                 std::string& vglinfo1, std::string& vglinfo2, int32_t& vglresofs,
                 int32_t& vglresproz);

    // The identification search for one new fingerprint `afp` (typ set, p1/p2 non-empty).
    //
    // Gives exactly the outcome of this loop (rref = the row `afp` is appended as, L = the
    // loaded row count read once, best = 0, ref empty):
    //   trace := "Dateiidentifikation rref=<rref> (Lck)"
    //   for n := 0 to L-1:
    //     if n <> rref: trace := "Dateiidentifikation rref=<rref>(Lck) r=<n> (Lck)"  (n pinned)
    //     if afpcheck(n): trace := "Dateiidentifikation rref=<rref>(Lck) r=<n> (Lck) (Q)";
    //        quick := afpcomp(rref, n, vortest, no shifting, 85, 95)
    //     if quick: trace := "... r=<n> (Lck) (F)"; full := afpcomp(rref, n, full, no shifting)
    //     if full and vglresproz > best: best := vglresproz;
    //        if getReference(n, ref) and vglresproz > 95: leave after this iteration's end
    //     iteration end: trace += " GUID:" + ref + " P1/2:" + len(p1) + "/" + len(p2)
    //        [+ " AFPnow/ref: " + afpLocked(n) + "/" + afpLocked(rref) while both are rows]
    // Returned: rref, rowsToScan = L, match = best, ref, lastRow = the n of the last iteration,
    // stopped = whether the loop was left early, trace = the trace the loop leaves. The work is
    // spread over the processors; quick versions are read without the lock, rows are pinned
    // only around their full comparison, and the result is merged in row order, so it is the
    // sequential answer. An error while reading a full fingerprint is raised only when the loop
    // would have reached that row; `result.trace` then holds the trace of that iteration.
    // Afterwards the appended row is removed again (loaded rows keep their numbers; rows at
    // the end of the table that were appended by scans are given back).
    //
    // For the identification this is the whole of "store, pin, search, unpin": the caller
    // does not call afpload or afpLockRow itself; it takes `match` as the match percentage,
    // `ref` as the reference for the update query (empty: add the fingerprint), and
    // `result.trace` as its trace so far, also when an error leaves this function. In the
    // iteration of n = rref (only possible when the table was set up again), the trace is
    // the one the previous iteration left, as in the loop.
    void ScanIdentify(const RAFP& afp, TAFPScanResult& result,
                      const TAFPScanOptions& options = TAFPScanOptions());

    // Fill callback of the cache reader (rows beyond the table grow it in blocks of 50000;
    // references with more than 60 values in p1 and in p2 are stored).
    void CacheFillCallback(int32_t fileindex, int32_t dsindex, int64_t dsglobindex,
                           const std::string& fguid, const RAFP& afp);

    // Filling from another reference source (the fingerprint memory): `BeginSourceLoad` sets
    // the mode and the source, `SourceFillCallback` receives (count, index from 1, name, afp)
    // and stores row index - 1, `FinishLoad` marks all rows as loaded references.
    void BeginSourceLoad(std::shared_ptr<TAFPRowSource> source, bool fullmemorymode);
    void SourceFillCallback(int32_t count, int32_t index, const std::string& filename,
                            const RAFP& afp);
    void FinishLoad();

    // A copy of the quick version of row r as a fingerprint (loaded when it exists).
    bool getquick(int32_t r, RAFP& quick);
    // The cache reader that filled the table (null before a load).
    std::shared_ptr<TAfpCacheBin> CacheReader() const;
    // The fingerprint memory that filled the table (null unless loadfromafpmemory ran).
    std::shared_ptr<TAFPmemory> Afpmemory() const;
    // Bytes held by the row bookkeeping, the quick arena and the cache indexes.
    struct MemoryFigures {
        std::size_t rowBytes = 0;     // per-row bookkeeping
        std::size_t quickBytes = 0;   // quick values (without headers)
        std::size_t quickBlockBytes = 0;  // quick blocks as stored (headers and values)
        std::size_t arenaBytes = 0;   // arena in use, headers and slack included
        std::size_t indexBytes = 0;   // cache reader indexes
        std::size_t fullRows = 0;     // rows whose full fingerprint is held
    };
    MemoryFigures Memory() const;

    struct Impl;

private:
    // Checks and grows the table for a record of the fill; false when the fill is ignored.
    bool PrepareFillRow(int64_t dsglobindex);
    // The on-demand fill of one batch of records: the quick versions are built straight from
    // the records' packed values, spread over `runner`, and stored under one lock, row by row
    // in record order, as the fill callback stores each record.
    // The on-demand fill in two steps: quick blocks built on the reading threads, then stored
    // in record order.
    void BuildFillBlocks(const TAfpCacheBatchItem* items, std::size_t count,
                         afpcomp_detail::FillBlocks& blocks);
    void StoreFillBlocks(const TAfpCacheBatchItem* items, std::size_t count,
                         const afpcomp_detail::FillBlocks& blocks);
    // Stores `afp` in row r (r < 0 appends) as the table's fills and afpload do: a full row
    // that is not loaded takes afp's sequences and typ, a missing quick version is built, and
    // without `keep` the full sequences are dropped again unless the row is pinned. A fill
    // (`fromFill`) takes over a row that a scan had appended.
    int32_t StoreRow(int32_t r, const RAFP& afp, bool keep, bool fromFill);
    // Reads a row's full fingerprint from its source (fingerprint memory, else cache files).
    bool LoadFromSource(int32_t index, RAFP& afp);
    // Full fingerprint of row `index`, read from the source and stored when the table is in
    // the on-demand mode and the row is not loaded. False when it cannot be had.
    bool FullRowForCompare(int32_t index, RAFP& full);
    // Scan rows: appended with a ticket, given back with it (a no-op once a fill took the row
    // over or the table was set up again).
    int32_t AppendScanRow(const RAFP& afp, uint64_t& ticket);
    void ReleaseScanRow(int32_t row, uint64_t ticket);

    // One run of ScanIdentify (afpscan.cpp).
    class IdentifyScan;

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> FbAbort{false};
    std::atomic<bool> FFullMemoryMode{true};
};

}  // namespace melvane
