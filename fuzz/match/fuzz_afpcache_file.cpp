// Cache file scanner: the input is one cache file. It is read in one chunk larger than any
// input (as the 10 MiB chunks read small files) and in small chunks whose size the first byte
// chooses, record by record and in batches; all must find the same records (or fail with the
// same message), and every record must be readable again by its number.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "match/afpcachebin_unit.h"
#include "platform/exception.h"

namespace {

std::string& Folder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/melvane-fuzz-cache-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

struct Outcome {
    std::string error;
    std::vector<std::string> guids;
    std::vector<int64_t> numbers;
    int64_t count = 0;
};

Outcome Scan(std::size_t chunk, bool batches) {
    using namespace melvane;
    Outcome o;
    TAfpCacheBin cache;
    cache.SetChunkSize(chunk);
    try {
        if (batches) {
            cache.InitBatches(Folder(), [&](const TAfpCacheBatchItem* items, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    TAfpCacheRecordView view;
                    ParseAfpCacheRecord(items[i].bytes, items[i].size, view);  // must not fail
                    if (!view.Usable()) continue;
                    o.guids.push_back(AfpCacheGuidText(view.guid));
                    o.numbers.push_back(items[i].dsglobindex);
                }
            });
        } else {
            cache.Init(Folder(), [&](int32_t, int32_t, int64_t g, const std::string& guid, const RAFP& afp) {
                if (!afp.loaded) std::abort();
                o.guids.push_back(guid);
                o.numbers.push_back(g);
            });
        }
        o.count = cache.DataCount();
        for (std::size_t i = 0; i < o.numbers.size(); ++i) {
            std::string guid;
            RAFP afp;
            if (!cache.Get(static_cast<int32_t>(o.numbers[i]), guid, afp) || guid != o.guids[i]) std::abort();
        }
    } catch (const Exception& e) {
        o.error = e.what();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t small = 1 + data[0] % 64;
    {
        std::ofstream out(Folder() + "/afp0.afpbin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    // Buffers of 10 MiB for every input would make the sanitised runs crawl.
    constexpr std::size_t kWhole = std::size_t{1} << 16;
    if (size - 1 > kWhole) return 0;
    const Outcome whole = Scan(kWhole, false);
    const auto same = [&](const Outcome& o) {
        return o.error == whole.error && o.guids == whole.guids && o.numbers == whole.numbers &&
               o.count == whole.count;
    };
    if (!same(Scan(small, false)) || !same(Scan(kWhole, true)) || !same(Scan(small, true))) std::abort();
    return 0;
}
