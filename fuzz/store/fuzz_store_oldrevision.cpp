// Conversion of old store revisions: the input is an old-revision file (its mark and
// revision letter are forced so that the conversion runs). Conversion and loading must end
// with a result or a message, and the backup must hold the input unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_store_common.h"
#include "store/dbdyngrid_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace melvane;
    if (size < 16) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    bytes.replace(0, 3, "#DB");
    bytes[15] = (data[15] & 1) ? 'A' : 'B';
    storefuzz::Reset("o", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    {
        TDbDynGrid t("fuzz");
        t.db_init(storefuzz::Folder(), {"o"}, kDbMemoryIndexed);
        for (int64_t r = 0; r < t.rowcount(); ++r)
            for (int64_t c = 0; c < t.colcount(); ++c) t.getcell(c, r);
    }
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(storefuzz::Folder())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("o.db.oldrevision", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (kept != bytes) std::abort();
        ++backups;
    }
    if (backups != 1) std::abort();
    return 0;
}
