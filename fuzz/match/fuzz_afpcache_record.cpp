// Record decoder: any bytes either raise the record error or decode; a valid record written
// again decodes to the same fingerprint. The input read as packed values gives the same values
// with every unpacking kernel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "match/afpcachebin_unit.h"
#include "platform/exception.h"

namespace {

void CompareKernels(const uint8_t* data, size_t size) {
    using melvane::TBitStream7;
    const size_t count = std::min<size_t>(size * 8 / 7, TBitStream7::kMaxValues);
    std::vector<uint8_t> portable(count), other(count);
    TBitStream7::UnpackWith(TBitStream7::Kernel::Portable, data, count, portable.data());
    for (const auto kernel : {TBitStream7::Kernel::Bmi2, TBitStream7::Kernel::Avx512}) {
        if (!TBitStream7::KernelSupported(kernel)) continue;
        std::fill(other.begin(), other.end(), 0xFF);
        TBitStream7::UnpackWith(kernel, data, count, other.data());
        if (other != portable) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace melvane;
    CompareKernels(data, size);
    TAfpCacheRecord record;
    try {
        DecodeAfpCacheRecord(data, size, record);
    } catch (const Exception&) {
        return 0;
    }
    if (!record.Valid()) return 0;
    if (record.afp.p1.empty() || record.afp.p2.empty() || record.fguid.empty()) std::abort();
    for (uint8_t v : record.afp.p1)
        if (v > 127) std::abort();
    std::vector<uint8_t> again;
    try {
        again = TAfpCacheBin::AfpCacheEntryBytes(record.revision, record.afp);
    } catch (const Exception&) {
        return 0;  // two long sequences do not fit one record
    }
    TAfpCacheRecord back;
    DecodeAfpCacheRecord(again.data(), again.size(), back);
    if (!(back.afp.p1 == record.afp.p1) || !(back.afp.p2 == record.afp.p2) ||
        back.afp.typ != (record.afp.typ & 0xFF) || back.revision != (record.revision & 0xFF))
        std::abort();
    return 0;
}
