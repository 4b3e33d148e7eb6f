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

namespace {

const std::string kTracePrefix = "Dateiidentifikation rref=";

struct Query {
    char16_t typ = afpTypNone;
    uint32_t tolerance = 0;
    int32_t minproz = 100;
    std::vector<uint8_t> q1, q2;
    // near1[j]: positions below j where q1 lies within the tolerance of 0 (the quick values
    // a row does not store); likewise near2.
    std::vector<uint32_t> near1, near2;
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
    const auto nearZero = [&](const std::vector<uint8_t>& values) {
        std::vector<uint32_t> near(values.size() + 1, 0);
        for (std::size_t j = 0; j < values.size(); ++j) near[j + 1] = near[j] + (values[j] <= q.tolerance ? 1 : 0);
        return near;
    };
    q.near1 = nearZero(q.q1);
    q.near2 = nearZero(q.q2);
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

// Positions j < n where the query's value lies within the tolerance of the row's; the row
// stores its first `stored` values, the others are 0.
uint32_t CountWithinRow(const std::vector<uint8_t>& query, const std::vector<uint32_t>& nearZero,
                        const uint8_t* row, std::size_t stored, std::size_t n, uint32_t tolerance) {
    if (n <= stored) return CountWithin(query.data(), row, n, tolerance);
    return CountWithin(query.data(), row, stored, tolerance) + nearZero[n] - nearZero[stored];
}

// The quick comparison of the new fingerprint (first, as the search calls it) with one row's
// quick block, after typ, plausibility and the length filter have passed.
bool QuickPasses(const Query& q, const uint8_t* block) {
    const QuickView r = ViewQuickBlock(block);
    const std::size_t m1 = r.q1, m2 = r.q2;
    if (m1 < q.lo || m1 > q.hi || m2 == 0) return false;
    const bool queryLonger = q.q1.size() >= m1;
    const std::size_t nS = queryLonger ? m1 : q.q1.size();
    const uint32_t count1 = CountWithinRow(q.q1, q.near1, r.v1, r.s1, nS, q.tolerance);
    const int32_t pct1 = static_cast<int32_t>(uint64_t{count1} * 100 / nS);
    const std::size_t shortP2 = queryLonger ? m2 : q.q2.size();
    const std::size_t longP2 = queryLonger ? q.q2.size() : m2;
    if (shortP2 > longP2) return pct1 / 2 >= q.minproz;
    // Most rows fail already on p1: not even every position of p2 within the tolerance would
    // reach the minimum.
    const int32_t mostPct2 = static_cast<int32_t>(uint64_t{shortP2} * 100 / nS);
    if ((pct1 + mostPct2) / 2 < q.minproz) return false;
    const uint32_t count2 = CountWithinRow(q.q2, q.near2, r.v2, r.s2, shortP2, q.tolerance);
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

// Rows that pass the cheap filters are gathered in small batches whose quick blocks are
// prefetched before they are compared: the blocks lie scattered over the arena, and waiting
// for each in turn would cost more than the comparison.
class QuickBatch {
public:
    explicit QuickBatch(const Query& query) : query_(query) {}

    // `len1`: the row's quick p1 length. The part of the block the comparison reads first (its
    // header and p1, and as much of p2 again, at most kPrefetchBytes) is prefetched, by cache
    // line: asking for more lines than that stalls on the lines in flight.
    void Add(int32_t row, const uint8_t* block, uint32_t len1, Chunk& chunk) {
        const std::size_t bytes = std::min<std::size_t>(kQuickHeader + 2 * std::size_t{len1}, kPrefetchBytes);
        const auto first = reinterpret_cast<uintptr_t>(block) & ~uintptr_t{63};
        const auto last = (reinterpret_cast<uintptr_t>(block) + bytes - 1) & ~uintptr_t{63};
        for (uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
        rows_[size_] = row;
        blocks_[size_] = block;
        if (++size_ == kSize) Compare(chunk);
    }

    // Compares the rows gathered so far; the ones that pass become candidates of `chunk`.
    void Compare(Chunk& chunk) {
        for (int i = 0; i < size_; ++i)
            if (QuickPasses(query_, blocks_[i])) chunk.candidates.push_back(Candidate{rows_[i], false, 0, nullptr});
        compared_ += size_;
        size_ = 0;
    }

    int64_t Compared() const { return compared_; }

private:
    static constexpr int kSize = 32;
    static constexpr std::size_t kPrefetchBytes = 256;

    const Query& query_;
    int32_t rows_[kSize];
    const uint8_t* blocks_[kSize];
    int size_ = 0;
    int64_t compared_ = 0;
};

}  // namespace

// One identification scan. Workers take chunks of rows in ascending order, quick-test them,
// give the rows that pass their full comparison and mark the chunk done; whoever finishes a
// chunk merges every finished chunk that is next in row order. The scan's own row and its hold
// on given-back quick blocks are released when the object goes, on every path out.
class TAFPComp::IdentifyScan {
public:
    IdentifyScan(TAFPComp& comp, const RAFP& afp, const TAFPScanOptions& options, TAFPScanResult& result)
        : comp_(comp), afp_(afp), options_(options), result_(result), query_(MakeQuery(afp)) {}
    ~IdentifyScan() { Release(); }
    IdentifyScan(const IdentifyScan&) = delete;
    IdentifyScan& operator=(const IdentifyScan&) = delete;

    // Scans, fills the result, and raises what the row-by-row search would have raised.
    void Run();

private:
    void Begin();
    void Release();
    int32_t ThreadCount() const;
    void RunWorkers();
    void Work();
    void ScanChunk(int32_t index, Chunk& chunk);
    void FullCompare(Candidate& c);
    void MergeReadyChunks();
    void MergeCandidate(const Candidate& c);
    void FillResult();
    bool PassedQuick(int32_t n) const;
    std::string IterationTrace(int32_t n, const std::string& before, const std::string& refThen);
    void FinishTrace();

    TAFPComp& comp_;
    const RAFP& afp_;
    const TAFPScanOptions& options_;
    TAFPScanResult& result_;
    const Query query_;

    // The new fingerprint's own row, pinned, and the snapshot of the rows to scan.
    int32_t rref_ = -1;
    uint64_t ticket_ = 0;
    bool appended_ = false;
    std::string head_;
    std::shared_ptr<Impl::Rows> keepAlive_;
    RowsView view_;
    int32_t existing_ = 0;  // rows below this exist; rows from here to rowsToScan do not
    uint64_t scanEpoch_ = 0;
    bool registered_ = false;

    int32_t chunkRows_ = 1;
    int32_t chunkCount_ = 0;
    std::vector<Chunk> chunks_;
    std::atomic<int32_t> nextChunk_{0};
    std::atomic<int32_t> chunkLimit_{0};  // no chunk from here on is started
    std::atomic<int64_t> checked_{0}, quickCompared_{0}, quickPassed_{0}, fullCompared_{0};

    // Search state, advanced by the merge in row order (under mergeLock_).
    std::mutex mergeLock_;
    int32_t mergeCursor_ = 0;
    int32_t best_ = 0;
    std::string ref_;
    std::string refBeforeLastChange_;
    int32_t lastChangeRow_ = -1;
    int32_t stopRow_ = -1;
    std::exception_ptr stopError_;
    std::exception_ptr workerError_;
};

void TAFPComp::IdentifyScan::Begin() {
    rref_ = comp_.AppendScanRow(afp_, ticket_);
    appended_ = true;
    result_.rref = rref_;
    result_.trace = kTracePrefix + std::to_string(rref_) + " (Lck)";
    head_ = kTracePrefix + std::to_string(rref_) + "(Lck) r=";

    Impl& impl = *comp_.impl_;
    std::lock_guard<std::mutex> guard(impl.lock);
    result_.rowsToScan = impl.loaded.load();
    keepAlive_ = impl.rows;
    existing_ = std::min(result_.rowsToScan, keepAlive_->rc);
    const std::size_t blocks = (static_cast<std::size_t>(existing_) + Impl::Rows::kBlockRows - 1) >> Impl::Rows::kBlockBits;
    for (std::size_t b = 0; b < blocks; ++b) view_.blocks.push_back(keepAlive_->blocks[b].get());
    scanEpoch_ = impl.epoch;
    impl.activeScans.insert(scanEpoch_);
    registered_ = true;
}

void TAFPComp::IdentifyScan::Release() {
    if (registered_) {
        Impl& impl = *comp_.impl_;
        std::lock_guard<std::mutex> guard(impl.lock);
        impl.activeScans.erase(impl.activeScans.find(scanEpoch_));
        impl.CollectRetiredLocked();
        registered_ = false;
    }
    if (appended_) {
        comp_.ReleaseScanRow(rref_, ticket_);
        appended_ = false;
    }
}

void TAFPComp::IdentifyScan::Run() {
    Begin();
    chunkRows_ = std::max(1, options_.chunkRows);
    chunkCount_ = (existing_ + chunkRows_ - 1) / chunkRows_;
    chunks_.resize(static_cast<std::size_t>(chunkCount_));
    chunkLimit_.store(chunkCount_);
    RunWorkers();
    if (workerError_) std::rethrow_exception(workerError_);
    FillResult();
    FinishTrace();
    if (stopError_) std::rethrow_exception(stopError_);
}

int32_t TAFPComp::IdentifyScan::ThreadCount() const {
    const int32_t wished = options_.threads > 0
                               ? options_.threads
                               : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t byRows = existing_ / std::max(1, options_.minRowsPerThread);
    return std::max(1, std::min({wished, byRows, chunkCount_}));
}

void TAFPComp::IdentifyScan::RunWorkers() {
    const int32_t threads = ThreadCount();
    std::vector<std::thread> helpers;
    try {
        for (int32_t t = 1; t < threads; ++t) helpers.emplace_back([this] { Work(); });
    } catch (...) {
        // Fewer helpers than wished: the others do the work.
    }
    Work();
    for (std::thread& t : helpers) t.join();
}

void TAFPComp::IdentifyScan::Work() {
    try {
        while (true) {
            const int32_t index = nextChunk_.fetch_add(1);
            if (index >= chunkLimit_.load()) break;
            Chunk& chunk = chunks_[static_cast<std::size_t>(index)];
            ScanChunk(index, chunk);
            std::lock_guard<std::mutex> guard(mergeLock_);
            chunk.done = true;
            MergeReadyChunks();
            if (stopRow_ >= 0) chunkLimit_.store(0);
        }
    } catch (...) {
        std::lock_guard<std::mutex> guard(mergeLock_);
        if (!workerError_) workerError_ = std::current_exception();
        chunkLimit_.store(0);
    }
}

void TAFPComp::IdentifyScan::ScanChunk(int32_t index, Chunk& chunk) {
    const int32_t first = index * chunkRows_;
    const int32_t last = std::min(existing_, first + chunkRows_);
    int64_t nChecked = 0;
    QuickBatch batch(query_);
    // A row is compared when its quick block exists, it is plausible, its typ is the query's
    // and the length filter lets its quick p1 through. One load gives all of them.
    const uint64_t mask = kPlausible | RowMeta::kTypMask;
    const uint64_t wanted = RowMeta::Pack(kPlausible, query_.typ, 0);
    // The unsigned range test below lets every length through when the range is empty.
    const bool anyComparable = query_.plausible && query_.lo <= query_.hi;
    for (int32_t n = first; n < last; ++n) {
        const RowMeta& m = view_.Row(n);
        const uint64_t state = m.state.load(std::memory_order_acquire);
        if (!(state & kQuickLoaded)) continue;
        ++nChecked;
        if ((state & mask) != wanted || !anyComparable) continue;
        const uint32_t len1 = RowMeta::Len1Of(state);
        if (len1 - query_.lo > query_.hi - query_.lo) continue;
        batch.Add(n, m.quick.load(std::memory_order_relaxed), len1, chunk);
    }
    batch.Compare(chunk);
    checked_.fetch_add(nChecked, std::memory_order_relaxed);
    quickCompared_.fetch_add(batch.Compared(), std::memory_order_relaxed);
    quickPassed_.fetch_add(static_cast<int64_t>(chunk.candidates.size()), std::memory_order_relaxed);
    for (Candidate& c : chunk.candidates) FullCompare(c);
}

void TAFPComp::IdentifyScan::FullCompare(Candidate& c) {
    const int32_t n = c.row;
    if (n != rref_) comp_.afpLockRow(n);
    try {
        RAFP row;
        if (comp_.FullRowForCompare(n, row)) {
            fullCompared_.fetch_add(1, std::memory_order_relaxed);
            const RAFP& q = query_.full;
            const CompareOutcome out = CompareSequences({q.p1.data(), q.p1.size()}, {q.p2.data(), q.p2.size()},
                                                        {row.p1.data(), row.p1.size()}, {row.p2.data(), row.p2.size()},
                                                        static_cast<int32_t>(query_.tolerance), false);
            if (out.ran) {
                c.proz = out.Proz();
                c.full = c.proz >= query_.minproz && query_.plausible && AfpPlausible(row.p1, row.p2);
            }
        }
    } catch (...) {
        c.error = std::current_exception();
    }
    if (n != rref_) comp_.afpUnlockRow(n);
}

// With mergeLock_ held.
void TAFPComp::IdentifyScan::MergeReadyChunks() {
    while (stopRow_ < 0 && mergeCursor_ < chunkCount_ && chunks_[static_cast<std::size_t>(mergeCursor_)].done) {
        for (const Candidate& c : chunks_[static_cast<std::size_t>(mergeCursor_)].candidates) {
            MergeCandidate(c);
            if (stopRow_ >= 0) break;
        }
        ++mergeCursor_;
    }
}

void TAFPComp::IdentifyScan::MergeCandidate(const Candidate& c) {
    if (c.error) {
        stopRow_ = c.row;
        stopError_ = c.error;
        return;
    }
    if (!c.full || c.proz <= best_) return;
    best_ = c.proz;
    const std::string before = ref_;
    try {
        const bool hasRef = comp_.getReference(c.row, ref_);
        if (ref_ != before) {
            refBeforeLastChange_ = before;
            lastChangeRow_ = c.row;
        }
        if (hasRef && c.proz > kAfpSureMatchProz) stopRow_ = c.row;
    } catch (...) {
        stopRow_ = c.row;
        stopError_ = std::current_exception();
    }
}

void TAFPComp::IdentifyScan::FillResult() {
    result_.rowsChecked = checked_.load();
    result_.quickCompared = quickCompared_.load();
    result_.quickPassed = quickPassed_.load();
    result_.fullCompared = fullCompared_.load();
    result_.match = best_;
    result_.ref = ref_;
    result_.stopped = stopRow_ >= 0 && !stopError_;
    result_.lastRow = stopRow_ >= 0 ? stopRow_ : result_.rowsToScan - 1;
}

bool TAFPComp::IdentifyScan::PassedQuick(int32_t n) const {
    if (n < 0 || n >= existing_) return false;
    const Chunk& chunk = chunks_[static_cast<std::size_t>(n / chunkRows_)];
    return std::any_of(chunk.candidates.begin(), chunk.candidates.end(), [&](const Candidate& c) { return c.row == n; });
}

std::string TAFPComp::IdentifyScan::IterationTrace(int32_t n, const std::string& before, const std::string& refThen) {
    std::string trace = n != rref_ ? head_ + std::to_string(n) + " (Lck)" : before;
    const bool pinned = n != rref_ && n >= 0 && n < existing_;
    if (pinned) comp_.afpLockRow(n);
    if (comp_.afpcheck(n)) trace = head_ + std::to_string(n) + " (Lck) (Q)";
    if (PassedQuick(n)) trace = head_ + std::to_string(n) + " (Lck) (F)";
    trace += " GUID:" + refThen + " P1/2:" + std::to_string(afp_.p1.size()) + "/" + std::to_string(afp_.p2.size());
    const int32_t rows = comp_.datacount();
    if (n >= 0 && n < rows && rref_ >= 0 && rref_ < rows)
        trace += " AFPnow/ref: " + std::to_string(comp_.afpLocked(n)) + "/" + std::to_string(comp_.afpLocked(rref_));
    if (pinned) comp_.afpUnlockRow(n);
    return trace;
}

// The trace of the last iteration (and of the one before when the last was the own row, whose
// iteration keeps the trace it finds).
void TAFPComp::IdentifyScan::FinishTrace() {
    if (result_.lastRow < 0) return;
    std::string before = result_.trace;
    if (result_.lastRow == rref_ && rref_ > 0) {
        const std::string refThen = lastChangeRow_ == rref_ ? refBeforeLastChange_ : ref_;
        before = IterationTrace(rref_ - 1, result_.trace, refThen);
    }
    result_.trace = IterationTrace(result_.lastRow, before, ref_);
}

void TAFPComp::ScanIdentify(const RAFP& afp, TAFPScanResult& result, const TAFPScanOptions& options) {
    result = TAFPScanResult();
    IdentifyScan scan(*this, afp, options, result);
    scan.Run();
}

}  // namespace melvane
