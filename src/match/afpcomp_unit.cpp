/*
 * Holds a table of fingerprints, fills it from cache files or a row source, and compares two rows
 * by their short quick versions or by their full sequences. Full sequences stay in memory in full
 * memory mode or while a row is pinned; otherwise a comparison reads them again through
 * LoadFromSource. The table lock guards the bookkeeping, while reading records and comparing run
 * outside it. A source load runs from BeginSourceLoad through SourceFillCallback to FinishLoad,
 * and loadfromafpcache does a whole load in one call. A row from AppendScanRow is given back by
 * ReleaseScanRow with the ticket it was handed.
 */
#include "match/afpcomp_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "match/afpcomp_impl.h"

namespace melvane {

using namespace afpcomp_detail;

// ---------------------------------------------------------------------------------------------
// Table bookkeeping (lock held)

int32_t TAFPComp::Impl::AppendRowLocked(Rows& r) {
    // With 100 rows the new one is row 100 and rc becomes 101. Growing adds RowMeta blocks without
    // moving the old ones, so pointers in a RowsView stay valid.
    const int32_t row = r.rc;
    r.EnsureCapacity(row + 1);
    r.rc = row + 1;
    ResetRowLocked(r, row);
    return row;
}

// Clears the row's word first, so a scan that loads it from now on finds no quick block. A
// transient block is only retired, since a scan that saw the old word may still read it; an arena
// block stays until the whole table goes. Pins are lost with the full row, so a caller that must
// keep them saves them first.
void TAFPComp::Impl::ResetRowLocked(Rows& r, int32_t row) {
    r.Row(row).Reset();
    r.full.erase(row);
    auto t = r.transient.find(row);
    if (t != r.transient.end()) {
        RetireLocked(std::move(t->second.quick));
        r.transient.erase(t);
    }
    r.freeRows.erase(row);
}

void TAFPComp::Impl::EvictTransientLocked(Rows& r, int32_t row) { ResetRowLocked(r, row); }

void TAFPComp::Impl::TakeOverRowLocked(Rows& r, int32_t row) {
    // Flags and pins are read before the reset, which wipes both. A scan's own pin is not carried
    // over: its ReleaseScanRow will find no ticket for the row and so would not lower the count
    // again.
    const uint8_t flags = r.Row(row).Flags(std::memory_order_relaxed);
    int32_t pins = 0;
    auto it = r.full.find(row);
    if (it != r.full.end() && !(flags & kTransient)) pins = it->second.internalRefCount;
    ResetRowLocked(r, row);
    // The entry comes back unloaded, holding just the count, so that later unpins balance and
    // StoreRow still sees the row as pinned.
    if (pins != 0) r.full[row].internalRefCount = pins;
}

void TAFPComp::Impl::InstallQuickLocked(Rows& r, int32_t row, const QuickBlock& q,
                                        uint8_t extraFlags, uint64_t ticket) {
    InstallQuickLocked(r, row, q.bytes.data(), q.bytes.size(), q.plausible, extraFlags, ticket);
}

void TAFPComp::Impl::InstallQuickLocked(Rows& r, int32_t row, const uint8_t* bytes,
                                        std::size_t size, bool plausible, uint8_t extraFlags,
                                        uint64_t ticket) {
    // Scan blocks get their own allocation because they are freed one by one, which the arena
    // cannot do. Only arena blocks count in quickValues.
    const bool transient = extraFlags & kTransient;
    uint8_t* block;
    if (transient) {
        auto owned = std::make_unique<uint8_t[]>(size);
        block = owned.get();
        r.transient[row] = TransientRow{ticket, std::move(owned)};
    } else {
        block = r.arena.Allocate(size);
        r.quickValues += size - kQuickHeader;
    }
    std::memcpy(block, bytes, size);
    uint8_t flags = kQuickLoaded | extraFlags;
    if (plausible) flags |= kPlausible;
    // Comes last: the release store makes the copied bytes visible to a scan that sees
    // kQuickLoaded. Publish keeps the typ already in the word, so the typ has to be set before a
    // block is installed.
    r.Row(row).Publish(block, QuickLen1(block), flags);
}

// A row that is already filled keeps what it has: the typ changes only while no full row is
// loaded, and a block is installed only if there is none. A row taken over has lost its flags and
// therefore gets the new block.
void TAFPComp::Impl::StoreFilledRowLocked(Rows& rows, int32_t row, char16_t typ,
                                          const uint8_t* block, std::size_t size, bool plausible) {
    if (!rows.IsRow(row)) return;
    RowMeta& meta = rows.Row(row);
    if (meta.Flags(std::memory_order_relaxed) & (kTransient | kAppended)) TakeOverRowLocked(rows, row);
    auto it = rows.full.find(row);
    if (it == rows.full.end() || !it->second.loaded) meta.SetTyp(typ);
    if (!(meta.Flags(std::memory_order_relaxed) & kQuickLoaded))
        InstallQuickLocked(rows, row, block, size, plausible, 0, 0);
    DropFullIfUnusedLocked(rows, row);
}

// A pinned entry stays even without sequences, because the pin count lives in it.
void TAFPComp::Impl::DropFullIfUnusedLocked(Rows& r, int32_t row) {
    auto it = r.full.find(row);
    if (it != r.full.end() && it->second.internalRefCount <= 0) r.full.erase(it);
}

void TAFPComp::Impl::RetireLocked(std::unique_ptr<uint8_t[]> block) {
    if (!block) return;
    // The block is tagged with the current epoch and the collection then raises the epoch, which
    // separates it from scans that start later. With no scan active it is freed at once.
    retired.emplace_back(epoch, std::move(block));
    CollectRetiredLocked();
}

void TAFPComp::Impl::CollectRetiredLocked() {
    // A scan that started after a block was given back cannot have seen it.
    const uint64_t oldest = activeScans.empty() ? UINT64_MAX : *activeScans.begin();
    // If the smallest active epoch is 5, an entry tagged 4 goes and one tagged 5 stays, as 5 < 5
    // is false; once the smallest is 6, that one goes too. Without active scans the limit is
    // UINT64_MAX and the list empties.
    std::erase_if(retired, [&](const auto& entry) { return entry.first < oldest; });
    ++epoch;
}

void TAFPComp::Impl::ResizeLocked(Rows& r, int32_t rc) {
    for (auto it = r.transient.begin(); it != r.transient.end();) {
        // The iterator moves on before the eviction, which erases this very entry; erasing from an
        // unordered_map leaves the other iterators valid.
        const int32_t row = (it++)->first;
        EvictTransientLocked(r, row);
    }
    // Rows that afpload appended inside the range of the records are not references.
    for (int32_t row = 0; row < std::min(rc, r.rc); ++row)
        if (r.Row(row).Flags(std::memory_order_relaxed) & kAppended) TakeOverRowLocked(r, row);
    // Shrinking keeps the RowMeta blocks allocated, so a scan with an older RowsView reads reset
    // words there, not freed memory. Pins on the cut rows go with their entries.
    if (rc < r.rc) {
        for (int32_t row = rc; row < r.rc; ++row) r.Row(row).Reset();
        std::erase_if(r.full, [&](const auto& entry) { return entry.first >= rc; });
    } else {
        r.EnsureCapacity(rc);
        for (int32_t row = r.rc; row < rc; ++row) r.Row(row).Reset();
    }
    // Given-back rows below rc are now ordinary empty rows, which ReleaseScanRow must no longer
    // trim.
    r.freeRows.clear();
    r.rc = rc;
}

// ---------------------------------------------------------------------------------------------
// Life cycle and filling

TAFPComp::TAFPComp() : impl_(std::make_unique<Impl>()) { afploadsetup(0); }

// The reader is moved out under the lock but aborted after its release, because the fill callbacks
// take the same lock.
TAFPComp::~TAFPComp() {
    afploadsetup(0);
    std::shared_ptr<TAfpCacheBin> cache;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        cache = std::move(impl_->cache);
        impl_->readCache.reset();
        impl_->source.reset();
    }
    if (cache) cache->Abort();
}

// Counts scan rows too and, during a fill, the rows created ahead of their records.
int32_t TAFPComp::datacount() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->rows->rc;
}

// The row count at the end of the last completed load; rows appended since then are not in it.
int32_t TAFPComp::datacountloaded() const { return impl_->loaded.load(); }

void TAFPComp::Abort() {
    // Set before anything else, so that PrepareFillRow and SourceFillCallback turn records down
    // even before the reader or source is told. The copied pointers keep both alive during the
    // calls below.
    FbAbort.store(true);
    std::shared_ptr<TAfpCacheBin> cache;
    std::shared_ptr<TAFPRowSource> source;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        cache = impl_->cache;
        source = impl_->source;
    }
    if (cache) cache->Abort();
    if (source) source->Abort();
}

// Installs a new generation instead of clearing the old one, so a scan that holds the old Rows
// reads on undisturbed; its arena and full rows go with the last holder. An rc below 1 gives an
// empty table and the result false.
bool TAFPComp::afploadsetup(int32_t rc) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto fresh = std::make_shared<Impl::Rows>();
    if (rc >= 1) {
        fresh->EnsureCapacity(rc);
        fresh->rc = rc;
    }
    impl_->rows = std::move(fresh);
    return rc >= 1;
}

void TAFPComp::SetLoadOptions(const TAFPLoadOptions& options) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->loadOptions = options;
}

// Runs the whole fill before it returns. The table is not emptied here, and a failure of the
// reader is passed on as its exception after `readCache` has been switched.
bool TAFPComp::loadfromafpcache(const std::string& dbPath, bool fullmemorymode) {
    FFullMemoryMode.store(fullmemorymode);
    auto reader = std::make_shared<TAfpCacheBin>();
    TAFPLoadOptions options;
    // Rows now come from the cache files; a memory that filled the table before is no longer
    // their source. It is closed after the table lock is released: closing takes the store's
    // own lock, which is taken before the table lock while the memory fills the table.
    std::shared_ptr<TAFPRowSource> oldSource;
    std::shared_ptr<TAFPmemory> oldMemory;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        options = impl_->loadOptions;
        impl_->cache = reader;
        oldSource = std::move(impl_->source);
        oldMemory = std::move(impl_->FAfpmemory);
    }
    oldSource.reset();
    oldMemory.reset();
    if (options.chunkSize > 0) reader->SetChunkSize(options.chunkSize);
    try {
        if (fullmemorymode) {
            reader->Init(dbPath, [this](int32_t fileindex, int32_t dsindex, int64_t dsglobindex,
                                        const std::string& fguid, const RAFP& afp) {
                CacheFillCallback(fileindex, dsindex, dsglobindex, fguid, afp);
            });
        } else {
            // Quick versions are built on the reading threads, one per processor.
            const int threads = options.threads > 0
                                    ? options.threads
                                    : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
            // One batch's blocks per reading thread, from its prepare to its commit.
            std::vector<FillBlocks> blocks(static_cast<std::size_t>(threads));
            // `blocks` is captured by reference, so these functions may run only until
            // InitParallel returns. Each worker has its own slot and needs no lock to build in it.
            // Without a configured count, 16 processors give 8 threads, and an unknown number,
            // reported as 0, gives 1.
            TAfpCacheBatchReceiver receiver;
            receiver.prepare = [this, &blocks](const TAfpCacheBatchItem* items, std::size_t count, int worker) {
                BuildFillBlocks(items, count, blocks[static_cast<std::size_t>(worker)]);
            };
            receiver.commit = [this, &blocks](const TAfpCacheBatchItem* items, std::size_t count, int worker) {
                StoreFillBlocks(items, count, blocks[static_cast<std::size_t>(worker)]);
            };
            reader->InitParallel(dbPath, threads, std::move(receiver));
        }
    } catch (...) {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // Switched on failure too, because rows stored before the exception came from the new
        // reader.
        impl_->readCache = reader;
        throw;
    }
    const int64_t records = reader->DataCount();
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->readCache = reader;
    // The fill grows the table in whole steps, so the spare rows after the last record are cut off
    // here. If the last records gave no rows, the table is extended instead, which keeps row
    // numbers equal to record numbers.
    impl_->ResizeLocked(*impl_->rows, static_cast<int32_t>(std::min<int64_t>(records, INT32_MAX)));
    impl_->loaded.store(impl_->rows->rc);
    return true;
}

// Makes the row for a record exist; false means the record is to be dropped. INT32_MAX itself is
// refused because rc must be able to hold row + 1.
bool TAFPComp::PrepareFillRow(int64_t dsglobindex) {
    if (FbAbort.load() || dsglobindex < 0 || dsglobindex >= INT32_MAX) return false;
    const int32_t row = static_cast<int32_t>(dsglobindex);
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (!impl_->cache) return false;
        Impl::Rows& r = *impl_->rows;
        if (r.rc == 0) {
            r.EnsureCapacity(kAfpCompBlockRows);
            for (int32_t i = 0; i < kAfpCompBlockRows; ++i) r.Row(i).Reset();
            r.rc = kAfpCompBlockRows;
        }
        // Grow block by block until the record's row exists (records that were skipped
        // before may leave a gap of more than one block).
        while (row >= r.rc) {
            // Added in 64 bits, since rc plus a step may exceed int32_t. The cap still covers the
            // highest accepted row, INT32_MAX - 1.
            const int32_t grown = static_cast<int32_t>(std::min<int64_t>(int64_t{r.rc} + kAfpCompBlockRows, INT32_MAX));
            r.EnsureCapacity(grown);
            for (int32_t i = r.rc; i < grown; ++i) r.Row(i).Reset();
            r.rc = grown;
        }
    }
    return true;
}

void TAFPComp::CacheFillCallback(int32_t, int32_t, int64_t dsglobindex, const std::string&,
                                 const RAFP& afp) {
    if (!PrepareFillRow(dsglobindex)) return;
    // A record with too short a sequence leaves its row empty, so the rows after it do not shift.
    if (afp.p1.size() >= kAfpMinReferenceValues && afp.p2.size() >= kAfpMinReferenceValues)
        StoreRow(static_cast<int32_t>(dsglobindex), afp, FFullMemoryMode.load(), true);
}

void TAFPComp::BeginSourceLoad(std::shared_ptr<TAFPRowSource> source, bool fullmemorymode) {
    FFullMemoryMode.store(fullmemorymode);
    std::lock_guard<std::mutex> guard(impl_->lock);
    // From here on the source goes before the cache reader for single rows and references.
    impl_->source = std::move(source);
}

void TAFPComp::SourceFillCallback(int32_t count, int32_t index, const std::string&,
                                  const RAFP& afp) {
    if (FbAbort.load()) return;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // The source is gone when loadfromafpcache has taken over in the meantime; late rows of
        // the old load are then ignored.
        if (!impl_->source) return;
    }
    // The first row sizes the table for the whole load. `index` counts from 1, so index 1 goes to
    // row 0.
    if (datacount() == 0) afploadsetup(count);
    StoreRow(index - 1, afp, FFullMemoryMode.load(), true);
}

// Scan rows appended during the load are emptied and lose their tickets, so their later release
// changes nothing. The table keeps its size, and that size becomes the loaded count.
void TAFPComp::FinishLoad() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (auto it = impl_->rows->transient.begin(); it != impl_->rows->transient.end();) {
        const int32_t row = (it++)->first;
        impl_->EvictTransientLocked(*impl_->rows, row);
    }
    impl_->rows->freeRows.clear();
    impl_->loaded.store(impl_->rows->rc);
}

// A negative `r` appends a row; an `r` outside the table is returned with nothing stored. `keep`
// leaves the full sequences in memory, and `fromFill` lets the record claim a row that afpload or
// a scan had appended. The quick block is built before the lock is taken, so other threads do not
// wait for it.
int32_t TAFPComp::StoreRow(int32_t r, const RAFP& afp, bool keep, bool fromFill) {
    const QuickBlock quick = MakeQuickBlock(afp);
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    uint8_t appended = 0;
    if (r < 0) {
        r = impl_->AppendRowLocked(rows);
        appended = kAppended;
    }
    if (!rows.IsRow(r)) return r;
    RowMeta& meta = rows.Row(r);
    if (fromFill && (meta.Flags(std::memory_order_relaxed) & (kTransient | kAppended)))
        impl_->TakeOverRowLocked(rows, r);

    // Looked up only after the takeover, which may have erased or recreated the entry. Sequences
    // already loaded win: neither they nor their typ are overwritten.
    auto it = rows.full.find(r);
    const bool fullLoaded = it != rows.full.end() && it->second.loaded;
    const bool pinned = it != rows.full.end() && it->second.internalRefCount > 0;
    if (!fullLoaded) {
        meta.SetTyp(afp.typ);
        if (keep || pinned) {
            RAFP& full = rows.full[r];
            full.p1 = afp.p1;
            full.p2 = afp.p2;
            full.typ = afp.typ;
            full.loaded = true;
        }
    }
    // `appended` is nonzero only if this call added the row; the flag later lets a fill or
    // ResizeLocked reclaim it.
    if (!(meta.Flags(std::memory_order_relaxed) & kQuickLoaded))
        impl_->InstallQuickLocked(rows, r, quick, appended, 0);
    if (!keep) {
        // A pinned row keeps its sequences: its user compares them right now.
        auto f = rows.full.find(r);
        if (f != rows.full.end() && f->second.internalRefCount <= 0) rows.full.erase(f);
    }
    return r;
}

int32_t TAFPComp::afpload(int32_t r, const RAFP& afp) { return StoreRow(r, afp, true, false); }

int32_t TAFPComp::AppendScanRow(const RAFP& afp, uint64_t& ticket) {
    const QuickBlock quick = MakeQuickBlock(afp);
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    const int32_t r = impl_->AppendRowLocked(rows);
    // Row numbers are reused, tickets are not, even across table generations, so a late release
    // cannot hit a newer row of the same number.
    ticket = impl_->nextTicket++;
    rows.Row(r).SetTyp(afp.typ);
    RAFP& full = rows.full[r];
    full.p1 = afp.p1;
    full.p2 = afp.p2;
    full.typ = afp.typ;
    full.loaded = true;
    full.internalRefCount = 1;  // pinned for the scan
    // Typ and sequences are in place before this publishes the row to scans running without the
    // lock.
    impl_->InstallQuickLocked(rows, r, quick, kTransient, ticket);
    return r;
}

void TAFPComp::ReleaseScanRow(int32_t row, uint64_t ticket) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    auto t = rows.transient.find(row);
    if (t == rows.transient.end() || t->second.ticket != ticket) return;
    impl_->ResetRowLocked(rows, row);
    rows.freeRows.insert(row);
    const int32_t keepRows = impl_->loaded.load();
    // Only free rows at the end can be cut. With 100 loaded rows and scan rows 100 and 101,
    // releasing 100 first leaves rc at 102; releasing 101 then removes both and rc is 100 again.
    while (rows.rc > keepRows && rows.freeRows.count(rows.rc - 1) != 0) {
        rows.freeRows.erase(rows.rc - 1);
        --rows.rc;
    }
}

// ---------------------------------------------------------------------------------------------
// Row access

bool TAFPComp::getafp(int32_t r, RAFP& afp) {
    afp.Clear();
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    if (!rows.IsRow(r)) return false;
    auto it = rows.full.find(r);
    if (it != rows.full.end()) afp = it->second;
    // The typ comes from the row's word, so it is filled in even when the result is false because
    // no sequences are in memory.
    afp.typ = rows.Row(r).Typ();
    return afp.loaded;
}

bool TAFPComp::getquick(int32_t r, RAFP& quick) {
    quick.Clear();
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    if (!rows.IsRow(r)) return false;
    const RowMeta& m = rows.Row(r);
    if (!(m.Flags() & kQuickLoaded)) return false;
    const uint8_t* block = m.quick.load(std::memory_order_relaxed);
    const std::size_t n1 = QuickLen1(block), n2 = QuickLen2(block);
    // Sized for the full quick lengths, since ExpandQuickBlock also writes the trailing zeros that
    // the block does not store.
    std::vector<uint8_t> v(n1 + n2);
    ExpandQuickBlock(block, v.data());
    quick.p1 = RAFPValArray(std::vector<uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n1)));
    quick.p2 = RAFPValArray(std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(n1), v.end()));
    quick.typ = m.Typ();
    quick.loaded = true;
    return true;
}

// The pointers are copied under the lock and used after it. A source may take its own lock, which
// comes before the table lock during a fill, so calling it with the table lock held would reverse
// that order.
bool TAFPComp::LoadFromSource(int32_t index, RAFP& afp) {
    std::shared_ptr<TAFPRowSource> source;
    std::shared_ptr<TAfpCacheBin> cache;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        source = impl_->source;
        cache = impl_->readCache;
    }
    if (source) return source->GetRow(index, afp);
    if (cache) {
        std::string fguid;
        return cache->Get(index, fguid, afp);
    }
    return false;
}

bool TAFPComp::getReference(int32_t index, std::string& ref) {
    std::shared_ptr<TAFPRowSource> source;
    std::shared_ptr<TAfpCacheBin> cache;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        source = impl_->source;
        cache = impl_->readCache;
    }
    std::string found;
    bool ok = false;
    if (source) ok = source->GetReference(index, found);
    else if (cache) ok = cache->Get(index, found);
    // On failure the caller's `ref` keeps its old value.
    if (ok) ref = found;
    return ok;
}

void TAFPComp::afpLockRow(int32_t index) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    if (!rows.IsRow(index)) return;
    // Creates an entry without sequences if there is none; StoreRow then fills it even when it is
    // told not to keep full rows.
    ++rows.full[index].internalRefCount;
}

void TAFPComp::afpUnlockRow(int32_t index) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    if (!rows.IsRow(index)) return;
    RAFP& full = rows.full[index];
    --full.internalRefCount;
    // In on-demand mode the last unpin drops the sequences: after two pins the first unpin leaves
    // 1 and keeps them, the second leaves 0 and erases them. In full memory mode only an entry
    // that never got sequences is removed.
    if (full.internalRefCount <= 0 && !FFullMemoryMode.load()) {
        rows.full.erase(index);
    } else if (!full.loaded && full.internalRefCount == 0) {
        rows.full.erase(index);
    }
}

int32_t TAFPComp::afpLocked(int32_t index) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    if (!rows.IsRow(index)) return 0;
    auto it = rows.full.find(index);
    return it == rows.full.end() ? 0 : it->second.internalRefCount;
}

// Tells whether the quick block exists; the full sequences may still be absent.
bool TAFPComp::afpcheck(int32_t r) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    return rows.IsRow(r) && (rows.Row(r).Flags(std::memory_order_relaxed) & kQuickLoaded);
}

// Tests only sequences that are in memory and does not fetch missing ones, so false can also mean
// not loaded.
bool TAFPComp::afpvalidate(int32_t r) {
    RAFP full;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        Impl::Rows& rows = *impl_->rows;
        if (!rows.IsRow(r)) return false;
        auto it = rows.full.find(r);
        if (it == rows.full.end() || !it->second.loaded) return false;
        full = it->second;
    }
    return AfpPlausible(full.p1, full.p2);
}

bool TAFPComp::FullRowForCompare(int32_t index, RAFP& full) {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        Impl::Rows& rows = *impl_->rows;
        if (!rows.IsRow(index)) return false;
        auto it = rows.full.find(index);
        if (it != rows.full.end() && it->second.loaded) {
            full = it->second;
            return true;
        }
        // In full memory mode a missing row is final; the source is asked only in on-demand mode.
        if (FFullMemoryMode.load()) return false;
    }
    RAFP fromSource;
    if (!LoadFromSource(index, fromSource)) return false;
    // Stored with `keep`, so the next comparison finds the row in memory until it is unpinned for
    // the last time or the row is reset.
    StoreRow(index, fromSource, true, false);
    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    if (!rows.IsRow(index)) return false;
    // Looked up again because the lock was free in between: the table may have been replaced or
    // the row dropped, and then the result is false.
    auto it = rows.full.find(index);
    if (it == rows.full.end() || !it->second.loaded) return false;
    full = it->second;
    return true;
}

// `vortest` selects the quick versions, otherwise the full sequences are compared. The percentage,
// offset and texts are filled in whenever a comparison ran, so they can be set although the result
// is false.
bool TAFPComp::afpcomp(int32_t afpcompdataindex1, int32_t afpcompdataindex2, bool vortest,
                       bool durchschieben, int32_t minproz_audio, int32_t minproz_image,
                       std::string& vglinfo1, std::string& vglinfo2, int32_t& vglresofs,
                       int32_t& vglresproz) {
    vglresofs = 0;
    vglresproz = 0;
    vglinfo1.clear();
    vglinfo2.clear();

    // The quick versions are copied under the lock (a scan row's block is given back after its
    // scan); full sequences are shared references to arrays that never change. The comparison
    // itself runs without the lock.
    std::vector<uint8_t> quickCopy;
    Seq a1, a2, b1, b2;
    RAFP fullA, fullB;
    bool plausibleA = false, plausibleB = false;
    char16_t typ;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        Impl::Rows& rows = *impl_->rows;
        if (!rows.IsRow(afpcompdataindex1) || !rows.IsRow(afpcompdataindex2)) return false;
        const RowMeta& ma = rows.Row(afpcompdataindex1);
        const RowMeta& mb = rows.Row(afpcompdataindex2);
        typ = ma.Typ();
        // Tolerance and minimum percentage depend on the typ, so rows of different typ are not
        // compared.
        if (typ != mb.Typ()) return false;
        if (vortest) {
            const uint8_t fa = ma.Flags();
            const uint8_t fb = mb.Flags();
            if (!(fa & kQuickLoaded) || !(fb & kQuickLoaded)) return false;
            const uint8_t* qa = ma.quick.load(std::memory_order_relaxed);
            const uint8_t* qb = mb.quick.load(std::memory_order_relaxed);
            const std::size_t na = QuickLen1(qa) + QuickLen2(qa);
            const std::size_t nb = QuickLen1(qb) + QuickLen2(qb);
            // The extra byte keeps the buffer non-empty when both quick versions have no values.
            // The Seq pointers below point into it, so it must not be resized after this.
            quickCopy.resize(na + nb + 1);
            ExpandQuickBlock(qa, quickCopy.data());
            ExpandQuickBlock(qb, quickCopy.data() + na);
            a1 = {quickCopy.data(), QuickLen1(qa)};
            a2 = {a1.p + a1.n, QuickLen2(qa)};
            b1 = {quickCopy.data() + na, QuickLen1(qb)};
            b2 = {b1.p + b1.n, QuickLen2(qb)};
            // The quick test judges plausibility by the full rows as they were when the quick
            // versions were built: in the on-demand mode the full rows are not in memory.
            plausibleA = fa & kPlausible;
            plausibleB = fb & kPlausible;
        }
    }
    if (!vortest) {
        if (!FullRowForCompare(afpcompdataindex1, fullA)) return false;
        if (!FullRowForCompare(afpcompdataindex2, fullB)) return false;
        // These point into the arrays held by fullA and fullB, which therefore have to live until
        // the comparison is done.
        a1 = {fullA.p1.data(), fullA.p1.size()};
        a2 = {fullA.p2.data(), fullA.p2.size()};
        b1 = {fullB.p1.data(), fullB.p1.size()};
        b2 = {fullB.p2.data(), fullB.p2.size()};
        plausibleA = AfpPlausible(fullA.p1, fullA.p2);
        plausibleB = AfpPlausible(fullB.p1, fullB.p2);
    }

    const int32_t minproz = MinProzOf(typ, minproz_audio, minproz_image);
    const CompareOutcome out = CompareSequences(a1, a2, b1, b2, ToleranceOf(typ), durchschieben);
    if (!out.ran) return false;

    vglresproz = out.Proz();
    // Offset as a share of the longer sequence: ofs1 100 with nL 400 gives 25%. The share does not
    // depend on whether quick or full values were counted.
    const long pos = std::lrint(static_cast<double>(out.ofs1) * 100.0 / static_cast<double>(out.nL));
    const std::string head = std::to_string(vglresproz) + "% ";
    const std::string tail = " " + std::to_string(pos) + "%";
    const char* text1 = out.firstLonger ? kVglTextShorterFile : kVglTextLongerFile;
    const char* text2 = out.firstLonger ? kVglTextLongerFile : kVglTextShorterFile;
    vglinfo1 = head + text1 + tail;
    vglinfo2 = head + text2 + tail;
    // The sign tells which side is longer: an offset of 30 is returned as 30 if the first row is
    // the longer or equal one, and as -30 if the second is.
    vglresofs = out.firstLonger ? out.ofs1 : -out.ofs1;
    // Both halves must agree on the place: offsets 120 and 129 pass, 120 and 130 do not. The
    // percentage is the whole-number mean of both halves, so 80 and 71 count as 75.
    return vglresproz >= minproz && std::abs(out.ofs1 - out.ofs2) < kMaxOffsetSpread &&
           plausibleA && plausibleB;
}

std::shared_ptr<TAfpCacheBin> TAFPComp::CacheReader() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // During a load this is already the new reader, while single rows still come from `readCache`.
    return impl_->cache;
}

TAFPComp::MemoryFigures TAFPComp::Memory() const {
    MemoryFigures m;
    std::shared_ptr<TAfpCacheBin> cache;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        const Impl::Rows& rows = *impl_->rows;
        // Whole blocks are counted, not rows in use: 100000 rows need 2 blocks of 65536 rows at 16
        // bytes, which is 2 MiB plus the pointers.
        m.rowBytes = rows.blocks.size() * Impl::Rows::kBlockRows * sizeof(RowMeta) +
                     rows.blocks.capacity() * sizeof(void*);
        // Covers the values in the arena only; quickBlockBytes adds the header of each block, and
        // the separately allocated scan blocks are in neither figure.
        m.quickBytes = rows.quickValues;
        m.quickBlockBytes = rows.arena.InUseBytes();
        m.arenaBytes = rows.arena.ReservedBytes();
        m.fullRows = rows.full.size();
        cache = impl_->cache;
    }
    // Asked after the table lock is released, with the copied pointer keeping the reader alive.
    if (cache) m.indexBytes = cache->IndexMemoryBytes();
    return m;
}

}  // namespace melvane
