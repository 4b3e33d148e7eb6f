/*
 * Creates, loads and changes the record files behind the in-memory table. A file is a header
 * followed by records, each opened by a 0x02 mark and made of a status field and one field per
 * column. Loading runs from dbf_addloadfile through FileLoader, which needs the header first
 * because it sets the columns, to dsverarbeiten, which fills a row or the list of free slots.
 * Later changes go through dbf_fileupdate, which acts on the state letter in the row information.
 * That TAB-separated text links both paths, as it also names the record's file, number, position
 * and length.
 */
#include "store/dbdyngridfilehandler_unit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/text_codec.h"
#include "store/dbframing.h"
#include "store/dbtext.h"

namespace melvane {

namespace {

// Writes a number into the ten-digit field, e.g. 42 as "0000000042"; the fixed width lets a count
// or record number be overwritten in place.
std::string Digits10(int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010lld", static_cast<long long>(n));
    std::string s = buf;
    // A number that does not fit the field is written as ten "0".
    if (n < 0 || s.size() > kDbNumberDigits) return std::string(kDbNumberDigits, '0');
    return s;
}

// Reads by position without moving a file pointer, going on after short reads and interrupts. At
// the end of the file or on an error it returns false, with `out` cut to the bytes that were read.
bool ReadAt(int f, std::string& out, std::size_t size, int64_t pos) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(f, out.data() + done, size - done, pos + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return done == size;
}

// Repeats partial writes until the last byte is out. On failure some bytes may already be in the
// file, which is why insertrecord cuts off a failed append.
bool WriteAt(int f, const std::string& data, int64_t pos) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(f, data.data() + done, data.size() - done, pos + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens for reading and writing with others denied writing: an exclusive lock on the open
// file, so a second opener (another process or another handle) falls back to reading only.
UniqueFd OpenExclusive(const std::string& path, int flags, int& error) {
    // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the lock
    // beyond this process's own close.
    UniqueFd f(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!f) {
        error = errno;
        return f;
    }
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return UniqueFd();
    }
    return f;
}

std::string OpenErrorText(int error) {
    if (error == EWOULDBLOCK)
        return std::string("Datei wird von einem anderen Prozess belegt") + " (err=" + std::to_string(error) + ")";
    return std::string(std::strerror(error)) + "(err=" + std::to_string(error) + ")";
}

// Splits at every 0x05: a field is the bytes before its end mark; bytes after the last mark
// (the padding) belong to no field.
void SplitFields(std::string_view bytes, std::vector<std::string_view>& fields) {
    fields.clear();
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* start = begin;
    while (start < end) {
        const void* mark = std::memchr(start, kDbFieldEnd, static_cast<std::size_t>(end - start));
        if (mark == nullptr) break;
        const char* at = static_cast<const char*>(mark);
        // The views point into `bytes`, so they are usable only as long as that buffer lives
        // unchanged.
        fields.emplace_back(start, static_cast<std::size_t>(at - start));
        start = at + 1;
    }
}

std::vector<std::string_view> SplitFields(std::string_view bytes) {
    std::vector<std::string_view> fields;
    SplitFields(bytes, fields);
    return fields;
}

// Whether a value needs no cleaning: plain ASCII without the bytes dbtext::CleanValue replaces.
// Eight bytes at a time: a byte below kFirstKeptControl, equal to ESC or with its top bit set
// shows as a top bit in `odd`.
bool IsCleanAscii(std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kTops = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        // XOR turns an ESC byte into 0, and subtracting 1 then gives 0xFF, whose top bit is set.
        const uint64_t esc = x ^ (kOnes * static_cast<uint8_t>(kDbPlaceholder));
        // A borrow can spread into the next byte, but it starts only at a byte that is itself
        // flagged, so a word of clean bytes never tests as odd.
        const uint64_t odd = (x - kOnes * dbtext::kFirstKeptControl) | (esc - kOnes) | x;
        if (odd & kTops) return false;
    }
    for (; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (dbtext::IsReplacedByte(b) || b >= 0x80) return false;
    }
    return true;
}

// A field beginning with the byte order mark holds UTF-8, any other is read as Windows-1252. Clean
// ASCII is assigned directly, which spares building a second string for the usual value.
void DecodeValueInto(std::string_view field, std::string& out) {
    if (field.size() >= 3 && std::memcmp(field.data(), kDbBom, 3) == 0) {
        const std::string_view value(field.data() + 3, field.size() - 3);
        if (IsCleanAscii(value)) out.assign(value);
        else out = dbtext::CleanValue(value);
        return;
    }
    out = dbtext::CleanValue(Cp1252ToUtf8(field));
}

std::string DecodeValue(std::string_view field) {
    std::string out;
    DecodeValueInto(field, out);
    return out;
}

// The record number and delete flag of a status field. The usual form (ten digits, TAB, one
// digit) is read directly; any other goes the way of the sub-field texts.
struct RecordStatus {
    std::string_view recno;  // into the field, or into `text`
    std::string_view flag;
    int64_t number = -1;     // the record number when the usual form gave it, else -1
    // These own the storage behind the views when the field has an unusual form, so the views must
    // not be used after the next ReadStatus or through a copy of the struct.
    std::string text, recnoText, flagText;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Row information up to this length is put together on the stack.
constexpr std::size_t kRowInfoStackSize = 256;

// Example: "0000000042", TAB, "0" gives number 42 and flag "0". Any other form is split into
// trimmed sub-fields and the number stays -1, which leaves the checking to dsverarbeiten.
void ReadStatus(std::string_view field, RecordStatus& status) {
    if (field.size() == kDbNumberDigits + 2 && field[kDbNumberDigits] == '\t' && IsDigit(field[kDbNumberDigits + 1]) &&
        std::all_of(field.begin(), field.begin() + kDbNumberDigits, IsDigit)) {
        status.recno = std::string_view(field.data(), kDbNumberDigits);
        status.flag = std::string_view(field.data() + kDbNumberDigits + 1, 1);
        status.number = 0;
        for (std::size_t i = 0; i < kDbNumberDigits; ++i) status.number = status.number * 10 + (field[i] - '0');
        return;
    }
    status.number = -1;
    status.text = Latin1ToUtf8(field);
    status.recnoText = TDbDynGridFileHandler::getsubfield(status.text, 1);
    status.flagText = TDbDynGridFileHandler::getsubfield(status.text, 2);
    status.recno = status.recnoText;
    status.flag = status.flagText;
}

// Text after the last TAB counts as a part only when it is not empty: "a", TAB, "b" gives two
// parts, while "a", TAB gives one.
std::vector<std::string> SplitSubfields(const std::string& field) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : field) {
        if (c == '\t') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::string JoinSubfields(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + '\t';
    return out;
}

bool ParseInt64(const std::string& text, int64_t& value) {
    // At most 18 digits always fit.
    if (!dbtext::IsDigits(text) || text.size() > 18) return false;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return true;
}

}  // namespace

// Hands the file over piece by piece from offset 0. `take` must finish with the bytes or copy them
// before it returns, as the next read overwrites the buffer. A read error throws, and an empty
// file ends without a call.
void ReadDbFileChunks(int f, const std::function<void(const char* bytes, std::size_t size, int64_t offset)>& take) {
    // Chunks of the full size only for files that need them.
    struct stat filestat {};
    const int64_t filesize = ::fstat(f, &filestat) == 0 ? filestat.st_size : 0;
    // At least one byte: a read into an empty buffer would return 0 and look like the end of the
    // file, even if only fstat had failed.
    std::string buf(static_cast<std::size_t>(std::clamp<int64_t>(filesize, 1, kDbFileBufSize)), '\0');
    int64_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(f, buf.data(), buf.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Exception(std::strerror(errno));
        if (n == 0) break;
        take(buf.data(), static_cast<std::size_t>(n), offset);
        offset += n;
    }
}

// Progress of one file's load: the count promised by its header, the records found so far, and the
// fields of the record in hand, which point into the loader's buffers.
struct TDbDynGridFileHandler::LoadState {
    int64_t fileindex = 0;
    int64_t headercount = 0;
    int64_t records = 0;
    // Reused from record to record.
    std::vector<std::string_view> fields;
    RecordStatus status;
};

TDbDynGridFileHandler::TDbDynGridFileHandler(const std::string& debugname) : TDbDynGridBase(debugname) {}

TDbDynGridFileHandler::~TDbDynGridFileHandler() = default;

// Sub-fields count from 1 and come back trimmed; an index out of range gives "". Row information
// splits into state, file name, record number, delete flag, position and length, so index 5 is the
// position.
std::string TDbDynGridFileHandler::getsubfield(const std::string& field, int subindex) {
    const auto parts = SplitSubfields(field + '\t');
    if (subindex < 1 || static_cast<std::size_t>(subindex) > parts.size()) return "";
    return Trim(parts[static_cast<std::size_t>(subindex - 1)]);
}

// Missing parts are filled in as empty and the result ends in TAB: setting part 4 of "a", TAB, "b"
// to "x" gives "a", "b", "", "x", each followed by TAB. An empty string is refused, so a new one
// has to start from createsubfieldstring.
bool TDbDynGridFileHandler::setsubfield(std::string& field, int subindex, const std::string& wert) {
    if (field.empty() || subindex < 1) return false;
    auto parts = SplitSubfields(field.back() == '\t' ? field : field + '\t');
    if (parts.size() < static_cast<std::size_t>(subindex)) parts.resize(static_cast<std::size_t>(subindex));
    parts[static_cast<std::size_t>(subindex - 1)] = wert;
    field = JoinSubfields(parts);
    return true;
}

std::string TDbDynGridFileHandler::createsubfieldstring(int subfields) {
    return std::string(static_cast<std::size_t>(subfields > 0 ? subfields : 0), '\t');
}

// Merges part by part over the longer of both lists, with missing parts taken as empty. With pref1
// for both parts, "a", "" and "x", "y" become "a", "y". Parts without a rule keep the first text.
bool TDbDynGridFileHandler::mergesubfields(const std::string& subfields1, const std::string& subfields2,
                                           const std::vector<mergesubfieldrule>& rules,
                                           std::string& subfields) {
    const auto a = SplitSubfields(subfields1);
    const auto b = SplitSubfields(subfields2);
    const std::size_t count = std::max(a.size(), b.size());
    if (subfields1.empty() && subfields2.empty()) {
        ShowError("mergefields mit zwei leeren feldern nicht möglich!");
        return false;
    }
    std::vector<std::string> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string first = i < a.size() ? a[i] : "";
        const std::string second = i < b.size() ? b[i] : "";
        const auto rule = i < rules.size() ? rules[i] : mergesubfieldrule::mergesubfields_default;
        switch (rule) {
            case mergesubfieldrule::mergesubfields_use2: out[i] = second; break;
            case mergesubfieldrule::mergesubfields_pref1: out[i] = first.empty() ? second : first; break;
            case mergesubfieldrule::mergesubfields_pref2: out[i] = second.empty() ? first : second; break;
            default: out[i] = first; break;
        }
    }
    subfields = JoinSubfields(out);
    return true;
}

// Compares exactly, so the name must be lower-cased as it is in fdbnamen; -1 means that no file of
// the table has it.
int64_t TDbDynGridFileHandler::dbfileindex(const std::string& dbname) const {
    for (std::size_t i = 0; i < fdbnamen.size(); ++i)
        if (fdbnamen[i].dbname == dbname) return static_cast<int64_t>(i);
    return -1;
}

// Reuses only the last row, and only when its row information is empty; free rows further up stay
// as they are. Needs at least one column, because rowcount() reports 0 without columns.
int64_t TDbDynGridFileHandler::takenextrow() {
    int64_t row = rowcount() - 1;
    if (row < 0 || !fdbrowsinf[static_cast<std::size_t>(row)].empty()) {
        setrowcount_i(rowcount() + 1);
        row = rowcount() - 1;
    }
    return row;
}

// Returns a handle that Fdbfiles owns and keeps open for later calls, so callers must not close
// it. Paths are matched trimmed and without regard to case, which keeps one file from being opened
// twice and locking itself out.
bool TDbDynGridFileHandler::dbf_getopenfile(const std::string& path, int& f, bool& readonly) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "dbf_getopenfile() fcs_Base not active!");
    const std::string key = dbtext::ToLower(Trim(path));
    dbdatei* entry = nullptr;
    for (auto& file : Fdbfiles)
        if (dbtext::ToLower(Trim(file.dateinamepfad)) == key) entry = &file;
    if (entry == nullptr) {
        Fdbfiles.push_back(dbdatei{Trim(path), UniqueFd(), false, false});
        entry = &Fdbfiles.back();
    }
    if (!entry->isopen) {
        int error = 0;
        UniqueFd handle = OpenExclusive(entry->dateinamepfad, O_RDWR, error);
        bool ro = false;
        if (!handle) {
            // Any failure of the exclusive open leads here, a lock held elsewhere and missing
            // write permission alike. The file is opened without a lock and counts as read-only
            // until it is closed.
            handle.reset(::open(entry->dateinamepfad.c_str(), O_RDONLY | O_CLOEXEC));
            if (!handle) {
                error = errno;
                ShowError(WithText("Fehler beim Öffnen von %s", entry->dateinamepfad) + kDbLineBreak +
                          OpenErrorText(error));
                return false;
            }
            ro = true;
        }
        entry->f = std::move(handle);
        entry->isopen = true;
        entry->readonly = ro;
    }
    f = entry->f.get();
    readonly = entry->readonly;
    return true;
}

// Entries stay in the list with their paths, so the next dbf_getopenfile opens them afresh and
// tries for write access again. A failing close is reported but does not stop the others.
bool TDbDynGridFileHandler::dbf_closeallfiles() {
    MELVANE_ASSERT(fcs_Base.IsActive(), "dbf_closeallfiles() fcs_Base not active!");
    for (auto& file : Fdbfiles) {
        // Closed here rather than by the owner: a failing close is reported.
        if (file.f && ::close(file.f.release()) != 0)
            ShowError(WithText("TDbDynGrid: Fehler beim Schließen von %s", file.dateinamepfad));
        file.isopen = false;
        file.readonly = false;
    }
    return true;
}

// Checks the arguments, asks before replacing an existing file, builds the header in memory and
// then writes it as the whole file. The result holds no records and is closed again; loading it is
// a separate step.
bool TDbDynGridFileHandler::dbf_createfile(const std::string& datei, int64_t cc,
                                           const Rindexeinstellungen& indexeinst, const std::string& ctype,
                                           const std::vector<std::string>* cparameter) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "dbf_createfile() fcs_Base not active!");
    const auto dot = datei.find_last_of('.');
    const auto slash = datei.find_last_of('/');
    // A dot inside a folder name is no extension: "/a.b/c" has its last dot before its last slash
    // and gives "".
    const std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                                ? "" : dbtext::ToLower(datei.substr(dot));
    if (ext != getdbfileext()) {
        ShowError("Aufruffehler: falsche Dateierweiterung!");
        return false;
    }
    // The index settings must name every column and fit their 60 header bytes.
    if (cc < 0 || static_cast<int64_t>(indexeinst.size()) != cc || indexeinst.size() > kDbHeaderIndexSize) {
        ShowError("Aufruffehler: falsche Indexeinstellung!");
        return false;
    }
    if (PathExists(datei)) {
        if (ShowMessageBox(MessageKind::Confirmation,
                           WithText("db_createfile: %s existiert bereits, überschreiben?!", datei),
                           MessageButtons::YesNo) != MessageAnswer::Yes)
            return false;
    }
    std::string header(kDbHeaderSize, '\0');
    int error = 0;
    try {
        header.replace(kDbHeaderMarkOfs, 3, "#DB");
        header[kDbHeaderRevisionOfs] = kDbRevision;
        header.replace(kDbHeaderCountOfs, kDbNumberDigits, Digits10(0));
        header.replace(kDbHeaderColsOfs, kDbNumberDigits, Digits10(cc));
        for (std::size_t k = 0; k < indexeinst.size(); ++k) header[kDbHeaderIndexOfs + k] = indexeinst[k] ? '1' : '0';
        std::string type = Utf16LowBytes(UpperCase(Trim(ctype)), Utf8Errors::kReplaceByte);
        if (type.size() > kDbHeaderTypeSize) type.resize(kDbHeaderTypeSize);
        header.replace(kDbHeaderTypeOfs, type.size(), type);
        if (cparameter != nullptr) {
            std::string text;
            for (const auto& line : *cparameter) text += line + "\r\n";
            const std::string bytes = Utf16LowBytes(text, Utf8Errors::kReplaceByte);
            if (bytes.size() > kDbHeaderParamMax) throw Exception("Zu viele Parameter angegeben!");
            header.replace(kDbHeaderParamOfs, bytes.size(), bytes);
        }
        // The header is complete before an existing file is touched.
        UniqueFd f = OpenExclusive(datei, O_RDWR | O_CREAT, error);
        if (!f) {
            ShowError(WithText("Fehler beim Erstellen von %s", datei) + kDbLineBreak + OpenErrorText(error));
            return false;
        }
        // The open does not truncate by itself, so a file locked by another process keeps its
        // contents; they are dropped only once the lock is held.
        const bool ok = ::ftruncate(f.get(), 0) == 0 && WriteAt(f.get(), header, 0);
        error = errno;
        // Closing gives up the lock; a handle left open here would push a later dbf_getopenfile
        // into read-only mode.
        f.reset();
        if (!ok) throw Exception(std::strerror(error));
    } catch (const std::exception& e) {
        ShowError(WithText("Fehler beim Erstellen von %s", datei) + kDbLineBreak + e.what() + "(err=" +
                  std::to_string(error) + ")");
        return false;
    }
    return true;
}

// Checks first and changes the table last: column count, index settings, content type and
// parameters are set only once the last check has passed, so a refused header leaves them alone.
bool TDbDynGridFileHandler::checkheader(const std::string& header) {
    const auto fail = [](const std::string& text) {
        ShowError(text);
        return false;
    };
    if (header.size() < 15) return fail("Header Ungültig (Size)");
    if (header.compare(0, 3, "#DB") != 0) return fail("Dies ist keine gültige Datei! (HEADER)");
    if (header.size() <= kDbHeaderRevisionOfs || header[kDbHeaderRevisionOfs] == 0)
        return fail("Dies ist keine gültige Datei! (HEADER Rev)");
    // An older revision is recognised before the full size is required, so a short header of that
    // kind gets the message about converting instead of the one about its size.
    const char revision = header[kDbHeaderRevisionOfs];
    if (static_cast<unsigned char>(revision) < static_cast<unsigned char>(kDbRevision))
        return fail("Es werden nur Dateien ab Revision C unterstützt, ältere Daten müsse für die Verwendung konvertiert werden!");
    if (header.size() < kDbHeaderSize) return fail("Header Ungültig (Size)");
    if (revision != kDbRevision) return fail("Ungültige Dateirev: " + Latin1ToUtf8(std::string(1, revision)));
    // Drops the padding: an index field of "101" followed by 0x00 bytes comes back as three
    // characters, which must match a column count of 3.
    const auto nonzero = [&](std::size_t ofs, std::size_t size) {
        std::string out;
        for (std::size_t i = ofs; i < ofs + size; ++i)
            if (header[i] != 0) out += header[i];
        return out;
    };
    const std::string count = UpperCase(Trim(nonzero(kDbHeaderCountOfs, kDbNumberDigits)));
    const std::string cols = UpperCase(Trim(nonzero(kDbHeaderColsOfs, kDbNumberDigits)));
    const std::string index = UpperCase(Trim(nonzero(kDbHeaderIndexOfs, kDbHeaderIndexSize)));
    const std::string type = UpperCase(Trim(nonzero(kDbHeaderTypeOfs, kDbHeaderTypeSize)));
    const std::string params = nonzero(kDbHeaderParamOfs, kDbHeaderSize - kDbHeaderParamOfs);
    if (count.size() != kDbNumberDigits || cols.size() != kDbNumberDigits || index.empty())
        return fail("Dies ist keine gültige Datei! (HEADER CC/Einst)");
    int64_t headercount = 0, cc = 0;
    if (!ParseInt64(count, headercount)) return fail("Dies ist keine für diesen Betriebsmodus gültige Datei! (DC)");
    if (!ParseInt64(cols, cc)) return fail("Dies ist keine für diesen Betriebsmodus gültige Datei! (CC)");
    if (static_cast<int64_t>(index.size()) != cc) return fail("Interner Fehler, Indexeinstellungsfehler");
    setcolcount_i(cc);
    Fdbindexeinstellungen.assign(static_cast<std::size_t>(cc), false);
    for (std::size_t k = 0; k < index.size(); ++k) Fdbindexeinstellungen[k] = index[k] == '1';
    Fdbcontenttype = Latin1ToUtf8(type);
    Fdbcontentparameter.clear();
    std::string line;
    const std::string text = Latin1ToUtf8(params);
    // CR LF, a lone CR and a lone LF each end one line; text after the last line end is kept as a
    // line too.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            Fdbcontentparameter.push_back(line);
            line.clear();
        } else {
            line += text[i];
        }
    }
    if (!line.empty()) Fdbcontentparameter.push_back(line);
    return true;
}

// Field 0 is the status, so column c lies in field c + 1. Columns that a short record lacks become
// "", and surplus fields are ignored.
void TDbDynGridFileHandler::decodecolumns(const std::vector<std::string_view>& fields, dbrowdata& out) const {
    const auto cc = static_cast<std::size_t>(colcount());
    out.assign(cc, std::string());
    for (std::size_t c = 0; c < cc && c + 1 < fields.size(); ++c) out[c] = DecodeValue(fields[c + 1]);
}

// Takes the record whose fields FileLoader has split: a live one fills a row, a deleted one goes
// to the list of free slots. `pos` is the byte after the 0x02 mark and `len` includes the padding,
// so the noted place covers the whole slot.
void TDbDynGridFileHandler::dsverarbeiten(LoadState& state, int64_t dsnr, int64_t pos, int64_t len) {
    if (dsnr < 1) throw Exception("dsverarbeiten() mit dsnr " + std::to_string(dsnr) + " nicht aufrufbar!");
    const std::vector<std::string_view>& fields = state.fields;
    RecordStatus& status = state.status;
    ReadStatus(fields.empty() ? std::string_view() : fields[0], status);
    const std::string_view recno = status.recno;
    int64_t number = status.number;
    if (number < 0 && (recno.size() != kDbNumberDigits || !ParseInt64(std::string(recno), number)))
        throw Exception("Lesefehler(Pos) bei " + std::to_string(dsnr) + " (" + std::string(recno) + ")");
    dbnamenrecord& file = fdbnamen[static_cast<std::size_t>(state.fileindex)];
    // The highest number so far is where insertrecord goes on for new records: a maximum of 41
    // leads to 42.
    file.maxrec = std::max(file.maxrec, number);
    const std::string_view flag = status.flag;
    if (flag.size() != 1 || !IsDigit(flag[0]))
        throw Exception("Lesefehler(LoeschFlag) bei " + std::to_string(dsnr) + " (" + std::string(flag) + ")");
    // Deleted records are counted too, as the header count covers both kinds.
    ++state.records;
    // File position and stored length, each followed by TAB.
    char place[48];
    // An int64_t needs at most 20 characters, so both numbers with their TABs take at most 42 of
    // the 48 bytes.
    char* end = std::to_chars(place, place + 20, pos).ptr;
    *end++ = '\t';
    end = std::to_chars(end, end + 20, len).ptr;
    *end++ = '\t';
    const auto placelen = static_cast<std::size_t>(end - place);
    dbrowdata values;
    if (flag != "0") {
        // Number and flag are "x" because insertrecord finds a free slot by file name, position
        // and length alone.
        fdbrowsinfdeleted.push_back("N\t" + file.dbname + "\tx\tx\t" + std::string(place, placelen));
        values.assign(static_cast<std::size_t>(colcount()), std::string());
    } else {
        const int64_t row = takenextrow();
        // Put together on the stack and stored with one allocation: most of a row's load time
        // goes to its two texts.
        const std::string_view parts[] = {"N\t", file.dbname, "\t", recno, "\t", flag, "\t", {place, placelen}};
        std::size_t infolen = 0;
        for (const auto& part : parts) infolen += part.size();
        // Taken after takenextrow(), which may resize the array and so move its strings. An
        // example of the finished text is N, db, 0000000042, 0, 512, 80, each followed by TAB.
        std::string& info = fdbrowsinf[static_cast<std::size_t>(row)];
        if (infolen <= kRowInfoStackSize) {
            char text[kRowInfoStackSize];
            char* at = text;
            for (const auto& part : parts) at = std::copy(part.begin(), part.end(), at);
            info.assign(text, infolen);
        } else {
            info.clear();
            for (const auto& part : parts) info.append(part);
        }
        // Columns not kept in memory are decoded only for an export callback.
        if (FdbExortEvent) decodecolumns(fields, values);
        for (std::size_t c = 0; c < fdaten.size(); ++c) {
            const bool kept_in_memory = c < Fdbindexeinstellungen.size() && Fdbindexeinstellungen[c];
            std::string& cell = fdaten[c][static_cast<std::size_t>(row)];
            // The placeholder tells updatecells that the text has to come from the file, in
            // contrast to a cell that is really empty.
            if (!kept_in_memory) {
                cell.clear();
                cell.push_back(kDbPlaceholder);
            }
            else if (FdbExortEvent) cell = values[c];
            else if (c + 1 < fields.size()) DecodeValueInto(fields[c + 1], cell);
            else cell.clear();
        }
    }
    // Runs for deleted records as well, with an empty text per column, so the record count passed
    // on rises by one from call to call.
    if (FdbExortEvent)
        FdbExortEvent(static_cast<int32_t>(state.fileindex), static_cast<int32_t>(state.headercount),
                      static_cast<int32_t>(state.records), values);
}

// Loading cuts a file's bytes into units at every 0x02. The first unit is the header, kept as
// it is; later units keep their bytes without the 0x00 padding, and a unit of at least 16 kept
// bytes is a record. A unit keeps at most kDbUnitBufSize bytes: bytes beyond overwrite its
// last position.
class TDbDynGridFileHandler::FileLoader {
public:
    FileLoader(TDbDynGridFileHandler& owner, int64_t fileindex, int f) : owner_(owner), f_(f) {
        state_.fileindex = fileindex;
        unit_.reserve(4096);
    }

    // Reads the whole file; raises what makes the file unusable.
    void Run() {
        ReadChunks();
        // The last unit has no 0x02 behind it and would be lost without this call.
        FinishUnit();
        if (!haveheader_) throw Exception("Datei kann aufgrund des Headers nicht verarbeitet werden!");
    }

    const LoadState& State() const { return state_; }

private:
    void ReadChunks() {
        ReadDbFileChunks(f_, [this](const char* bytes, std::size_t size, int64_t offset) { CutChunk(bytes, size, offset); });
    }

    // Walks the units of one chunk; a unit cut by the chunk's end stays in unit_ and unitlen_ and
    // goes on in the next call.
    void CutChunk(const char* chunk, std::size_t total, int64_t offset) {
        std::size_t k = 0;
        while (k < total) {
            std::size_t end = 0;
            if (TakeUnitInPlace(chunk, total, k, end)) {
                // A chunk at offset 1000 with the mark at index 20 puts the next unit at 1021.
                unitpos_ = offset + static_cast<int64_t>(end) + 1;
                k = end + 1;
                continue;
            }
            const void* hit = std::memchr(chunk + k, kDbRecordStart, total - k);
            end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - chunk) : total;
            // Counts the padding too, unlike unit_, so that the slot's full length is known.
            unitlen_ += static_cast<int64_t>(end - k);
            // Header fields lie at fixed offsets, so the header's zero bytes must stay.
            if (firstunit_ && !haveheader_) KeepRun(chunk + k, end - k);
            else KeepNonZero(chunk + k, end - k);
            if (hit == nullptr) break;
            // Must come before the next two lines change unitpos_ and unitlen_, as dsverarbeiten
            // still needs this unit's values.
            FinishUnit();
            unitpos_ = offset + static_cast<int64_t>(end) + 1;
            unitlen_ = 0;
            k = end + 1;
        }
    }

    // The usual record: a unit that begins at `k` and ends inside the chunk, comes after the
    // header, holds no padding and fits the unit size. It is what KeepNonZero would keep, so it
    // is split into its fields where it lies, in one pass over its bytes. False for any other
    // unit (nothing taken); then `end` is undefined.
    bool TakeUnitInPlace(const char* chunk, std::size_t total, std::size_t k, std::size_t& end) {
        // Both unit_ and unitlen_ are tested: when the previous chunk ended after nothing but
        // padding of this unit, unit_ is empty but unitlen_ is not 0.
        if (!owner_.Fdbloadinplace || !haveheader_ || !unit_.empty() || unitlen_ != 0) return false;
        end = WalkStoreUnit(chunk, total, k, state_.fields);
        if (end == kDbNoUnitEnd) return false;
        const std::size_t size = end - k;
        if (size > kDbUnitBufSize) return false;
        // A shorter unit is passed over without a record, as in FinishUnit, but still counts as
        // taken.
        if (size >= kDbMinRecordBytes) {
            unitlen_ = static_cast<int64_t>(size);
            TakeRecord(size, nullptr);
            // Back to 0, or the next unit would look like one already begun.
            unitlen_ = 0;
        }
        firstunit_ = false;
        return true;
    }

    void KeepRun(const char* s, std::size_t len) {
        if (len == 0) return;
        const std::size_t room = kDbUnitBufSize - unit_.size();
        if (len <= room) {
            unit_.append(s, len);
            return;
        }
        // With a limit of 8 and 6 bytes held, a run "abcd" adds "ab" and then overwrites the last
        // place with "d", leaving "ad" at the end.
        unit_.append(s, room);
        unit_.back() = s[len - 1];
    }

    // Appends the stretches between zero bytes: "AB", two zeros and "C" are kept as "ABC".
    void KeepNonZero(const char* s, std::size_t len) {
        while (len > 0) {
            const void* zero = std::memchr(s, 0, len);
            const std::size_t run = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - s) : len;
            KeepRun(s, run);
            if (zero == nullptr) break;
            s += run + 1;
            len -= run + 1;
        }
    }

    // Until a header is found, a unit of two or more bytes is taken as one; later units are
    // records or, below the minimum size, skipped. The header has to come first since it sets the
    // columns that the rows need.
    void FinishUnit() {
        if (!haveheader_) {
            if (unit_.size() >= 2) {
                owner_.takeheader(state_, unit_);
                haveheader_ = true;
            }
        } else if (unit_.size() >= kDbMinRecordBytes) {
            TakeRecord(unit_.size(), &unit_);
        }
        unit_.clear();
        firstunit_ = false;
    }

    // A record of `size` kept bytes: `kept` to be split, or null when state_.fields holds its
    // fields already.
    void TakeRecord(std::size_t size, const std::string* kept) {
        ++ordinal_;
        try {
            if (kept != nullptr) SplitFields(*kept, state_.fields);
            owner_.dsverarbeiten(state_, ordinal_, unitpos_, unitlen_);
        } catch (const std::exception&) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(size - 1));
            // One unreadable record ends the load of the whole file, and this message replaces the
            // original one.
            throw Exception(std::string("Datensatz an Pos ") + hex + "h" + " kann nicht verarbeitet werden!");
        }
    }

    TDbDynGridFileHandler& owner_;
    const int f_;
    LoadState state_;
    bool haveheader_ = false;
    bool firstunit_ = true;
    int64_t ordinal_ = 0;
    std::string unit_;
    int64_t unitpos_ = 0;  // file position of the unit's first byte
    int64_t unitlen_ = 0;  // its length in the file, padding included
};

void TDbDynGridFileHandler::takeheader(LoadState& state, const std::string& header) {
    if (!checkheader(header)) throw Exception("Datei kann aufgrund des Headers nicht verarbeitet werden!");
    state.headercount = std::stoll(getsubfield(header.substr(kDbHeaderCountOfs, kDbNumberDigits), 1));
    // Sets the growth step for the expected total: 300000 announced records in an empty table give
    // steps of 100000, so the arrays grow at most three times for them.
    raisegrowthstep(rowcount() + state.headercount);
    // These two modes override the index settings of the file; any other mode keeps them.
    if (fdbmemorymode == kDbMemoryNone) Fdbindexeinstellungen.assign(Fdbindexeinstellungen.size(), false);
    if (fdbmemorymode == kDbMemoryAll) Fdbindexeinstellungen.assign(Fdbindexeinstellungen.size(), true);
}

// Being read-only is reported but is no failure, so the load goes on; only a missing or unopenable
// file returns false.
bool TDbDynGridFileHandler::openforload(const std::string& path, int& f, bool& readonly) {
    if (!PathExists(path)) {
        ShowError(WithText("Datei %s existiert nicht!", path));
        return false;
    }
    if (!dbf_getopenfile(path, f, readonly)) {
        ShowError(std::string("db_addload() ") + WithText("Fehler beim Öffnen von %s", path));
        return false;
    }
    if (readonly)
        ShowMessageBox(MessageKind::Warning,
                       WithText("Achtung: ein anderer Prozess blockiert den Schreibzugriff auf %s! Die Datei wurde im "
                                "Lesemodus geöffnet (Rückschreiben von Daten ist nicht möglich)!", path),
                       MessageButtons::Ok);
    return true;
}

// A header count that differs from the records found is corrected (in a writable file) and
// reported.
void TDbDynGridFileHandler::correctrecordcount(const LoadState& state, int f, bool readonly, const std::string& path) {
    // Both numbers include deleted records, so deletions alone cause no difference.
    if (state.records == state.headercount) return;
    if (!readonly) WriteAt(f, Digits10(state.records), kDbHeaderCountOfs);
    ShowMessageBox(MessageKind::Warning,
                   WithText("Warnung beim Laden von %s: Datenanzahl stimmt nicht! (ist/sol) ", path) +
                       std::to_string(state.records) + " " + std::to_string(state.headercount) + kDbLineBreak +
                       "Fehler wurde korrigiert!",
                   MessageButtons::Ok);
}

// Adds the rows of file `i` to those already in the table. The file stays open afterwards, so
// later reads and writes use the same handle and a lock once gained lasts. Standard exceptions
// from the loader end here as a message and false.
bool TDbDynGridFileHandler::dbf_addloadfile(int64_t i) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "dbf_addloadfile() fcs_Base not active!");
    if (i < 0 || i >= static_cast<int64_t>(fdbnamen.size())) return false;
    const std::string path = dbfilepath(fdbnamen[static_cast<std::size_t>(i)].dbname);
    int f = -1;
    bool readonly = false;
    if (!openforload(path, f, readonly)) return false;
    try {
        FileLoader loader(*this, i, f);
        loader.Run();
        correctrecordcount(loader.State(), f, readonly, path);
    } catch (const std::exception& e) {
        ShowError(std::string("TDbDynGrid: db_addloadfromfile: ") + e.what() + Quelle());
        return false;
    }
    return true;
}

// Reads a row's record again from the place noted in its row information and decodes every column,
// whether kept in memory or not.
bool TDbDynGridFileHandler::dbfgetrowfromfile(int64_t row, dbrowdata& data) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "dbfgetrowfromfile() fcs_Base not active!");
    try {
        if (fdbmode <= 0) throw Exception("Nicht möglich in Modus " + std::to_string(fdbmode));
        if (row < 0 || row >= rowcount())
            throw Exception("row (" + std::to_string(row) + ") " + "Außerhalb Bereich");
        const std::string& info = fdbrowsinf[static_cast<std::size_t>(row)];
        // A row in state "C" has not been written yet, so it has no place in a file.
        if (getsubfield(info, 1) == "C")
            throw Exception("row (" + std::to_string(row) + ") " +
                            "Datenladen von ungespeichertem Datensatz nicht möglich!");
        const std::string name = getsubfield(info, 2);
        if (name.empty()) throw Exception("dbdaten in " + std::to_string(row) + " ungültig! (datei)");
        const std::string recno = getsubfield(info, 3);
        int64_t pos = 0, len = 0;
        if (!ParseInt64(getsubfield(info, 5), pos) || !ParseInt64(getsubfield(info, 6), len))
            throw Exception("dbdaten in " + std::to_string(row) + " ungültig! (datei)");
        const std::string path = dbfilepath(name);
        int f = -1;
        bool readonly = false;
        if (!dbf_getopenfile(path, f, readonly)) throw Exception("db_addload()" + WithText("Fehler beim Öffnen von %s", path));
        std::string bytes;
        // Neither this nor the next check shows a message, so the caller has to report the
        // failure, as updatecells does.
        if (!ReadAt(f, bytes, static_cast<std::size_t>(len), pos)) return false;
        // The record must still begin with the row's number; a slot deleted or reused in the
        // meantime would deliver another record's texts.
        if (bytes.compare(0, kDbNumberDigits, recno) != 0 || recno.size() != kDbNumberDigits) return false;
        std::string kept;
        kept.reserve(bytes.size());
        for (char c : bytes)
            if (c != 0) kept += c;
        decodecolumns(SplitFields(kept), data);
    } catch (const EAssertionFailed&) {
        throw;
    } catch (const std::exception& e) {
        ShowError(std::string("TDbDynGrid: getrowfile: ") + e.what() + Quelle());
        return false;
    }
    return true;
}

// Writes a record into a free slot of the file, or appends it, and returns its row information in
// state "N". A negative number asks for a new one; an update passes the old number so that the row
// keeps it.
bool TDbDynGridFileHandler::insertrecord(int f, int64_t fileindex, const dbrowdata& cells, int64_t number,
                                         std::string& rowinf) {
    dbnamenrecord& file = fdbnamen[static_cast<std::size_t>(fileindex)];
    if (number < 0) {
        number = file.maxrec + 1;
        file.maxrec = number;
    }
    const std::string recno = Digits10(number);
    // Status and cells each end in 0x05. Cells "ab" and "c" give 13 + 6 + 5 = 24 bytes, with each
    // cell carrying the three-byte mark that makes DecodeValueInto read it as UTF-8.
    std::string record = recno + "\t0" + kDbFieldEnd;
    for (const auto& cell : cells) record += std::string(kDbBom) + cell + kDbFieldEnd;
    // The reader keeps at most this many bytes of a record; a longer one could not be read back.
    if (record.size() >= kDbUnitBufSize) return false;
    const int64_t l = static_cast<int64_t>(record.size());
    int64_t pos = -1;
    for (auto& slot : fdbrowsinfdeleted) {
        // An empty entry is a slot that was used up earlier.
        if (slot.empty() || getsubfield(slot, 2) != file.dbname) continue;
        int64_t slotpos = 0, slotlen = 0;
        if (!ParseInt64(getsubfield(slot, 5), slotpos) || !ParseInt64(getsubfield(slot, 6), slotlen)) continue;
        // The slot must be longer than the record: 24 bytes do not go into a slot of 24, but do go
        // into one of 30.
        if (slotlen <= l) continue;
        // Zero bytes fill the slot to its noted end, six in that case; otherwise remains of the
        // old record would be read as part of the new one.
        record.append(static_cast<std::size_t>(slotlen - l), '\0');
        if (!WriteAt(f, record, slotpos)) return false;
        // Emptied so that no later record is written over this one.
        slot.clear();
        pos = slotpos;
        break;
    }
    if (pos < 0) {
        struct stat st {};
        if (::fstat(f, &st) != 0) return false;
        const int64_t end = st.st_size;
        if (!WriteAt(f, std::string(1, kDbRecordStart) + record, end)) {
            // A torn append would read back as a damaged record: cut it off again.
            if (::ftruncate(f, end) != 0) { /* the loader reports what is left */ }
            return false;
        }
        // Points behind the mark, matching the position the loader notes for a unit.
        pos = end + 1;
        std::string count;
        int64_t n = 0;
        // Only an append raises the header count, since a reused slot was counted already. A
        // failed update is no error here: correctrecordcount adjusts the count at the next load of
        // the writable file.
        if (ReadAt(f, count, kDbNumberDigits, kDbHeaderCountOfs) && ParseInt64(Trim(count), n))
            WriteAt(f, Digits10(n + 1), kDbHeaderCountOfs);
    }
    rowinf = "N\t" + file.dbname + '\t' + recno + "\t0\t" + std::to_string(pos) + '\t' + std::to_string(l) + '\t';
    return true;
}

// Marks a record as deleted in place and offers its space to insertrecord. Nothing is moved or cut
// off, so the positions noted for other rows stay valid.
bool TDbDynGridFileHandler::deleterecord(int f, const std::string& dbname, int64_t pos, int64_t len,
                                         const std::string& recno) {
    std::string current;
    // Guards against an outdated place: nothing is written unless the row's number still stands
    // there.
    if (!ReadAt(f, current, kDbNumberDigits, pos) || current != recno) return false;
    // Overwrites only the twelve status bytes; the zeroed number does not raise maxrec on the next
    // load.
    if (!WriteAt(f, std::string(kDbNumberDigits, '0') + "\t1", pos)) return false;
    fdbrowsinfdeleted.push_back("N\t" + dbname + "\tx\tx\t" + std::to_string(pos) + '\t' + std::to_string(len) + '\t');
    fdbrowsinfdeletedrowindex = static_cast<int64_t>(fdbrowsinfdeleted.size()) - 1;
    return true;
}

// The file of a row's record: the last loaded file for a new row, else the row's own.
std::string TDbDynGridFileHandler::updatefilename(int64_t row, const std::string& info, const std::string& state) const {
    if (state == "C") {
        if (fdbnamen.empty()) throw Exception(std::string("create ") + "Dateiname unbekannt!");
        return fdbnamen.back().dbname;
    }
    std::string name = getsubfield(info, 2);
    if (name.empty()) throw Exception(std::to_string(row) + " " + "Dateiname unbekannt!");
    return name;
}

// The row's texts as they are to be written: cells kept only in the file are read back from it
// first. False (after the message) when they cannot be had.
bool TDbDynGridFileHandler::updatecells(int64_t row, const std::string& state, dbrowdata& cells) {
    const auto r = static_cast<std::size_t>(row);
    cells.assign(fdaten.size(), std::string());
    bool missing = false;
    for (std::size_t c = 0; c < fdaten.size(); ++c) {
        cells[c] = fdaten[c][r];
        missing = missing || cells[c] == kDbPlaceholderCell;
    }
    if (state != "C" && missing) {
        dbrowdata fromfile;
        if (!dbfgetrowfromfile(row, fromfile)) {
            char text[160];
            std::snprintf(text, sizeof text, "Nachladen von Datensatz %lld aus Datei nicht möglich!",
                          static_cast<long long>(row));
            ShowError(std::string("TDbDynGrid: db_getrow: ") + text + Quelle());
            return false;
        }
        // Only placeholders are replaced, so texts changed in memory win over those in the file.
        for (std::size_t c = 0; c < cells.size() && c < fromfile.size(); ++c)
            if (cells[c] == kDbPlaceholderCell) cells[c] = fromfile[c];
    }
    for (const auto& cell : cells)
        if (cell.find(kDbPlaceholder) != std::string::npos) {
            // A placeholder written out would take the place of the real text in the file, so a
            // cell containing one stops the update.
            ShowError("Interner dbfehler: insrow daten beinhaltet nicht gepuffertes feld!");
            return false;
        }
    return true;
}

// Carries out the row's state in its file: "C" appends, "D" marks deleted, "U" writes the new
// record before the old one is marked deleted (a failed write then leaves the old record in
// the file instead of losing the row), "N" has nothing to do.
void TDbDynGridFileHandler::carryout(int f, int64_t fileindex, const std::string& name, const std::string& info,
                                     const std::string& state, const dbrowdata& cells, std::size_t r) {
    int64_t pos = 0, len = 0;
    // Parsed from `info`, the row information from before the change; with "U" it still names the
    // old record after fdbrowsinf[r] has been replaced.
    const auto oldplace = [&]() {
        return ParseInt64(getsubfield(info, 5), pos) && ParseInt64(getsubfield(info, 6), len);
    };
    if (state == "C") {
        std::string newinfo;
        if (!insertrecord(f, fileindex, cells, -1, newinfo)) throw Exception("Fehler in _ins!");
        fdbrowsinf[r] = newinfo;
    } else if (state == "D") {
        if (!oldplace() || !deleterecord(f, name, pos, len, getsubfield(info, 3))) throw Exception("Fehler in _del!");
        // Empty row information marks the row as free, so takenextrow can use it again if it is
        // the last one.
        fdbrowsinf[r].clear();
    } else if (state == "N") {
    } else if (state == "U") {
        // The new record keeps the old number. As the old place is not in the free list yet, the
        // insert cannot choose it and overwrite the old record.
        const std::string recno = getsubfield(info, 3);
        int64_t number = 0;
        if (recno.empty() || !ParseInt64(recno, number)) throw Exception("Rec nicht lesbar");
        std::string newinfo;
        if (!insertrecord(f, fileindex, cells, number, newinfo)) throw Exception("Fehler in _ins!");
        fdbrowsinf[r] = newinfo;
        if (!oldplace() || !deleterecord(f, name, pos, len, recno)) throw Exception("Fehler in _del!");
    } else {
        throw Exception("dbdaten in " + std::to_string(r) + " ungültig! (" + info + ")");
    }
}

// After writing, a stored row keeps in memory only the columns the memory mode keeps.
void TDbDynGridFileHandler::dropuncachedcells(std::size_t r) {
    // A deleted row has no row information left, and so no place from which its texts could be
    // read again.
    if (fdbrowsinf[r].empty()) return;
    for (std::size_t c = 0; c < fdaten.size(); ++c) {
        const bool keepcell = fdbmemorymode == kDbMemoryAll ||
                              (fdbmemorymode == kDbMemoryIndexed && c < Fdbindexeinstellungen.size() &&
                               Fdbindexeinstellungen[c]);
        if (!keepcell) fdaten[c][r] = kDbPlaceholderCell;
    }
}

// Brings the file in line with the row's state letter: finds the file, completes the texts,
// writes, then releases the columns not kept in memory. Errors become a message and false, except
// violated assertions, which go up to the caller.
bool TDbDynGridFileHandler::dbf_fileupdate(int64_t row) {
    MELVANE_ASSERT(fcs_Base.IsActive(), "dbf_fileupdate() fcs_Base not active!");
    try {
        if (fdbmode <= 0) throw Exception("Nicht möglich in Modus " + std::to_string(fdbmode));
        if (row < 0 || row >= rowcount())
            throw Exception("row (" + std::to_string(row) + ") " + "Außerhalb Bereich");
        const auto r = static_cast<std::size_t>(row);
        // Must be a copy: carryout replaces the entry and afterwards still needs the old place.
        const std::string info = fdbrowsinf[r];
        const std::string state = getsubfield(info, 1);
        const std::string name = updatefilename(row, info, state);
        const int64_t fileindex = dbfileindex(name);
        if (fileindex < 0) throw Exception(std::to_string(row) + " " + "Dateiname unbekannt!");
        dbrowdata cells;
        if (!updatecells(row, state, cells)) return false;
        const std::string path = dbfilepath(name);
        int f = -1;
        bool readonly = false;
        if (!dbf_getopenfile(path, f, readonly))
            throw Exception(std::string("db_addload() ") + WithText("Fehler beim Öffnen von %s", path));
        // A read-only file is no error here: nothing is written, and the row keeps its state and
        // texts in memory.
        if (readonly) return true;
        carryout(f, fileindex, name, info, state, cells, r);
        // Reached only when carryout has not thrown, so a failed write leaves the texts in memory.
        dropuncachedcells(r);
    } catch (const EAssertionFailed&) {
        throw;
    } catch (const std::exception& e) {
        ShowError(std::string("TDbDynGrid: updatefile: ") + e.what() + Quelle());
        return false;
    }
    return true;
}

}  // namespace melvane
