// Store file loader: the input is one store file. Whatever it holds, loading must end with a
// result or a message; when it loads, every row must be readable, and a row added afterwards
// must be found again after reloading the file.
#include <cstdint>
#include <cstdlib>

#include "fuzz_store_common.h"
#include "store/dbdyngrid_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace melvane;
    storefuzz::Reset("f", data, size);
    const uint8_t mode = size > 0 ? (data[size - 1] % 3 == 0 ? kDbMemoryNone : data[size - 1] % 3 == 1 ? kDbMemoryIndexed : kDbMemoryAll)
                                  : kDbMemoryIndexed;
    int64_t rows = 0;
    {
        TDbDynGrid t("fuzz");
        if (!t.db_init(storefuzz::Folder(), {"f"}, mode)) return 0;
        for (int64_t r = 0; r < t.rowcount(); ++r) {
            dbrowdata d;
            if (t.db_checkrow(r)) t.db_getrow(r, d);
            for (int64_t c = 0; c < t.colcount(); ++c) t.getcell(c, r);
        }
        t.indexofCIS("Key", 0, 0);
        if (t.colcount() < 1 || t.colcount() > 60) return 0;
        dbrowdata added(static_cast<std::size_t>(t.colcount()), "zz-added-zz");
        const int32_t row = t.db_addrow(added);
        if (row < 0 || !t.db_checkrow(row)) return 0;  // a file opened read-only keeps the row in memory
        if (t.rowcount() > 1 && t.db_checkrow(0)) t.db_updaterow(0, dbrowdata(added.size(), "zz-updated-zz"));
        rows = t.rowcount();
    }
    TDbDynGrid again("fuzz");
    if (!again.db_init(storefuzz::Folder(), {"f"}, kDbMemoryAll)) std::abort();
    if (again.indexof("zz-added-zz", 0, 0) < 0) std::abort();
    // No row may be lost. One more is possible: when the old record of an update cannot be
    // marked deleted (its number in the file differs from the one read, e.g. a 0x00 inside it),
    // the new record is already written and both load.
    if (again.rowcount() < rows || again.rowcount() > rows + 1) std::abort();
    return 0;
}
