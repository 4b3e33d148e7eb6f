/*
 * Holds a table in memory as columns of text cells plus one tab-separated info text per row, and
 * carries row changes through to the database files it was loaded from. db_init sets fdbmode to 1
 * and loads the files; while fdbmode is 0, adding, updating and deleting rows is refused. Those
 * three put a state letter into the row's first info field and then call dbf_fileupdate for that
 * row. A cell in memory may hold kDbPlaceholderCell instead of its value, and db_getrow and
 * getcell then fetch the row from the file. Changes to cells and info texts are made under
 * fcs_Base.
 */
#include "store/dbdyngrid_unit.h"

#include <cstring>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/text_codec.h"
#include "store/dbdyngridimport_unit.h"
#include "store/dbtext.h"

namespace melvane {

TDbDynGrid::TDbDynGrid(const std::string& setdebugname) : TDbDynGridFileHandler(setdebugname) {
    resetfull();
}

// Exceptions stop here, because one that leaves a destructor ends the program.
TDbDynGrid::~TDbDynGrid() {
    try {
        db_done();
    } catch (...) {
    }
}

// With both update flags off, setcell changes memory only. db_init turns fdbfileupdateaktiv on
// again.
void TDbDynGrid::resetfull() {
    TExtCriticalSectionGuard guard(fcs_Base);
    resetbase();
    fdbfileupdateaktiv = false;
    fdbfileupdateonsetcell = false;
}

// The column count is read before the reset and put back after it. A grid that had columns comes
// back with one row; with a count of 0 no row is set.
void TDbDynGrid::resetkeepcols() {
    const int64_t cc = colcount();
    resetfull();
    TExtCriticalSectionGuard guard(fcs_Base);
    setcolcount_i(cc);
    if (cc > 0) setrowcount_i(1);
}

// In mode 0 the prefix "TDbDynGrid: addrow: " gives "TDbDynGrid: addrow: Nicht möglich in Modus
// 0".
std::string TDbDynGrid::modetext(const char* prefix) const {
    return std::string(prefix) + "Nicht möglich in Modus " + std::to_string(fdbmode);
}

// A row outside the grid gives an empty text instead of an error, so callers may pass an unchecked
// index.
std::string TDbDynGrid::rowinfo(int64_t r) const {
    if (r < 0 || r >= rowcount()) return "";
    return fdbrowsinf[static_cast<std::size_t>(r)];
}

bool TDbDynGrid::db_createfile(const std::string& datei, int64_t cc, const Rindexeinstellungen& indexeinst,
                               const std::string& ctype, const std::vector<std::string>* cparameter) {
    TExtCriticalSectionGuard guard(fcs_Base);
    return dbf_createfile(datei, cc, indexeinst, ctype, cparameter);
}

// The files are closed before their records are dropped from Fdbfiles. The column count outlives
// the call, since resetkeepcols restores it.
bool TDbDynGrid::db_done() {
    resetkeepcols();
    TExtCriticalSectionGuard guard(fcs_Base);
    dbf_closeallfiles();
    Fdbfiles.clear();
    return true;
}

// A blank path or an empty name list returns false before anything is touched. From db_done on,
// the files used before are closed, even if the new load fails.
bool TDbDynGrid::db_init(const std::string& dpfad, const Rdnamen& dnamen, uint8_t memorymode) {
    if (Trim(dpfad).empty() || dnamen.empty()) return false;
    db_done();
    {
        TExtCriticalSectionGuard guard(fcs_Base);
        // db_done kept the old column count, so it is set to 1 here; resetkeepcols then leaves one
        // column and one row, whatever was loaded before.
        setcolcount_i(1);
    }
    resetkeepcols();
    std::string folder = Trim(dpfad);
    // back() needs a non-empty text, which the check at the top ensures. "/data" becomes "/data/",
    // while "/data/" stays as it is.
    if (folder.back() != '/') folder += '/';
    if (!FolderExists(folder)) {
        ShowError(WithText("Pfad %s existiert nicht!", folder));
        return false;
    }
    fdbmemorymode = memorymode;
    fdbpfad = folder;
    fdbnamen.clear();
    // Names are kept in lower case and the file path is built from that form, so "Titel" and
    // "titel" lead to the same file.
    for (const auto& name : dnamen) fdbnamen.push_back(dbnamenrecord{dbtext::ToLower(name), 0});
    fdbmode = 1;
    fdbfileupdateaktiv = true;
    fdbfileupdateonsetcell = false;
    // -1 means that no file has been loaded yet. The first file sets the reference: if it has 12
    // columns, a later one that leaves the grid with 11 ends the load with an exception.
    int64_t referencecc = -1;
    try {
        for (std::size_t i = 0; i < fdbnamen.size(); ++i) {
            const std::string path = dbfilepath(fdbnamen[i].dbname);
            bool convertible = false;
            if (!TDBdyngridimport::checkheaderrevision(path, convertible)) {
                ShowError(std::string("db_init() ") + "Init Fehler (checkheaderrevision): " + "\r" +
                          fdbnamen[i].dbname + "!");
                return false;
            }
            if (convertible) {
                ShowMessageBox(MessageKind::Information,
                               "\"" + fdbnamen[i].dbname + ".db\"" + kDbLineBreak +
                                   "Es muss eine Datenkonvertierung durchgeführt werden. Dieser Vorgang passiert voll "
                                   "automatisch, benötigt aber einige Zeit!" +
                                   kDbLineBreak + kDbLineBreak +
                                   "Nach Abschluss der Konvertierung können Sie wie gewohnt weiter arbeiten.",
                               MessageButtons::Ok);
                // Nothing is called on the converter, creating it is enough. It is destroyed at
                // the end of this block, before dbf_addloadfile loads the same entry.
                TDBdyngridimport converter(path);
            }
            // The lock is taken anew for each file and only from here on, so the header check, the
            // message box and the conversion run without holding it.
            TExtCriticalSectionGuard guard(fcs_Base);
            if (!dbf_addloadfile(static_cast<int64_t>(i)))
                throw Exception("Init Fehler (laden): " + fdbnamen[i].dbname + "!");
            if (referencecc < 0) referencecc = colcount();
            else if (colcount() != referencecc)
                throw Exception("Sie haben mehrere Dateien mit unterschiedlichem CC geladen, laden Sie die Datein einzeln!");
        }
    } catch (const EAssertionFailed&) {
        // A failed assertion goes on to the caller, while other standard exceptions become a
        // message and the result false.
        throw;
    } catch (const std::exception& e) {
        ShowError(std::string("db_init() Exception: ") + e.what());
        return false;
    }
    return true;
}

// A normal db_init with kDbMemoryNone, during which the callback is set. It is cleared on return
// and on an exception alike, so a later db_init does not call it.
bool TDbDynGrid::db_initexport(const std::string& dpfad, const Rdnamen& dnamen, TExportEvent dsCallback) {
    FdbExortEvent = std::move(dsCallback);
    bool result = false;
    try {
        result = db_init(dpfad, dnamen, kDbMemoryNone);
    } catch (...) {
        FdbExortEvent = nullptr;
        throw;
    }
    FdbExortEvent = nullptr;
    return result;
}

// Cells are addressed column first, then row. The shorter of the two column counts limits the
// copy; r must be a valid row and the caller holds fcs_Base.
void TDbDynGrid::storecleaned(int64_t r, const dbrowdata& data) {
    for (std::size_t c = 0; c < fdaten.size() && c < data.size(); ++c)
        fdaten[c][static_cast<std::size_t>(r)] = dbtext::CleanValue(data[c]);
}

// Returns the index of the new row, or -1 when the mode or the column count rules it out. Once a
// row is taken its index is returned, even if a message reported that the file update failed.
int32_t TDbDynGrid::db_addrow(const dbrowdata& newdata) {
    if (fdbmode == 0) {
        ShowError(modetext("TDbDynGrid: addrow: "));
        return -1;
    }
    if (static_cast<int64_t>(newdata.size()) != colcount()) {
        ShowError(std::string("TDbDynGrid: addrow: ") + "Übergebene Spaltenanzahl stimmt nicht!");
        return -1;
    }
    TExtCriticalSectionGuard guard(fcs_Base);
    const int64_t row = takenextrow();
    // State C, then "x" in the fields still to be filled. Until they are, db_checkrow answers
    // false because of the C, and db_getrecinf gives -1 because "x" in field 3 is no number.
    fdbrowsinf[static_cast<std::size_t>(row)] = "C" + std::string("\tx\tx\tx\tx\tx\t");
    // setcell writes to the file only while this flag is on. It stays off until the whole row is
    // in place, and then the row is written once.
    fdbfileupdateaktiv = false;
    try {
        storecleaned(row, newdata);
    } catch (const std::exception& e) {
        ShowError(std::string("TDbDynGrid: addrow: Exception: ") + e.what());
    }
    fdbfileupdateaktiv = true;
    if (!dbf_fileupdate(row))
        ShowError("TDbDynGrid: addrow: row (" + std::to_string(row) + ") " + "Fehler beim Updaten der Datei!" + Quelle());
    return static_cast<int32_t>(row);
}

// True means that the row in memory has changed; a failed file write is shown as a message and
// does not alter the result.
bool TDbDynGrid::db_updaterow(int64_t r, const dbrowdata& updateddata) {
    if (fdbmode == 0) {
        ShowError(modetext("TDbDynGrid: updaterow: "));
        return false;
    }
    if (!db_checkrow(r)) {
        ShowError(std::string("TDbDynGrid: updaterow: ") + "Zeile wurde gelöscht");
        return false;
    }
    if (static_cast<int64_t>(updateddata.size()) != colcount()) {
        ShowError(std::string("TDbDynGrid: updaterow: ") + "Übergebene Spaltenanzahl stimmt nicht!");
        return false;
    }
    TExtCriticalSectionGuard guard(fcs_Base);
    // A reference, so setsubfield changes the stored info text itself.
    std::string& info = fdbrowsinf[static_cast<std::size_t>(r)];
    const std::string prefix = "TDbDynGrid: updaterow: row (" + std::to_string(r);
    const std::string state = getsubfield(info, 1);
    if (state.empty()) throw Exception(prefix + ") interne dbrowsinf ungültig!" + Quelle());
    if (state != "C" && !setsubfield(info, 1, "U")) throw Exception(prefix + ") interne dbrowsinf nicht setzbar!" + Quelle());
    fdbfileupdateaktiv = false;
    try {
        storecleaned(r, updateddata);
    } catch (const std::exception& e) {
        ShowError(std::string("TDbDynGrid: updaterow: Exception: ") + e.what());
        // This early exit must turn the flag on again too, or later setcell calls would no longer
        // reach the file.
        fdbfileupdateaktiv = true;
        return false;
    }
    fdbfileupdateaktiv = true;
    if (!dbf_fileupdate(r)) ShowError(prefix + ") " + "Fehler beim Updaten der Datei!" + Quelle());
    return true;
}

// Unlike db_updaterow, this throws when the file update fails. The row is emptied but not taken
// out of the columns, so the indexes of the rows behind it do not shift.
bool TDbDynGrid::db_delrow(int64_t r) {
    if (fdbmode == 0) {
        ShowError(modetext("TDbDynGrid: deleterow: "));
        return false;
    }
    if (!db_checkrow(r)) {
        ShowError(std::string("TDbDynGrid: deleterow: ") + "Zeile wurde gelöscht");
        return false;
    }
    if (r < 0 || r >= rowcount()) {
        ShowError(std::string("TDbDynGrid: deleterow ") + "Außerhalb Bereich");
        return false;
    }
    TExtCriticalSectionGuard guard(fcs_Base);
    std::string& info = fdbrowsinf[static_cast<std::size_t>(r)];
    const std::string prefix = "TDbDynGrid: delrow: row (" + std::to_string(r);
    if (getsubfield(info, 1).empty()) throw Exception(prefix + ") interne dbrowsinf ungültig!" + Quelle());
    if (!setsubfield(info, 1, "D")) throw Exception(prefix + ") interne dbrowsinf nicht setzbar!" + Quelle());
    if (!dbf_fileupdate(r)) throw Exception(prefix + ") Fehler beim Updaten der Datei!" + Quelle());
    // Comes after the file update, so the cells keep their contents when that fails.
    for (auto& column : fdaten) column[static_cast<std::size_t>(r)].clear();
    return true;
}

// True for a loaded row: "U\ttitel\t17" passes, while an empty info text or state C does not. An
// info text that has content but an empty first field breaks the format and throws.
bool TDbDynGrid::db_checkrow(int64_t r) {
    if (fdbmode == 0 || r < 0 || r >= rowcount()) return false;
    const std::string& info = fdbrowsinf[static_cast<std::size_t>(r)];
    if (info.empty()) return false;
    const std::string state = getsubfield(info, 1);
    if (state.empty())
        throw Exception("TDbDynGrid: delrow: row (" + std::to_string(r) + ") interne dbrowsinf ungültig!" + Quelle());
    return state != "C";
}

bool TDbDynGrid::db_getrow(int64_t r, dbrowdata& dbdata) {
    if (!db_checkrow(r)) {
        ShowError(std::string("TDbDynGrid: getrow: ") + "Zeile wurde gelöscht");
        return false;
    }
    dbdata.assign(fdaten.size(), std::string());
    bool placeholder = false;
    for (std::size_t c = 0; c < fdaten.size(); ++c) {
        dbdata[c] = fdaten[c][static_cast<std::size_t>(r)];
        placeholder = placeholder || dbdata[c] == kDbPlaceholderCell;
    }
    // One placeholder is enough to replace the whole copy with the row from the file. If that read
    // fails, the result is still true and dbdata keeps the placeholder, so callers that need the
    // value must test for it.
    if (placeholder) {
        TExtCriticalSectionGuard guard(fcs_Base);
        dbrowdata fromfile;
        if (dbfgetrowfromfile(r, fromfile)) dbdata = fromfile;
        else ShowError(std::string("TDbDynGrid: db_getrow: ") + "Nachladen aus Datei nicht möglich!" + Quelle());
    }
    return true;
}

// Field 2 of the info text is the file name and field 3 the record number. dname is set even when
// the result is false.
bool TDbDynGrid::db_getrecinf(int64_t r, std::string& dname, int64_t& rec) {
    if (fdbmode == 0) {
        ShowError(modetext("TDbDynGrid: getrecinf: "));
        return false;
    }
    const std::string info = rowinfo(r);
    dname = getsubfield(info, 2);
    const std::string number = getsubfield(info, 3);
    // The largest int64_t has 19 digits, so any number of up to 18 digits fits and stoll cannot
    // overflow.
    if (!dbtext::IsDigits(number) || number.size() > 18) {
        rec = -1;
        return false;
    }
    rec = std::stoll(number);
    return true;
}

// One entry per file, ended by a carriage return, such as "/data/titel.db offen:J readonly:N".
std::string TDbDynGrid::db_getdbfilesinf() const {
    std::string out;
    for (const auto& file : Fdbfiles)
        out += file.dateinamepfad + " offen:" + (file.isopen ? "J" : "N") + " readonly:" + (file.readonly ? "J" : "N") + "\r";
    return out;
}

std::string TDbDynGrid::getcell(int64_t c, int64_t r) {
    if (c < 0 || c >= colcount()) {
        ShowError("TDbDynGrid: getcell: col (" + std::to_string(c) + ")  " + "Außerhalb Bereich" + Quelle());
        return "";
    }
    if (r < 0 || r >= rowcount()) {
        ShowError("TDbDynGrid: getcell: row (" + std::to_string(r) + ")  " + "Außerhalb Bereich" + Quelle());
        return "";
    }
    const std::string cell = fdaten[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)];
    if (cell != kDbPlaceholderCell) return cell;
    dbrowdata row;
    // db_getrow may succeed with the placeholder still in the row, so the cell is tested once more
    // before it is handed out.
    if (!db_getrow(r, row) || static_cast<int64_t>(row.size()) <= c || row[static_cast<std::size_t>(c)] == kDbPlaceholderCell) {
        ShowError(std::string("TDbDynGrid: getcell: ") + "Nachladen aus Datei nicht möglich!" + Quelle());
        return "";
    }
    return row[static_cast<std::size_t>(c)];
}

void TDbDynGrid::setcell(int64_t c, int64_t r, const std::string& strdaten) {
    if (c < 0 || c >= colcount()) {
        ShowError("TDbDynGrid: setcell: col (" + std::to_string(c) + ")  " + "Außerhalb Bereich" + Quelle());
        return;
    }
    if (r < 0 || r >= rowcount()) {
        ShowError("TDbDynGrid: setcell: row (" + std::to_string(r) + ")  " + "Außerhalb Bereich" + Quelle());
        return;
    }
    TExtCriticalSectionGuard guard(fcs_Base);
    fdaten[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = dbtext::CleanValue(strdaten);
    // db_init leaves fdbfileupdateonsetcell off, so by default a cell change ends here. With it
    // on, each call updates the file for the whole row: five cells cost five updates, where
    // db_updaterow needs one.
    if (!(fdbfileupdateonsetcell && fdbmode > 0 && fdbfileupdateaktiv)) return;
    if (!db_checkrow(r)) {
        ShowError(std::string("TDbDynGrid: updaterowonsetcell: ") + "Zeile wurde gelöscht");
        return;
    }
    std::string& info = fdbrowsinf[static_cast<std::size_t>(r)];
    const std::string prefix = "TdynGrid: setcell: row (" + std::to_string(r);
    const std::string state = getsubfield(info, 1);
    if (state.empty()) throw Exception(prefix + ") interne dbrowsinf ungültig!" + Quelle());
    if (state != "C" && !setsubfield(info, 1, "U")) throw Exception(prefix + ") interne dbrowsinf nicht setzbar!" + Quelle());
    if (!dbf_fileupdate(r)) throw Exception(prefix + ") Fehler beim Updaten der Datei!" + Quelle());
}

// Exact match in memory, without loading placeholder cells. A negative offset counts as 0, one
// past the last row gives -1, and passing the last hit plus 1 finds the next.
int64_t TDbDynGrid::indexof(const std::string& ssearchkey, int64_t col, int64_t optrowoffset) const {
    if (rowcount() == 0 || col < 0 || col >= colcount()) return -1;
    const auto& column = fdaten[static_cast<std::size_t>(col)];
    for (int64_t r = std::max<int64_t>(optrowoffset, 0); r < rowcount(); ++r)
        if (column[static_cast<std::size_t>(r)] == ssearchkey) return r;
    return -1;
}

// Like indexof, but ignoring case. The key is folded once; plain ASCII cells are then compared
// byte by byte without building a folded copy of each.
int64_t TDbDynGrid::indexofCIS(const std::string& ssearchkey, int64_t col, int64_t optrowoffset) const {
    if (rowcount() == 0 || col < 0 || col >= colcount()) return -1;
    const std::string key = dbtext::ToLower(ssearchkey);
    const auto& column = fdaten[static_cast<std::size_t>(col)];
    for (int64_t r = std::max<int64_t>(optrowoffset, 0); r < rowcount(); ++r) {
        const std::string& cell = column[static_cast<std::size_t>(r)];
        // The folding keeps the byte length, so only cells as long as the key can match.
        if (cell.size() != key.size()) continue;
        bool equal = true;
        bool ascii = true;
        for (std::size_t i = 0; i < cell.size(); ++i) {
            const auto b = static_cast<unsigned char>(cell[i]);
            if (b >= 0x80) {
                ascii = false;
                break;
            }
            // "A" is 65 and becomes 97, "a"; other ASCII bytes are compared as they are.
            if (static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b) != key[i]) {
                equal = false;
                break;
            }
        }
        // The loop left equal at true when it met a byte from 0x80 up, so the whole cell is folded
        // and compared here. If an ASCII byte differed earlier, as with "xÜ" against "yü", ascii
        // is still true and this is skipped.
        if (!ascii) equal = dbtext::ToLower(cell) == key;
        if (equal) return r;
    }
    return -1;
}

// The log belongs to the lock fcs_Base, which gets both the switch and the callback; the grid
// keeps neither.
void TDbDynGrid::setdebuglog(bool wert, PcbEventOnLog OnLog) {
    fcs_Base.SetDoLog(wert);
    fcs_Base.SetOnLog(std::move(OnLog));
}

}  // namespace melvane
