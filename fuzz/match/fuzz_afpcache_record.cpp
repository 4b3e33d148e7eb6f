// Record decoder: any bytes either raise the record error or decode; a valid record written
// again decodes to the same fingerprint.
#include <cstdint>
#include <cstdlib>

#include "match/afpcachebin_unit.h"
#include "platform/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace melvane;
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
