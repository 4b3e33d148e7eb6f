#pragma once
// The record store table: text cells in a fixed number of columns, created as a file, opened
// from one or more files of equal layout, searched, read and changed row by row, every change
// written to its file at once. Every operation that touches rows, cells or files holds the
// table lock; the searches and getters read without it.
#include <cstdint>
#include <string>
#include <vector>

#include "store/dbdyngridfilehandler_unit.h"

namespace melvane {

class TDbDynGrid : public TDbDynGridFileHandler {
public:
    explicit TDbDynGrid(const std::string& setdebugname);
    ~TDbDynGrid() override;

    bool db_createfile(const std::string& datei, int64_t cc, const Rindexeinstellungen& indexeinst,
                       const std::string& ctype, const std::vector<std::string>* cparameter);
    bool db_init(const std::string& dpfad, const Rdnamen& dnamen, uint8_t memorymode);
    bool db_initexport(const std::string& dpfad, const Rdnamen& dnamen, TExportEvent dsCallback);
    bool db_done();
    int64_t db_getmode() const { return fdbmode; }

    virtual int32_t db_addrow(const dbrowdata& newdata);
    virtual bool db_updaterow(int64_t r, const dbrowdata& updateddata);
    virtual bool db_delrow(int64_t r);
    bool db_getrow(int64_t r, dbrowdata& dbdata);
    bool db_checkrow(int64_t r);
    bool db_getrecinf(int64_t r, std::string& dname, int64_t& rec);
    std::string db_getdbfilesinf() const;

    std::string getcell(int64_t c, int64_t r);
    std::string getcellRaw(int64_t c, int64_t r) { return getcell(c, r); }
    virtual void setcell(int64_t c, int64_t r, const std::string& strdaten);

    int64_t indexof(const std::string& ssearchkey, int64_t col, int64_t optrowoffset = 0) const;
    int64_t indexofCIS(const std::string& ssearchkey, int64_t col, int64_t optrowoffset = 0) const;

    void setdebuglog(bool wert, PcbEventOnLog OnLog);

    bool updateonsetcell() const { return fdbfileupdateonsetcell; }
    void setupdateonsetcell(bool value) { fdbfileupdateonsetcell = value; }
    // The row information of a row ("" for a free row), for diagnosis.
    std::string rowinfo(int64_t r) const;

private:
    void resetfull();
    void resetkeepcols();
    std::string modetext(const char* prefix) const;
    void storecleaned(int64_t r, const dbrowdata& data);

    bool fdbfileupdateaktiv = false;
    bool fdbfileupdateonsetcell = false;
};

}  // namespace melvane
