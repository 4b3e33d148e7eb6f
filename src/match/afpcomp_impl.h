#pragma once
// Internals of TAFPComp shared by the table operations and the identification scan.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <new>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "match/afpcomp_unit.h"
#include "platform/huge_buffer.h"

namespace melvane::afpcomp_detail {

// Quick block of a row, as stored in the arena:
//   0  2  Q1, length of the quick p1 (host order)
//   2  2  Q2, length of the quick p2
//   4  .. the first StoredQuickValues(Q1) values of the quick p1, then the first
//         StoredQuickValues(Q2) of the quick p2
// The last positions of a quick sequence have no complete group of 21 values and are 0. How
// many that are at least follows from the quick length alone: a sequence of quick length Q has
// 20Q+21 to 20Q+40 values, so even the longest completes its groups only up to
// StoredQuickValues(Q). The positions from there on are 0 in every quick sequence of length Q
// and are not stored; a comparison counts them from the other sequence alone.
inline constexpr std::size_t kQuickHeader = 4;

inline uint16_t QuickLen1(const uint8_t* block) {
    uint16_t n;
    std::memcpy(&n, block, 2);
    return n;
}
inline uint16_t QuickLen2(const uint8_t* block) {
    uint16_t n;
    std::memcpy(&n, block + 2, 2);
    return n;
}

// Quick values stored of a quick sequence of length q (the others are 0).
inline constexpr std::size_t StoredQuickValues(std::size_t q) {
    if (q == 0) return 0;
    const std::size_t longest = 20 * q + 40;  // values of the longest sequence of that quick length
    const std::size_t groups = (longest - 21) / 22 + 1;
    return groups < q ? groups : q;
}

inline std::size_t QuickBlockSize(std::size_t q1, std::size_t q2) {
    return kQuickHeader + StoredQuickValues(q1) + StoredQuickValues(q2);
}

// The parts of a quick block.
struct QuickView {
    const uint8_t* v1;  // stored values of the quick p1
    std::size_t q1, s1;  // its length and the values stored
    const uint8_t* v2;
    std::size_t q2, s2;
};

inline QuickView ViewQuickBlock(const uint8_t* block) {
    QuickView v;
    v.q1 = QuickLen1(block);
    v.q2 = QuickLen2(block);
    v.s1 = StoredQuickValues(v.q1);
    v.s2 = StoredQuickValues(v.q2);
    v.v1 = block + kQuickHeader;
    v.v2 = v.v1 + v.s1;
    return v;
}

// The whole quick sequences of a block, p1 then p2, zeros included (q1 + q2 bytes).
void ExpandQuickBlock(const uint8_t* block, uint8_t* out);

// Row flags.
inline constexpr uint8_t kQuickLoaded = 1;  // the quick block exists
inline constexpr uint8_t kPlausible = 2;    // the full row passed the plausibility test
inline constexpr uint8_t kTransient = 4;    // appended by a scan, given back after it
inline constexpr uint8_t kAppended = 8;     // appended by afpload, not by a fill

// Bookkeeping of one row: 16 bytes. The row's flags, the typ of its full row and the length of
// its quick p1 (for the length filter) share one word, so that a scan reads them with one load.
// The quick block is written, and its place stored, before the word is stored with release
// order; a scan loads the word with acquire order. Only holders of the table lock write.
struct RowMeta {
    std::atomic<const uint8_t*> quick{nullptr};
    std::atomic<uint64_t> state{Pack(0, afpTypNone, 0)};

    static constexpr int kTypShift = 8;
    static constexpr int kLen1Shift = 24;
    static constexpr uint64_t kTypMask = uint64_t{0xFFFF} << kTypShift;

    static constexpr uint64_t Pack(uint8_t flags, char16_t typ, uint16_t len1) {
        return flags | (uint64_t{typ} << kTypShift) | (uint64_t{len1} << kLen1Shift);
    }
    static uint8_t FlagsOf(uint64_t state) { return static_cast<uint8_t>(state & 0xFF); }
    static char16_t TypOf(uint64_t state) { return static_cast<char16_t>((state & kTypMask) >> kTypShift); }
    static uint16_t Len1Of(uint64_t state) { return static_cast<uint16_t>(state >> kLen1Shift); }

    uint8_t Flags(std::memory_order order = std::memory_order_acquire) const { return FlagsOf(state.load(order)); }
    char16_t Typ() const { return TypOf(state.load(std::memory_order_acquire)); }

    // Lock held.
    void SetTyp(char16_t typ) {
        const uint64_t old = state.load(std::memory_order_relaxed);
        state.store((old & ~kTypMask) | (uint64_t{typ} << kTypShift), std::memory_order_release);
    }
    void Publish(const uint8_t* block, uint16_t len1, uint8_t flags) {
        quick.store(block, std::memory_order_relaxed);
        state.store(Pack(flags, TypOf(state.load(std::memory_order_relaxed)), len1), std::memory_order_release);
    }
    void Reset() { state.store(Pack(0, afpTypNone, 0), std::memory_order_release); }
};
static_assert(sizeof(RowMeta) == 16, "row bookkeeping must stay small");

// Append-only storage for quick blocks. Blocks never move; memory is given back with the
// whole table.
class QuickArena {
public:
    static constexpr std::size_t kChunk = std::size_t{4} << 20;

    uint8_t* Allocate(std::size_t n) {
        if (chunks_.empty() || used_ + n > chunkSize_) {
            chunkSize_ = std::max(kChunk, n);
            chunks_.push_back(NewChunk(chunkSize_));
            used_ = 0;
            reserved_ += chunkSize_;
        }
        uint8_t* p = chunks_.back().get() + used_;
        used_ += n;
        inUse_ += n;
        return p;
    }
    std::size_t ReservedBytes() const { return reserved_; }
    std::size_t InUseBytes() const { return inUse_; }

private:
    using Chunk = HugeBuffer;
    static Chunk NewChunk(std::size_t bytes) { return NewHugeBuffer(bytes); }

    std::vector<Chunk> chunks_;
    std::size_t chunkSize_ = 0;
    std::size_t used_ = 0;
    std::size_t reserved_ = 0;
    std::size_t inUse_ = 0;
};

struct TransientRow {
    uint64_t ticket = 0;
    std::unique_ptr<uint8_t[]> quick;
};

// One generation of the table. Replaced as a whole by afploadsetup; scans keep the
// generation they started on alive.
struct Rows {
    static constexpr int kBlockBits = 16;
    static constexpr int32_t kBlockRows = int32_t{1} << kBlockBits;

    std::vector<std::unique_ptr<RowMeta[]>> blocks;
    int32_t rc = 0;
    QuickArena arena;
    std::size_t quickValues = 0;
    // Full rows that are loaded or pinned; typ lives in RowMeta.
    std::unordered_map<int32_t, RAFP> full;
    std::unordered_map<int32_t, TransientRow> transient;
    std::set<int32_t> freeRows;  // given-back scan rows not yet at the end of the table

    RowMeta& Row(int32_t r) { return blocks[static_cast<std::size_t>(r) >> kBlockBits][r & (kBlockRows - 1)]; }
    bool IsRow(int32_t r) const { return r >= 0 && r < rc; }
    void EnsureCapacity(int32_t rows) {
        while (static_cast<int64_t>(blocks.size()) * kBlockRows < rows)
            blocks.push_back(std::make_unique<RowMeta[]>(kBlockRows));
    }
};

// A snapshot for reading rows without the lock.
struct RowsView {
    std::vector<RowMeta*> blocks;
    const RowMeta& Row(int32_t r) const {
        return blocks[static_cast<std::size_t>(r) >> Rows::kBlockBits][r & (Rows::kBlockRows - 1)];
    }
};

// Quick blocks of one batch of the on-demand fill, built by one reading thread.
struct FillBlocks {
    std::vector<uint8_t> bytes;             // the blocks one after the other
    std::vector<std::size_t> offset, size;  // size 0: the record gives no row
    std::vector<uint8_t> plausible;
    std::vector<uint8_t> usable;            // valid and of an accepted revision
    std::vector<char16_t> typ;

    void Reset(std::size_t count);
};

// Appends the quick block of p1/p2 (header and values) to `out`; true when both sequences
// are plausible.
bool AppendQuickBlock(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2,
                      std::vector<uint8_t>& out);

// The quick block of a fingerprint, built outside the lock.
struct QuickBlock {
    std::vector<uint8_t> bytes;  // header and values
    bool plausible = false;
};
QuickBlock MakeQuickBlock(const RAFP& afp);
// The same into `out`, reusing its storage.
void BuildQuickBlock(const uint8_t* p1, std::size_t n1, const uint8_t* p2, std::size_t n2,
                     QuickBlock& out);
// Quick values of `values` into `out`: the first `count` values of the quick sequence
// (QuickSequenceLength(length) when left out).
void BuildQuickInto(const uint8_t* values, std::size_t length, uint8_t* out, std::size_t count = SIZE_MAX);
// max - min of the values, -1 for none. With `enough`, the reading may end as soon as the
// values read so far spread that far: the result is then at least `enough` (and at most the
// whole span); below `enough` it is exact.
int32_t ValueSpan(const uint8_t* values, std::size_t length, int32_t enough = INT32_MAX);
// Both with the 512-bit kernels (`wide`, when the processor has AVX-512 VBMI) or the portable
// ones; they give the same results. The plain forms use the wide kernels where they can.
bool QuickWideSupported();
void BuildQuickIntoWith(bool wide, const uint8_t* values, std::size_t length, uint8_t* out,
                        std::size_t count = SIZE_MAX);
int32_t ValueSpanWith(bool wide, const uint8_t* values, std::size_t length, int32_t enough = INT32_MAX);

// Outcome of comparing two fingerprints (steps up to the percentages).
struct CompareOutcome {
    bool ran = false;          // lengths allowed a comparison
    bool firstLonger = true;   // the first fingerprint is the long one (also on equal length)
    int32_t best1 = 0, best2 = 0, ofs1 = 0, ofs2 = 0;
    std::size_t nL = 0;
    int32_t Proz() const { return (best1 + best2) / 2; }
};

struct Seq {
    const uint8_t* p = nullptr;
    std::size_t n = 0;
};

// The best offsets of p1 and p2 must lie closer than this for a match.
inline constexpr int32_t kMaxOffsetSpread = 10;

int32_t ToleranceOf(char16_t typ);
int32_t MinProzOf(char16_t typ, int32_t minproz_audio, int32_t minproz_image);
// Whether the length test lets a short piece of nS values be compared with a long one of nL.
bool LengthsComparable(std::size_t nL, std::size_t nS, bool durchschieben);
CompareOutcome CompareSequences(Seq a1, Seq a2, Seq b1, Seq b2, int32_t tolerance,
                                bool durchschieben);
// Positions j < n with |a[j] - b[j]| <= tolerance; with the 512-bit kernel (`wide`) where the
// processor has it, or the portable one; they give the same count.
uint32_t CountWithin(const uint8_t* a, const uint8_t* b, std::size_t n, uint32_t tolerance);
uint32_t CountWithinWith(bool wide, const uint8_t* a, const uint8_t* b, std::size_t n, uint32_t tolerance);

}  // namespace melvane::afpcomp_detail

namespace melvane {

struct TAFPComp::Impl {
    using Rows = afpcomp_detail::Rows;

    mutable std::mutex lock;  // the table lock
    std::shared_ptr<Rows> rows = std::make_shared<Rows>();
    std::atomic<int32_t> loaded{0};
    std::shared_ptr<TAfpCacheBin> cache;      // the reader that fills (or filled) the table
    // The reader that single rows and references are read from. While a new reader fills
    // the table it is still the previous one, whose records the loaded rows came from.
    std::shared_ptr<TAfpCacheBin> readCache;
    std::shared_ptr<TAFPRowSource> source;
    std::shared_ptr<TAFPmemory> FAfpmemory;  // the memory behind `source` when it filled the table
    uint64_t nextTicket = 1;
    TAFPLoadOptions loadOptions;

    // Given-back quick blocks of scan rows stay alive until every scan that might still read
    // them without the lock has ended.
    uint64_t epoch = 1;
    std::multiset<uint64_t> activeScans;
    std::vector<std::pair<uint64_t, std::unique_ptr<uint8_t[]>>> retired;

    // All of the following expect `lock` held.
    int32_t AppendRowLocked(Rows& r);
    void ResetRowLocked(Rows& r, int32_t row);
    void EvictTransientLocked(Rows& r, int32_t row);
    // A fill claims a row that afpload or a scan had appended: the row is emptied (pins of
    // afpload rows are kept, their users unpin them).
    void TakeOverRowLocked(Rows& r, int32_t row);
    void InstallQuickLocked(Rows& r, int32_t row, const afpcomp_detail::QuickBlock& q,
                            uint8_t extraFlags, uint64_t ticket);
    // The same for a block given as bytes (header and values).
    void InstallQuickLocked(Rows& r, int32_t row, const uint8_t* block, std::size_t size,
                            bool plausible, uint8_t extraFlags, uint64_t ticket);
    // A record of the on-demand fill with its quick block built: stored in `row` as the
    // fill stores it (see TAFPComp::BatchFillCallback).
    void StoreFilledRowLocked(Rows& r, int32_t row, char16_t typ, const uint8_t* block,
                              std::size_t size, bool plausible);
    void DropFullIfUnusedLocked(Rows& r, int32_t row);
    void RetireLocked(std::unique_ptr<uint8_t[]> block);
    void CollectRetiredLocked();
    void ResizeLocked(Rows& r, int32_t rc);
};

}  // namespace melvane
