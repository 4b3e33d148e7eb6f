// The on-demand fill of the comparison table from the cache files: quick versions built from
// the records' packed values on all processors, stored in record order.
#include <algorithm>
#include <exception>

#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"

namespace melvane {

using namespace afpcomp_detail;

namespace afpcomp_detail {

PartRunner::PartRunner(int threads) {
    for (int i = 1; i < threads; ++i) helpers_.emplace_back([this] { Help(); });
}

PartRunner::~PartRunner() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

void PartRunner::TakeParts() {
    try {
        for (std::size_t part = next_.fetch_add(1); part < parts_; part = next_.fetch_add(1)) (*work_)(part);
    } catch (...) {
        // The first failure (a lack of memory) reaches the caller of Run; the other parts are
        // left undone.
        next_.store(parts_);
        std::lock_guard<std::mutex> guard(lock_);
        if (!error_) error_ = std::current_exception();
    }
}

void PartRunner::Help() {
    uint64_t seen = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait(guard, [&] { return stop_ || (active_ && generation_ != seen); });
            if (stop_) return;
            seen = generation_;
            // A helper that wakes after all parts were taken stays out: the caller does not
            // wait for it.
            if (next_.load() >= parts_) continue;
            ++running_;
        }
        TakeParts();
        {
            std::lock_guard<std::mutex> guard(lock_);
            --running_;
        }
        changed_.notify_all();
    }
}

void PartRunner::Run(std::size_t parts, const std::function<void(std::size_t)>& work) {
    if (helpers_.empty() || parts <= 1) {
        for (std::size_t part = 0; part < parts; ++part) work(part);
        return;
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> guard(lock_);
        work_ = &work;
        parts_ = parts;
        next_.store(0);
        active_ = true;
        ++generation_;
    }
    changed_.notify_all();
    TakeParts();
    // Every part is taken now; wait for the helpers that still work on theirs.
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return running_ == 0; });
    active_ = false;
    work_ = nullptr;
    std::swap(error, error_);
    guard.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace afpcomp_detail

namespace {

// The unpacked values of one record, per thread.
struct UnpackBuffers {
    uint8_t values1[TBitStream7::kMaxValues];
    uint8_t values2[TBitStream7::kMaxValues];
};

UnpackBuffers& ThreadBuffers() {
    thread_local std::unique_ptr<UnpackBuffers> buffers = std::make_unique<UnpackBuffers>();
    return *buffers;
}

void BuildPart(const TAfpCacheBatchItem* items, std::size_t count, std::size_t part, FillBlocks& blocks) {
    std::vector<uint8_t>& bytes = blocks.partBytes[part];
    UnpackBuffers& buffers = ThreadBuffers();
    const std::size_t end = std::min(count, (part + 1) * FillBlocks::kRecordsPerPart);
    for (std::size_t i = part * FillBlocks::kRecordsPerPart; i < end; ++i) {
        // The reader checked the markers, so parsing cannot fail.
        TAfpCacheRecordView view;
        ParseAfpCacheRecord(items[i].bytes, items[i].size, view);
        if (!view.Usable()) continue;
        blocks.usable[i] = 1;
        blocks.typ[i] = view.typ;
        if (view.p1count < kAfpMinReferenceValues || view.p2count < kAfpMinReferenceValues) continue;
        TBitStream7::Unpack(view.p1, view.p1count, buffers.values1);
        TBitStream7::Unpack(view.p2, view.p2count, buffers.values2);
        blocks.offset[i] = bytes.size();
        blocks.plausible[i] = AppendQuickBlock(buffers.values1, view.p1count, buffers.values2,
                                               view.p2count, bytes);
        blocks.size[i] = bytes.size() - blocks.offset[i];
    }
}

}  // namespace

void FillBlocks::Reset(std::size_t count) {
    const std::size_t parts = (count + FillBlocks::kRecordsPerPart - 1) / FillBlocks::kRecordsPerPart;
    if (partBytes.size() < parts) partBytes.resize(parts);
    for (std::size_t p = 0; p < parts; ++p) partBytes[p].clear();
    offset.assign(count, 0);
    size.assign(count, 0);
    plausible.assign(count, 0);
    usable.assign(count, 0);
    typ.assign(count, afpTypNone);
}

void TAFPComp::BatchFillCallback(const TAfpCacheBatchItem* items, std::size_t count,
                                 CacheFillWork& work) {
    if (FbAbort.load()) return;
    FillBlocks& blocks = work.blocks;
    blocks.Reset(count);
    const std::size_t parts = (count + FillBlocks::kRecordsPerPart - 1) / FillBlocks::kRecordsPerPart;
    work.runner.Run(parts, [&blocks, items, count](std::size_t part) { BuildPart(items, count, part, blocks); });

    // The table grows as record by record would make it grow: block by block until the row of
    // the last record that the fill receives exists.
    int64_t last = -1;
    for (std::size_t i = 0; i < count; ++i)
        if (blocks.usable[i] && items[i].dsglobindex < INT32_MAX) last = std::max(last, items[i].dsglobindex);
    if (last < 0 || !PrepareFillRow(last)) return;

    std::lock_guard<std::mutex> guard(impl_->lock);
    Impl::Rows& rows = *impl_->rows;
    for (std::size_t i = 0; i < count; ++i) {
        if (FbAbort.load()) break;
        if (blocks.size[i] == 0 || items[i].dsglobindex >= INT32_MAX) continue;
        const std::size_t part = i / FillBlocks::kRecordsPerPart;
        impl_->StoreFilledRowLocked(rows, static_cast<int32_t>(items[i].dsglobindex), blocks.typ[i],
                                    blocks.partBytes[part].data() + blocks.offset[i], blocks.size[i],
                                    blocks.plausible[i] != 0);
    }
}

}  // namespace melvane
