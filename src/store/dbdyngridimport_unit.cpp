/*
 * Converts a store file of revision A or B into the current format, by way of a table that writes
 * the new file. The old file is first renamed to a time-stamped backup, then read in chunks and
 * cut into units at each carriage return. The first unit is the header and creates the new file
 * under the old path; later units are parsed as records, and the live ones are added as rows.
 * Parse errors travel as exceptions up to DoConvert, which turns them into a message naming the
 * backup. Progress goes to a display from a replaceable factory shared by the process.
 */
#include "store/dbdyngridimport_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/text_codec.h"
#include "platform/unique_fd.h"
#include "store/dbdyngrid_unit.h"
#include "store/dbtext.h"

namespace melvane {

namespace {

// Just enough to reach the revision letter at byte 15.
constexpr std::size_t kOldHeaderCheckBytes = 16;
constexpr std::size_t kOldUnitMax = 102400;

void ShowError(const std::string& text) { ShowMessageBox(MessageKind::Error, text, MessageButtons::Ok); }

// Used when no factory is set.
class StderrProgress : public TDbImportProgress {
public:
    void Show() override { std::cerr << "Verarbeitung: 0%" << std::endl; }
    void SetPosition(int position) override { std::cerr << "Verarbeitung: " << position << "%" << std::endl; }
    void Close() override {}
};

// A local static is built on first use, so the lock is ready even for a caller that runs during
// static initialisation.
std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

TDbImportProgressFactory& Factory() {
    static TDbImportProgressFactory factory;
    return factory;
}

// The factory runs with the lock held, so it must not call SetDbImportProgressFactory itself: the
// mutex is not recursive.
std::unique_ptr<TDbImportProgress> MakeProgress() {
    std::lock_guard<std::mutex> guard(FactoryLock());
    if (Factory()) return Factory()();
    return std::make_unique<StderrProgress>();
}

// Local time as 17 digits: four for the year, two each for month, day, hour, minute and second,
// three for milliseconds. Fixed widths make the backup names of one file sort by time.
std::string TimeStamp17() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm local{};
    const std::time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

// Empty parts between separators are kept, so field positions hold, but nothing is added after a
// final separator. With "|" as separator, "a||b|" gives "a", "" and "b".
std::vector<std::string> SplitAt(const std::string& unit, unsigned char separator) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : unit) {
        if (static_cast<unsigned char>(c) == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// The index vector has exactly cc entries once parsed.
struct OldHeader {
    int64_t count = 0;
    char revision = 0;
    int64_t cc = 0;
    Rindexeinstellungen index;
};

OldHeader ParseOldHeader(const std::string& unit) {
    const auto parts = SplitAt(unit, kOldSeparator);
    // A missing part reads as empty text, so a short header reaches the checks below instead of
    // indexing past the end.
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    if (part(0) != "#DB") throw Exception("Dies ist keine für diesen Betriebsmodus gültige Datei! (DATEIKENNUNG)");
    OldHeader header;
    const std::string count = Trim(part(1));
    // 18 digits at most keep std::stoll within 64 bits.
    if (!dbtext::IsDigits(count) || count.size() > 18) throw Exception("Dies ist keine für diesen Betriebsmodus gültige Datei! (DC)");
    header.count = std::stoll(count);
    const std::string revision = part(2);
    // Only the last character of this part counts as the revision letter.
    header.revision = revision.empty() ? 0 : revision.back();
    const std::string cc = Trim(part(3));
    // More columns than the current header can describe cannot be converted.
    if (!dbtext::IsDigits(cc) || cc.size() > 3 || std::stoll(cc) > 60)
        throw Exception("Dies ist keine für diesen Betriebsmodus gültige Datei! (CC)");
    header.cc = std::stoll(cc);
    // Columns start as indexed, and the flags overwrite only as many as they cover: with three
    // columns and the flags "10", the third stays indexed. Flags beyond the last column are
    // ignored.
    header.index.assign(static_cast<std::size_t>(header.cc), true);
    const std::string index = part(4);
    for (std::size_t k = 0; k < index.size() && k < header.index.size(); ++k) header.index[k] = index[k] == '1';
    return header;
}

// One old record: false for a deleted record, else the column texts.
bool ParseOldRecord(const std::string& unit, int64_t ordinal, const OldHeader& header, dbrowdata& values) {
    if (ordinal < 1) throw Exception("dsverarbeiten() darf nicht mit dsnr < 1 aufgerufen werden!");
    if (unit.empty() || static_cast<unsigned char>(unit[0]) != kOldSubSeparator)
        throw Exception("Lesefehler(Start) bei pos " + std::to_string(ordinal));
    // The leading byte is dropped before splitting, so part 0 is the status field and column c
    // lies in part c + 1.
    const auto parts = SplitAt(unit.substr(1), kOldSeparator);
    if (header.revision != 'A' && header.revision != 'B')
        throw Exception("Ungültige Dateirev: " + Latin1ToUtf8(std::string(1, header.revision)));
    const auto status = SplitAt(parts.empty() ? std::string() : parts[0], kOldSubSeparator);
    const std::string number = status.size() > 0 ? status[0] : "";
    const std::string flag = status.size() > 1 ? status[1] : "";
    if (number.size() != 10 || !dbtext::IsDigits(number))
        throw Exception("Lesefehler(Pos) bei " + std::to_string(ordinal) + " (" + Latin1ToUtf8(number) + ")");
    if (flag.size() != 1 || !dbtext::IsDigits(flag))
        throw Exception("Lesefehler(Flag) bei " + std::to_string(ordinal) + " (" + Latin1ToUtf8(flag) + ")");
    // Any digit other than 0 marks the record as deleted; `values` is then left untouched.
    if (flag != "0") return false;
    values.assign(static_cast<std::size_t>(header.cc), std::string());
    // Columns the record lacks stay empty, and surplus fields are ignored.
    for (std::size_t c = 0; c < values.size() && c + 1 < parts.size(); ++c) {
        std::string text = parts[c + 1];
        // Done before the conversion to UTF-8, while each character is still one byte and can be
        // compared with the separator.
        for (char& ch : text)
            if (static_cast<unsigned char>(ch) == kOldSubSeparator) ch = '\t';
        values[c] = Latin1ToUtf8(text);
    }
    return true;
}

}  // namespace

// Returns the former factory so that a caller can put it back. An empty one brings back the output
// on stderr.
TDbImportProgressFactory SetDbImportProgressFactory(TDbImportProgressFactory factory) {
    std::lock_guard<std::mutex> guard(FactoryLock());
    TDbImportProgressFactory previous = std::move(Factory());
    Factory() = std::move(factory);
    return previous;
}

// The result says whether the header could be read, `istkonvertierbaredatei` whether the revision
// is A or B. A current file with revision C therefore gives true with the flag false. Failures
// show a message and leave the flag false.
bool TDBdyngridimport::checkheaderrevision(const std::string& datei, bool& istkonvertierbaredatei) {
    istkonvertierbaredatei = false;
    if (!RegularFileExists(datei)) {
        ShowError(std::string("TDBdyngridimport DoConvert(): ") + WithText("%s existiert nicht!", datei));
        return false;
    }
    try {
        UniqueFd f(::open(datei.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) throw Exception(std::strerror(errno));
        char head[kOldHeaderCheckBytes] = {};
        const ssize_t n = ::pread(f.get(), head, sizeof head, 0);
        f.reset();
        // A failed read returns -1 and is caught here too.
        if (n < 3 || std::string(head, 3) != "#DB") throw Exception("Dies ist keine gültige Datei! (HEADER)");
        if (n < static_cast<ssize_t>(kOldHeaderCheckBytes) || head[15] == 0)
            throw Exception("Dies ist keine gültige Datei! (HEADER Rev)");
        istkonvertierbaredatei = head[15] == 'A' || head[15] == 'B';
    } catch (const std::exception& e) {
        ShowError(std::string("checkheader(): ") + "Headerprüfung fehlgeschlagen" + "\n\r" + e.what());
        return false;
    }
    return true;
}

TDBdyngridimport::TDBdyngridimport(const std::string& datei) {
    if (!DoConvert(datei)) ShowError(WithText("Datenkonvertierung von %s fehlgeschlagen", datei));
}

// False means that the file was missing or could not be renamed, so no conversion began. Later
// failures show their own message here and still give true, so the constructor adds no second one.
bool TDBdyngridimport::DoConvert(const std::string& datei) {
    if (!RegularFileExists(datei)) {
        ShowError(std::string("TDBdyngridimport DoConvert(): ") + WithText("%s existiert nicht!", datei));
        return false;
    }
    const std::string backup = datei + ".oldrevision" + TimeStamp17();
    // The existence check comes first because rename would silently replace an earlier backup.
    if (RegularFileExists(backup) || std::rename(datei.c_str(), backup.c_str()) != 0) {
        ShowError(std::string("TDBdyngridimport DoConvert(): ") + WithText("%s konnte nicht umbenannt werden!", datei));
        return false;
    }
    fbackup = backup;
    TDbDynGrid table("Importer");
    auto progress = MakeProgress();
    progress->Show();
    int position = 0;
    try {
        const UniqueFd f(::open(backup.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) throw Exception(std::strerror(errno));
        bool haveheader = false;
        OldHeader header;
        int64_t done = 0;
        int64_t ordinal = 0;
        const auto slash = datei.find_last_of('/');
        // "/data/kunden.db" gives the folder "/data" and the name "kunden"; without a slash the
        // folder is ".".
        const std::string folder = slash == std::string::npos ? "." : datei.substr(0, slash);
        std::string name = slash == std::string::npos ? datei : datei.substr(slash + 1);
        if (name.size() > 3) name.resize(name.size() - 3);  // without ".db"
        // Takes one unit without its carriage return. It relies on file order: the first call must
        // bring the header, since the table is created from it and records need its column count.
        const auto processunit = [&](std::string& unit) {
            // The added separator leaves the parts unchanged, but counts towards the minimum
            // length tested below.
            if (unit.empty() || static_cast<unsigned char>(unit.back()) != kOldSeparator)
                unit += static_cast<char>(kOldSeparator);
            if (!haveheader) {
                try {
                    header = ParseOldHeader(unit);
                } catch (const std::exception&) {
                    throw Exception("Datei " + datei + " kann aufgrund des Headers nicht verarbeitet werden!");
                }
                haveheader = true;
                // The file must exist before db_init opens the table on it. Its path is free
                // because the old file has already been renamed.
                if (!table.db_createfile(datei, header.cc, header.index, "", nullptr))
                    throw Exception("Datei " + datei + " kann nicht reinitialisiert werden! db_createfile()");
                if (!table.db_init(folder, Rdnamen{name}, kDbMemoryIndexed))
                    throw Exception("Datei " + datei + " kann nicht reinitialisiert werden! db_init()");
                return;
            }
            // Units that are too short are skipped without counting as records.
            if (unit.size() < kOldMinRecordBytes) return;
            ++ordinal;
            // The first test also rules out a division by zero. With 200 records and 49 done,
            // (4900 + 100) / 200 gives 25. The display is called only when the rounded value
            // changes.
            if (header.count > 0 && header.count > done + 1) {
                const int next = static_cast<int>(std::nearbyint(static_cast<double>(done * 100 + 100) /
                                                                  static_cast<double>(header.count)));
                if (next != position) {
                    position = next;
                    progress->SetPosition(position);
                }
            }
            dbrowdata values;
            bool live = false;
            try {
                live = ParseOldRecord(unit, ordinal, header, values);
                if (live && table.db_addrow(values) < 0) throw Exception("db_addrow() Fehler");
            } catch (const std::exception&) {
                throw Exception("Datei " + datei + " Datensatz kann nicht verarbeitet werden!");
            }
            // Deleted records count as well, since the header's count is compared with records
            // read, not with rows added.
            ++done;
        };
        // Lives outside the chunk callback, so a record that crosses a chunk border simply
        // continues in the next call.
        std::string unit;
        ReadDbFileChunks(f.get(), [&](const char* bytes, std::size_t size, int64_t) {
            for (std::size_t k = 0; k < size; ++k) {
                const char c = bytes[k];
                if (c == '\r') {
                    processunit(unit);
                    unit.clear();
                } else if (c != '\n' && c != 0) {
                    if (unit.size() < kOldUnitMax) unit += c;
                    else unit.back() = c;
                }
            }
        });
        // The last record may lack its carriage return.
        if (!unit.empty()) processunit(unit);
        if (!haveheader) throw Exception("Datei " + datei + " kann aufgrund des Headers nicht verarbeitet werden!");
    } catch (const std::exception&) {
        ShowError(std::string("TDBdyngridimport DoConvert(): ") +
                  WithText("Die Altdaten konnten nicht konvertiert werden, ein Backup der Daten wird in der Datei %s "
                           "gehalten!",
                           backup));
    }
    // Reached after success and failure alike, so the table is closed in both cases.
    table.db_done();
    progress->Close();
    return true;
}

}  // namespace melvane
