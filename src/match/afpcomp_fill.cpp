// The on-demand fill of the comparison table from the cache files: quick versions built from
// the records' packed values on the reading threads, stored in record order.
#include <algorithm>

#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"

namespace melvane {

using namespace afpcomp_detail;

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

}  // namespace

void FillBlocks::Reset(std::size_t count) {
    bytes.clear();
    offset.assign(count, 0);
    size.assign(count, 0);
    plausible.assign(count, 0);
    usable.assign(count, 0);
    typ.assign(count, afpTypNone);
}

void TAFPComp::BuildFillBlocks(const TAfpCacheBatchItem* items, std::size_t count, FillBlocks& blocks) {
    blocks.Reset(count);
    if (FbAbort.load()) return;
    UnpackBuffers& buffers = ThreadBuffers();
    for (std::size_t i = 0; i < count; ++i) {
        // The reader checked the markers, so parsing cannot fail.
        TAfpCacheRecordView view;
        ParseAfpCacheRecord(items[i].bytes, items[i].size, view);
        if (!view.Usable()) continue;
        blocks.usable[i] = 1;
        blocks.typ[i] = view.typ;
        if (view.p1count < kAfpMinReferenceValues || view.p2count < kAfpMinReferenceValues) continue;
        TBitStream7::Unpack(view.p1, view.p1count, buffers.values1);
        TBitStream7::Unpack(view.p2, view.p2count, buffers.values2);
        blocks.offset[i] = blocks.bytes.size();
        blocks.plausible[i] = AppendQuickBlock(buffers.values1, view.p1count, buffers.values2,
                                               view.p2count, blocks.bytes);
        blocks.size[i] = blocks.bytes.size() - blocks.offset[i];
    }
}

void TAFPComp::StoreFillBlocks(const TAfpCacheBatchItem* items, std::size_t count, const FillBlocks& blocks) {
    if (FbAbort.load() || blocks.usable.size() != count) return;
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
        impl_->StoreFilledRowLocked(rows, static_cast<int32_t>(items[i].dsglobindex), blocks.typ[i],
                                    blocks.bytes.data() + blocks.offset[i], blocks.size[i],
                                    blocks.plausible[i] != 0);
    }
}

}  // namespace melvane
