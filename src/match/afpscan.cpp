// The identification scan of TAFPComp: one new fingerprint against every loaded row, spread
// over the processors, with the answer of the row-by-row search.
//
// How it gets the sequential answer: the quick test of a row does not depend on any other
// row, so all quick tests can run at once. Rows that pass it get their full comparison right
// away, in the worker, pinned only for that comparison. Workers take chunks of rows in
// ascending order and record per chunk the rows that passed, with the full outcome or the
// error. A merge walks the finished chunks strictly in row order and applies the rules of the
// search (a better percentage replaces the best one and asks for the row's reference; a sure
// match with a reference ends the search); once it ends, no further chunks are started.
// Errors of rows the search never reached are dropped, as those rows would never have been
// compared.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>

#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"

namespace melvane {

using namespace afpcomp_detail;

namespace afpcomp_detail {

// Written so that the compiler turns it into byte-wise vector code.
uint32_t CountWithin(const uint8_t* __restrict a, const uint8_t* __restrict b, std::size_t n,
                     uint32_t tolerance) {
    const uint8_t tol = static_cast<uint8_t>(std::min<uint32_t>(tolerance, 255));
    uint32_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const uint8_t x = a[j], y = b[j];
        const uint8_t diff = static_cast<uint8_t>(x > y ? x - y : y - x);
        count += diff <= tol ? 1u : 0u;
    }
    return count;
}

}  // namespace afpcomp_detail

namespace {

const std::string kTracePrefix = "Dateiidentifikation rref=";

struct Query {
    char16_t typ = afpTypNone;
    uint32_t tolerance = 0;
    int32_t minproz = 100;
    std::vector<uint8_t> q1, q2;
    RAFP full;
    bool plausible = false;
    // Quick p1 lengths that the length test lets through (empty range when lo > hi).
    uint32_t lo = 1, hi = 0;
};

Query MakeQuery(const RAFP& afp) {
    Query q;
    q.typ = afp.typ;
    q.tolerance = static_cast<uint32_t>(ToleranceOf(afp.typ));
    q.minproz = MinProzOf(afp.typ, kAfpMinProzAudio, kAfpMinProzImage);
    q.q1 = BuildQuickSequence(afp.p1.data(), afp.p1.size());
    q.q2 = BuildQuickSequence(afp.p2.data(), afp.p2.size());
    q.full = afp;
    q.plausible = AfpPlausible(afp.p1, afp.p2);
    const std::size_t own = q.q1.size();
    if (own == 0 || q.q2.empty()) return q;
    // The accepted lengths form one interval around the own length; the same floating-point
    // test as the comparison finds its ends.
    const uint32_t maxLen = static_cast<uint32_t>(QuickSequenceLength(TBitStream7::kMaxValues));
    const auto accepted = [&](std::size_t m) {
        return LengthsComparable(std::max(own, m), std::min(own, m), false);
    };
    uint32_t lo = static_cast<uint32_t>(own), hi = static_cast<uint32_t>(own);
    while (lo > 1 && accepted(lo - 1)) --lo;
    while (hi < std::max<uint32_t>(maxLen, static_cast<uint32_t>(own)) && accepted(hi + 1)) ++hi;
    q.lo = lo;
    q.hi = hi;
    return q;
}

// The quick comparison of the new fingerprint (first, as the search calls it) with one row's
// quick block, after typ, plausibility and the length filter have passed.
bool QuickPasses(const Query& q, const uint8_t* block) {
    const std::size_t m1 = QuickLen1(block), m2 = QuickLen2(block);
    if (m1 < q.lo || m1 > q.hi || m2 == 0) return false;
    const uint8_t* r1 = block + kQuickHeader;
    const uint8_t* r2 = r1 + m1;
    const bool queryLonger = q.q1.size() >= m1;
    const std::size_t nS = queryLonger ? m1 : q.q1.size();
    const uint32_t count1 = CountWithin(q.q1.data(), r1, nS, q.tolerance);
    const std::size_t shortP2 = queryLonger ? m2 : q.q2.size();
    const std::size_t longP2 = queryLonger ? q.q2.size() : m2;
    const uint32_t count2 = shortP2 <= longP2 ? CountWithin(q.q2.data(), r2, shortP2, q.tolerance) : 0;
    const int32_t pct1 = static_cast<int32_t>(uint64_t{count1} * 100 / nS);
    const int32_t pct2 = static_cast<int32_t>(uint64_t{count2} * 100 / nS);
    return (pct1 + pct2) / 2 >= q.minproz;
}

struct Candidate {
    int32_t row = 0;
    bool full = false;    // the full comparison succeeded
    int32_t proz = 0;     // its percentage
    std::exception_ptr error;
};

struct Chunk {
    std::vector<Candidate> candidates;
    bool done = false;
};

}  // namespace

void TAFPComp::ScanIdentify(const RAFP& afp, TAFPScanResult& result, const TAFPScanOptions& options) {
    result = TAFPScanResult();
    const Query query = MakeQuery(afp);

    // The new fingerprint's own row, pinned; the snapshot of the rows to scan.
    uint64_t ticket = 0;
    const int32_t rref = AppendScanRow(afp, ticket);
    result.rref = rref;
    result.trace = kTracePrefix + std::to_string(rref) + " (Lck)";
    const std::string head = kTracePrefix + std::to_string(rref) + "(Lck) r=";

    std::shared_ptr<Impl::Rows> keepAlive;
    RowsView view;
    int32_t existing = 0;  // rows below this exist; rows from here to rowsToScan do not
    uint64_t scanEpoch = 0;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        result.rowsToScan = impl_->loaded.load();
        keepAlive = impl_->rows;
        existing = std::min(result.rowsToScan, keepAlive->rc);
        const std::size_t blocks = (static_cast<std::size_t>(existing) + Impl::Rows::kBlockRows - 1) >> Impl::Rows::kBlockBits;
        for (std::size_t b = 0; b < blocks; ++b) view.blocks.push_back(keepAlive->blocks[b].get());
        scanEpoch = impl_->epoch;
        impl_->activeScans.insert(scanEpoch);
    }
    const auto finish = [&] {
        {
            std::lock_guard<std::mutex> guard(impl_->lock);
            impl_->activeScans.erase(impl_->activeScans.find(scanEpoch));
            impl_->CollectRetiredLocked();
        }
        ReleaseScanRow(rref, ticket);
    };

    const int32_t chunkRows = std::max(1, options.chunkRows);
    const int32_t chunkCount = (existing + chunkRows - 1) / chunkRows;
    std::vector<Chunk> chunks(static_cast<std::size_t>(chunkCount));

    std::atomic<int32_t> nextChunk{0};
    std::atomic<int32_t> chunkLimit{chunkCount};  // no chunk from here on is started
    std::atomic<int64_t> checked{0}, quickCompared{0}, quickPassed{0}, fullCompared{0};
    std::mutex mergeLock;
    int32_t mergeCursor = 0;
    // Search state, advanced by the merge in row order.
    int32_t best = 0;
    std::string ref;
    std::string refBeforeLastChange;
    int32_t lastChangeRow = -1;
    int32_t stopRow = -1;
    std::exception_ptr stopError;
    std::exception_ptr workerError;

    const auto mergeCandidate = [&](const Candidate& c) {
        if (c.error) {
            stopRow = c.row;
            stopError = c.error;
            return;
        }
        if (!c.full || c.proz <= best) return;
        best = c.proz;
        const std::string before = ref;
        try {
            const bool hasRef = getReference(c.row, ref);
            if (ref != before) {
                refBeforeLastChange = before;
                lastChangeRow = c.row;
            }
            if (hasRef && c.proz > kAfpSureMatchProz) stopRow = c.row;
        } catch (...) {
            stopRow = c.row;
            stopError = std::current_exception();
        }
    };

    const auto fullCompare = [&](Candidate& c) {
        const int32_t n = c.row;
        if (n != rref) afpLockRow(n);
        try {
            RAFP row;
            if (FullRowForCompare(n, row)) {
                fullCompared.fetch_add(1, std::memory_order_relaxed);
                const CompareOutcome out = CompareSequences(
                    {query.full.p1.data(), query.full.p1.size()}, {query.full.p2.data(), query.full.p2.size()},
                    {row.p1.data(), row.p1.size()}, {row.p2.data(), row.p2.size()},
                    static_cast<int32_t>(query.tolerance), false);
                if (out.ran) {
                    c.proz = out.Proz();
                    c.full = c.proz >= query.minproz && query.plausible && AfpPlausible(row.p1, row.p2);
                }
            }
        } catch (...) {
            c.error = std::current_exception();
        }
        if (n != rref) afpUnlockRow(n);
    };

    // Rows that pass the cheap filters are gathered in small batches whose quick blocks are
    // prefetched before they are compared: the blocks lie scattered over the arena, and
    // waiting for each in turn would cost more than the comparison.
    constexpr int kBatch = 32;
    constexpr std::size_t kPrefetchBytes = 256;
    const auto scanChunk = [&](int32_t index, Chunk& chunk) {
        const int32_t first = index * chunkRows;
        const int32_t last = std::min(existing, first + chunkRows);
        int64_t nChecked = 0, nCompared = 0;
        int32_t batchRows[kBatch];
        const uint8_t* batchBlocks[kBatch];
        int batch = 0;
        const auto compareBatch = [&] {
            for (int i = 0; i < batch; ++i)
                if (QuickPasses(query, batchBlocks[i]))
                    chunk.candidates.push_back(Candidate{batchRows[i], false, 0, nullptr});
            nCompared += batch;
            batch = 0;
        };
        for (int32_t n = first; n < last; ++n) {
            const RowMeta& m = view.Row(n);
            const uint8_t flags = m.flags.load(std::memory_order_acquire);
            if (!(flags & kQuickLoaded)) continue;
            ++nChecked;
            if (!(flags & kPlausible) || !query.plausible) continue;
            if (m.typ.load(std::memory_order_relaxed) != query.typ) continue;
            const uint32_t len1 = m.quickLen1.load(std::memory_order_relaxed);
            if (len1 - query.lo > query.hi - query.lo) continue;
            const uint8_t* block = m.quick.load(std::memory_order_relaxed);
            for (std::size_t b = 0; b < kPrefetchBytes; b += 64) __builtin_prefetch(block + b);
            batchRows[batch] = n;
            batchBlocks[batch] = block;
            if (++batch == kBatch) compareBatch();
        }
        compareBatch();
        checked.fetch_add(nChecked, std::memory_order_relaxed);
        quickCompared.fetch_add(nCompared, std::memory_order_relaxed);
        quickPassed.fetch_add(static_cast<int64_t>(chunk.candidates.size()), std::memory_order_relaxed);
        for (Candidate& c : chunk.candidates) fullCompare(c);
    };

    const auto worker = [&] {
        try {
            while (true) {
                const int32_t index = nextChunk.fetch_add(1);
                if (index >= chunkLimit.load()) break;
                Chunk& chunk = chunks[static_cast<std::size_t>(index)];
                scanChunk(index, chunk);
                std::lock_guard<std::mutex> guard(mergeLock);
                chunk.done = true;
                while (stopRow < 0 && mergeCursor < chunkCount &&
                       chunks[static_cast<std::size_t>(mergeCursor)].done) {
                    for (const Candidate& c : chunks[static_cast<std::size_t>(mergeCursor)].candidates) {
                        mergeCandidate(c);
                        if (stopRow >= 0) break;
                    }
                    ++mergeCursor;
                }
                if (stopRow >= 0) chunkLimit.store(0);
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(mergeLock);
            if (!workerError) workerError = std::current_exception();
            chunkLimit.store(0);
        }
    };

    int32_t threads = options.threads > 0 ? options.threads
                                          : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t byRows = existing / std::max(1, options.minRowsPerThread);
    threads = std::max(1, std::min({threads, byRows, chunkCount}));
    {
        std::vector<std::thread> helpers;
        try {
            for (int32_t t = 1; t < threads; ++t) helpers.emplace_back(worker);
        } catch (...) {
            // Fewer helpers than wished: the others do the work.
        }
        worker();
        for (std::thread& t : helpers) t.join();
    }
    if (workerError) {
        finish();
        std::rethrow_exception(workerError);
    }

    result.rowsChecked = checked.load();
    result.quickCompared = quickCompared.load();
    result.quickPassed = quickPassed.load();
    result.fullCompared = fullCompared.load();
    result.match = best;
    result.ref = ref;
    result.stopped = stopRow >= 0 && !stopError;
    result.lastRow = stopRow >= 0 ? stopRow : result.rowsToScan - 1;

    // The trace of the last iteration (and of the one before when the last was the own row,
    // whose iteration keeps the trace it finds).
    const auto passedQuick = [&](int32_t n) {
        if (n < 0 || n >= existing) return false;
        const Chunk& chunk = chunks[static_cast<std::size_t>(n / chunkRows)];
        return std::any_of(chunk.candidates.begin(), chunk.candidates.end(),
                           [&](const Candidate& c) { return c.row == n; });
    };
    const auto iterationTrace = [&](int32_t n, const std::string& before, const std::string& refThen) {
        std::string trace = n != rref ? head + std::to_string(n) + " (Lck)" : before;
        const bool pinned = n != rref && n >= 0 && n < existing;
        if (pinned) afpLockRow(n);
        if (afpcheck(n)) trace = head + std::to_string(n) + " (Lck) (Q)";
        if (passedQuick(n)) trace = head + std::to_string(n) + " (Lck) (F)";
        trace += " GUID:" + refThen + " P1/2:" + std::to_string(afp.p1.size()) + "/" +
                 std::to_string(afp.p2.size());
        const int32_t rows = datacount();
        if (n >= 0 && n < rows && rref >= 0 && rref < rows)
            trace += " AFPnow/ref: " + std::to_string(afpLocked(n)) + "/" + std::to_string(afpLocked(rref));
        if (pinned) afpUnlockRow(n);
        return trace;
    };
    if (result.lastRow >= 0) {
        std::string before = result.trace;
        if (result.lastRow == rref && rref > 0) {
            const std::string refThen = lastChangeRow == rref ? refBeforeLastChange : ref;
            before = iterationTrace(rref - 1, result.trace, refThen);
        }
        result.trace = iterationTrace(result.lastRow, before, ref);
    }
    finish();
    if (stopError) std::rethrow_exception(stopError);
}

}  // namespace melvane
