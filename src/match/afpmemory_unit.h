#pragma once
// The fingerprint memory: fingerprints already computed for local files, kept in one table of
// the record store ("dorn_memory.db" in a data folder), one row per file: file name, kind,
// and both sequences in their text form. It can fill the comparison table instead of the
// cache files.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "afp/afpconst_unit.h"
#include "store/dbdyngrid_unit.h"

namespace melvane {

// Receives every stored row while the memory is opened: record count, index from 1, name, afp.
using TAFPmemoryCallback =
    std::function<void(int32_t count, int32_t index, const std::string& filename, const RAFP& afp)>;

inline constexpr const char* kAfpMemoryName = "dorn_memory";
inline constexpr const char* kAfpMemoryContentType = "#AFPINF";
inline constexpr const char* kAfpMemoryRevisionKey = "AFPREV";
inline constexpr const char* kAfpMemoryMinRevision = "5";
inline constexpr int64_t kAfpMemoryColumns = 4;

class TAFPmemory {
public:
    TAFPmemory();
    ~TAFPmemory();
    TAFPmemory(const TAFPmemory&) = delete;
    TAFPmemory& operator=(const TAFPmemory&) = delete;

    // Opens (creating if needed) the memory in `dbpath`; with a callback every row is handed
    // to it while opening. True when the table is open.
    bool Init(const std::string& dbpath, TAFPmemoryCallback AFPmemoryCallback);
    int32_t Count() const;
    int32_t Find(const std::string& filename) const;
    bool Get(int32_t index, std::string& filename);
    bool Get(int32_t index, std::string& filename, RAFP& afp);
    bool Get(const std::string& filename, RAFP& afp);
    int32_t Add(const std::string& filename, const RAFP& afp);

    static bool ResetDataMemory(const std::string& dbpath, bool bConfirm);
    static bool DataMemoryExists(const std::string& dbpath);
    static std::string DataMemoryFile(const std::string& dbpath);

    TDbDynGrid* table() { return far_datamemory.get(); }

private:
    bool CreateStore(const std::string& file);
    void OpenStore(const std::string& dbpath);
    bool IsCurrent() const;
    static void RowToAfp(const dbrowdata& cells, RAFP& afp);

    std::string fdbpath;
    std::unique_ptr<TDbDynGrid> far_datamemory;
    TAFPmemoryCallback fAFPmemoryCallback;
};

}  // namespace melvane
