#pragma once
// In-memory layout of the record store: one text array per column, the row information of
// every row, the free-slot list of deleted records in the files, and the growth of the row
// capacity.
#include <cstdint>
#include <string>
#include <vector>

#include "store/synobj_unit.h"

namespace melvane {

using dbrowdata = std::vector<std::string>;
using dbrowdatatype = std::vector<std::string>;
using dbcoldatatype = std::vector<dbrowdatatype>;
using Rindexeinstellungen = std::vector<bool>;
using Rdnamen = std::vector<std::string>;

struct dbnamenrecord {
    std::string dbname;  // file name without folder and extension, lower-cased
    int64_t maxrec = 0;  // highest record number seen in that file
};

// A cell holding only this character exists in the file but is not kept in memory.
inline constexpr char kDbPlaceholder = 27;
inline const std::string kDbPlaceholderCell(1, kDbPlaceholder);
// Line break inside the store's messages: LF, then CR.
inline constexpr const char* kDbLineBreak = "\n\r";
inline constexpr int64_t kDbInitialGrowthStep = 10000;

// Memory modes: which columns keep their values in memory.
inline constexpr uint8_t kDbMemoryNone = 0;      // none
inline constexpr uint8_t kDbMemoryIndexed = 5;   // the file's index settings decide
inline constexpr uint8_t kDbMemoryAll = 9;       // all

class TDbDynGridBase {
public:
    explicit TDbDynGridBase(const std::string& debugname);
    virtual ~TDbDynGridBase() = default;
    TDbDynGridBase(const TDbDynGridBase&) = delete;
    TDbDynGridBase& operator=(const TDbDynGridBase&) = delete;

    int64_t colcount() const { return static_cast<int64_t>(fdaten.size()); }
    int64_t rowcount() const { return fdaten.empty() ? 0 : ferc; }
    int64_t intenalmrc() const { return fmrc; }
    int64_t growthstep() const { return fdatamemblockcurrent; }
    uint8_t memorymode() const { return fdbmemorymode; }
    const std::string& debugname() const { return fdebugname; }

    // Growth step for a requested row count (the step only ever increases).
    static int64_t GrowthStepFor(int64_t n);

protected:
    // Both require the table lock.
    virtual void setcolcount_i(int64_t value);
    virtual void setrowcount_i(int64_t value);
    void raisegrowthstep(int64_t n);
    // Everything back to a table without columns and rows (lock held).
    void resetbase();
    // Shows an error message of the store (one OK button).
    static void ShowError(const std::string& text);
    std::string Quelle() const { return std::string(kDbLineBreak) + "Quelle:" + fdebugname; }

    int64_t fmrc = 0;
    int64_t ferc = 0;
    TExtCriticalSection fcs_Base;
    std::string fdbpfad;
    std::vector<dbnamenrecord> fdbnamen;
    uint8_t fdbmemorymode = kDbMemoryIndexed;
    int64_t fdbmode = 0;
    int64_t fdatamemblockcurrent = kDbInitialGrowthStep;
    dbcoldatatype fdaten;
    std::vector<std::string> fdbrowsinf;
    std::vector<std::string> fdbrowsinfdeleted;
    int64_t fdbrowsinfdeletedrowindex = -1;
    std::string fdebugname;
};

}  // namespace melvane
