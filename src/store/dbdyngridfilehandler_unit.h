#pragma once
// The store's files: the 1024-byte header, records framed by 0x02 with fields ended by 0x05,
// loading into memory, reading single rows back, and writing every change at once.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "store/dbdyngridbase_unit.h"

namespace melvane {

// Layout of a store file. Header (1024 bytes; numbers are ASCII digits padded with "0"):
inline constexpr std::size_t kDbHeaderSize = 1024;
inline constexpr std::size_t kDbHeaderMarkOfs = 0;        // "#DB"
inline constexpr std::size_t kDbHeaderRevisionOfs = 15;   // revision letter
inline constexpr std::size_t kDbHeaderCountOfs = 17;      // record count, 10 digits
inline constexpr std::size_t kDbHeaderColsOfs = 28;       // column count, 10 digits
inline constexpr std::size_t kDbHeaderIndexOfs = 39;      // "1"/"0" per column
inline constexpr std::size_t kDbHeaderIndexSize = 60;
inline constexpr std::size_t kDbHeaderTypeOfs = 100;      // content type
inline constexpr std::size_t kDbHeaderTypeSize = 60;
inline constexpr std::size_t kDbHeaderParamOfs = 161;     // content parameters, CR LF lines
inline constexpr std::size_t kDbHeaderParamMax = 862;     // characters; byte 1023 stays 0
inline constexpr std::size_t kDbNumberDigits = 10;
inline constexpr char kDbRevision = 'C';
// Records: 0x02 before each record; fields (status, then one per column) end with 0x05;
// values start with the UTF-8 byte order mark; 0x00 pads a record written into a larger slot.
inline constexpr char kDbRecordStart = 0x02;
inline constexpr char kDbFieldEnd = 0x05;
inline constexpr const char* kDbBom = "\xEF\xBB\xBF";
// A status field is the record number, TAB and the delete flag: at least 12 bytes, and a
// record unit shorter than 16 kept bytes is not a record.
inline constexpr std::size_t kDbMinRecordBytes = 16;
inline constexpr std::size_t kDbFileBufSize = 1048577;
inline constexpr std::size_t kDbUnitBufSize = 102400;

// Reads the open file `f` from its start in chunks of at most kDbFileBufSize bytes (smaller
// files in one chunk) and hands each to `take` with its file offset. Raises the system's text
// on a read error.
void ReadDbFileChunks(int f, const std::function<void(const char* bytes, std::size_t size, int64_t offset)>& take);

// Per loaded record: file index, header record count, records read so far, the row's texts.
using TExportEvent = std::function<void(int32_t db, int32_t count, int32_t index, const dbrowdata& rd)>;

enum class mergesubfieldrule {
    mergesubfields_default,
    mergesubfields_use1,
    mergesubfields_use2,
    mergesubfields_pref1,
    mergesubfields_pref2
};

struct dbdatei {
    std::string dateinamepfad;
    UniqueFd f;  // the open file; none when closed
    bool isopen = false;
    bool readonly = false;
};

class TDbDynGridFileHandler : public TDbDynGridBase {
public:
    explicit TDbDynGridFileHandler(const std::string& debugname);
    ~TDbDynGridFileHandler() override;

    static std::string getdbfileext() { return ".db"; }
    static char getsubtrenner() { return '\t'; }
    static std::string getsubfield(const std::string& field, int subindex);
    static bool setsubfield(std::string& field, int subindex, const std::string& wert);
    static std::string createsubfieldstring(int subfields);
    static bool mergesubfields(const std::string& subfields1, const std::string& subfields2,
                               const std::vector<mergesubfieldrule>& rules, std::string& subfields);

    const std::string& ContentType() const { return Fdbcontenttype; }
    const std::vector<std::string>& ContentParameter() const { return Fdbcontentparameter; }
    const Rindexeinstellungen& indexeinstellungen() const { return Fdbindexeinstellungen; }

protected:
    bool dbf_getopenfile(const std::string& path, int& f, bool& readonly);
    bool dbf_closeallfiles();
    bool dbf_createfile(const std::string& datei, int64_t cc, const Rindexeinstellungen& indexeinst,
                        const std::string& ctype, const std::vector<std::string>* cparameter);
    bool dbf_addloadfile(int64_t i);
    bool dbfgetrowfromfile(int64_t row, dbrowdata& data);
    bool dbf_fileupdate(int64_t row);

    std::string dbfilepath(const std::string& dbname) const { return fdbpfad + dbname + getdbfileext(); }
    int64_t dbfileindex(const std::string& dbname) const;
    // The next row for a new or loaded record: an empty last row, else one more row.
    int64_t takenextrow();

    Rindexeinstellungen Fdbindexeinstellungen;
    std::vector<dbdatei> Fdbfiles;
    TExportEvent FdbExortEvent;
    // Records that lie whole in the read buffer are split where they lie (the usual way); off,
    // every record goes through the unit buffer, as records that cross a buffer border do.
    // Both give the same table; tests compare them.
    bool Fdbloadinplace = true;
    std::string Fdbcontenttype;
    std::vector<std::string> Fdbcontentparameter;

private:
    struct LoadState;
    // Reads one file's bytes and cuts them into the header and the records (see the .cpp).
    class FileLoader;

    bool openforload(const std::string& path, int& f, bool& readonly);
    bool checkheader(const std::string& header);
    void takeheader(LoadState& state, const std::string& header);
    // The record whose fields are in `state`: a row (or a free slot for a deleted record).
    void dsverarbeiten(LoadState& state, int64_t dsnr, int64_t pos, int64_t len);
    void correctrecordcount(const LoadState& state, int f, bool readonly, const std::string& path);
    void decodecolumns(const std::vector<std::string_view>& fields, dbrowdata& out) const;

    // Steps of dbf_fileupdate.
    std::string updatefilename(int64_t row, const std::string& info, const std::string& state) const;
    bool updatecells(int64_t row, const std::string& state, dbrowdata& cells);
    void carryout(int f, int64_t fileindex, const std::string& name, const std::string& info,
                  const std::string& state, const dbrowdata& cells, std::size_t r);
    void dropuncachedcells(std::size_t r);
    bool insertrecord(int f, int64_t fileindex, const dbrowdata& cells, int64_t number, std::string& rowinf);
    bool deleterecord(int f, const std::string& dbname, int64_t pos, int64_t len, const std::string& recno);
};

}  // namespace melvane
