/*
 * Stores computed fingerprints as four-cell text rows in a record store and reads them back by row
 * number or file name. Init creates a missing store, opens it, and replaces one of an outdated
 * revision with a fresh one after moving the old file into a Backup folder. Opening either streams
 * the rows to a callback or uses the indexed mode, depending on whether Init was given a callback.
 * The TAFPComp methods at the end use the streaming way to fill the comparison table, and keep the
 * memory as its source for later row reads.
 */
#include "match/afpmemory_unit.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "match/afpcomp_impl.h"
#include "match/afpcomp_unit.h"
#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/os_api_unit.h"
#include "platform/text_codec.h"
#include "platform/time_stamp.h"
#include "store/dbtext.h"

namespace melvane {

namespace {

void ShowError(const std::string& text) { ShowMessageBox(MessageKind::Error, text, MessageButtons::Ok); }
void ShowInfo(const std::string& text) { ShowMessageBox(MessageKind::Information, text, MessageButtons::Ok); }

// The value of `name` in name=value lines, the name compared without regard to ASCII case.
std::string ParameterValue(const std::vector<std::string>& lines, const std::string& name) {
    // The first matching line wins, and only its first '=' splits it, so a value may itself
    // contain '='.
    for (const auto& line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && SameTextNoCase(std::string_view(line).substr(0, eq), name))
            return line.substr(eq + 1);
    }
    // A missing key gives an empty text, which sorts below every revision, so IsCurrent treats
    // such a store as outdated.
    return "";
}

// First character of a stored kind text as one UTF-16 code unit (" " for an empty text). A
// character outside the 16-bit plane has no single unit and reads as U+FFFD.
char16_t FirstChar(const std::string& text) {
    if (text.empty()) return afpTypNone;
    std::size_t pos = 0;
    const char32_t first = NextCodePoint(text, pos, Utf8Errors::kReplaceByte);
    return first > 0xFFFF ? static_cast<char16_t>(kReplacementCharacter) : static_cast<char16_t>(first);
}

std::string CharToUtf8(char16_t c) {
    std::string out;
    AppendUtf8(out, c);
    return out;
}

// The memory as the comparison table's source of references and full rows.
class TAFPmemorySource : public TAFPRowSource {
public:
    // Shared ownership keeps the memory alive for as long as the table may still ask this source
    // for rows.
    explicit TAFPmemorySource(std::shared_ptr<TAFPmemory> memory) : memory_(std::move(memory)) {}
    bool GetReference(int32_t index, std::string& ref) override { return memory_->Get(index, ref); }
    bool GetRow(int32_t index, RAFP& afp) override {
        std::string filename;
        return memory_->Get(index, filename, afp);
    }

private:
    std::shared_ptr<TAFPmemory> memory_;
};

}  // namespace

TAFPmemory::TAFPmemory() : far_datamemory(std::make_unique<TDbDynGrid>("TAFPmemory")) {}

TAFPmemory::~TAFPmemory() {
    if (far_datamemory) far_datamemory->db_done();
}

std::string TAFPmemory::DataMemoryFile(const std::string& dbpath) {
    return WithTrailingSlash(dbpath) + kAfpMemoryName + TDbDynGrid::getdbfileext();
}

bool TAFPmemory::DataMemoryExists(const std::string& dbpath) { return RegularFileExists(DataMemoryFile(dbpath)); }

bool TAFPmemory::CreateStore(const std::string& file) {
    // Only the first of the four flags is set; column 0 holds the file name, the one Find
    // searches.
    const Rindexeinstellungen columns{true, false, false, false};
    // IsCurrent reads this entry back. afpRevision must not sort below kAfpMemoryMinRevision, or
    // Init would discard even a store it has just created.
    const std::vector<std::string> parameters{std::string(kAfpMemoryRevisionKey) + "=" +
                                              CharToUtf8(afpRevision)};
    return far_datamemory->db_createfile(file, kAfpMemoryColumns, columns, kAfpMemoryContentType, &parameters);
}

bool TAFPmemory::IsCurrent() const {
    // The revisions are compared as text, which suits the single character CreateStore writes: "6"
    // passes against "5", but "10" would sort below it.
    return far_datamemory->rowcount() >= 0 && far_datamemory->colcount() == kAfpMemoryColumns &&
           ParameterValue(far_datamemory->ContentParameter(), kAfpMemoryRevisionKey) >= kAfpMemoryMinRevision;
}

void TAFPmemory::RowToAfp(const dbrowdata& cells, RAFP& afp) {
    const std::string empty;
    // A row with too few cells reads as if the missing ones were empty. The lambda returns a
    // reference, so `empty` has to live outside it.
    const auto cell = [&](std::size_t c) -> const std::string& { return c < cells.size() ? cells[c] : empty; };
    StrToAfp(FirstChar(cell(1)), cell(2), cell(3), afp);
}

void TAFPmemory::OpenStore(const std::string& dbpath) {
    bool opened;
    if (fAFPmemoryCallback) {
        // Rows of a memory of an older fingerprint revision are not handed on: that memory is
        // discarded right after opening.
        opened = far_datamemory->db_initexport(
            dbpath, Rdnamen{kAfpMemoryName}, [this](int32_t, int32_t count, int32_t index, const dbrowdata& rd) {
                if (!IsCurrent()) return;
                RAFP afp;
                RowToAfp(rd, afp);
                fAFPmemoryCallback(count, index, rd.empty() ? std::string() : rd[0], afp);
            });
    } else {
        opened = far_datamemory->db_init(dbpath, Rdnamen{kAfpMemoryName}, kDbMemoryIndexed);
    }
    // Init catches this and shows it as a message.
    if (!opened) throw Exception("datamemory Datenbank konnte nicht initialisiert werden!");
    far_datamemory->setupdateonsetcell(false);
}

bool TAFPmemory::Init(const std::string& dbpath, TAFPmemoryCallback AFPmemoryCallback) {
    fdbpath = dbpath;
    if (dbpath.empty() || !far_datamemory) return false;
    fAFPmemoryCallback = std::move(AFPmemoryCallback);
    far_datamemory->db_done();
    const std::string file = DataMemoryFile(dbpath);
    // Without a file and without the means to create one, Init gives up here, before anything is
    // opened.
    if (!RegularFileExists(file) && !CreateStore(file)) {
        ShowError("datamemory Datenbank konnte nicht angelegt werden!");
        ShowError("Fehler beim Anlegen der Datamemory Datei, erstellte AFPs können nicht für Folgevorgänge gespeichert "
                  "werden!");
        return false;
    }
    bool result = false;
    try {
        OpenStore(dbpath);
        result = true;
        if (!IsCurrent()) {
            // The order matters: close the table, move its file away, create an empty one under
            // the same name, then open that. The false passed to ResetDataMemory leaves out the
            // question to the user.
            far_datamemory->db_done();
            ShowInfo("Bereits gespeicherte Informationen müssen leider verworfen und alle Dateien neun eingelesen "
                     "werden. Dies ist leider nötig da etwas gändert/verbessert wurde.");
            if (!ResetDataMemory(dbpath, false)) throw Exception(WithText("Fehler beim Umbenennen der Datei %s", file));
            if (!CreateStore(file))
                throw Exception("Fehler beim Anlegen der Datamemory Datei, erstellte AFPs können nicht für "
                                "Folgevorgänge gespeichert werden!");
            OpenStore(dbpath);
        }
    } catch (const EAssertionFailed&) {
        // This handler stands first so that a failed assertion reaches the caller instead of
        // ending as a message box.
        throw;
    } catch (const std::exception& e) {
        ShowError(std::string("Exception afpdatamemoryvorbereiten(): ") + e.what());
    }
    return result;
}

int32_t TAFPmemory::Count() const { return far_datamemory ? static_cast<int32_t>(far_datamemory->rowcount()) : 0; }

// Get by name takes a negative result as "not found"; an empty name gives -1 without a search.
int32_t TAFPmemory::Find(const std::string& filename) const {
    if (filename.empty() || !far_datamemory) return -1;
    return static_cast<int32_t>(far_datamemory->indexofCIS(filename, 0, 0));
}

bool TAFPmemory::Get(int32_t index, std::string& filename) {
    if (!far_datamemory || !far_datamemory->db_checkrow(index)) return false;
    filename = far_datamemory->getcell(0, index);
    return true;
}

bool TAFPmemory::Get(int32_t index, std::string& filename, RAFP& afp) {
    // Cleared before the checks, so a failed read leaves an empty fingerprint, while filename
    // changes only on success.
    afp.Clear();
    if (!far_datamemory || !far_datamemory->db_checkrow(index)) return false;
    dbrowdata cells;
    // Exactly four cells are required here, so the filling-in of missing cells in RowToAfp does
    // not come into play on this path.
    if (!far_datamemory->db_getrow(index, cells) || cells.size() != static_cast<std::size_t>(kAfpMemoryColumns))
        return false;
    filename = cells[0];
    RowToAfp(cells, afp);
    return true;
}

bool TAFPmemory::Get(const std::string& filename, RAFP& afp) {
    // Returning here or on an unknown name leaves afp as the caller passed it; it is cleared only
    // once the overload by index runs.
    if (!far_datamemory || far_datamemory->db_getmode() <= 0) return false;
    const int32_t row = Find(filename);
    if (row < 0) return false;
    std::string name;
    return Get(row, name, afp);
}

// Gives -1 when nothing was stored, otherwise what db_addrow returns. Whether the name already has
// a row is not looked up here; Find answers that.
int32_t TAFPmemory::Add(const std::string& filename, const RAFP& afp) {
    if (!far_datamemory || filename.empty() || far_datamemory->db_getmode() <= 0) return -1;
    char16_t typ = afpTypNone;
    std::string text1, text2;
    AfpToStr(afp, typ, text1, text2);
    // The cell order is the stored format: RowToAfp reads the kind from cell 1 and the two
    // sequences from cells 2 and 3.
    return far_datamemory->db_addrow(dbrowdata{filename, CharToUtf8(typ), text1, text2});
}

// Moves the file away rather than deleting it, and gives true only when the move succeeded. Being
// static, it knows nothing of an open table, so a holder closes its own first, as Init does.
bool TAFPmemory::ResetDataMemory(const std::string& dbpath, bool bConfirm) {
    const std::string file = DataMemoryFile(dbpath);
    if (!RegularFileExists(file)) {
        ShowInfo("Keine Informationen zum Löschen vorhanden!");
        return false;
    }
    // Any answer other than Yes leaves the file where it is.
    if (bConfirm &&
        ShowMessageBox(MessageKind::Confirmation,
                       "Sind Sie wirklich sicher? Alle Informationen müssen dann erneut eingelesen werden!",
                       MessageButtons::YesNo) != MessageAnswer::Yes)
        return false;
    const std::string stamp = BackupTimeStamp(std::time(nullptr));
    const std::string folder = WithTrailingSlash(dbpath) + "Backup";
    // The stamp follows the extension without a dot: a stamp S gives
    // "Backup/dorn_memory.dbbackup_S".
    const std::string backup = folder + "/" + kAfpMemoryName + TDbDynGrid::getdbfileext() + "backup_" + stamp;
    // A failed mkdir is only reported; the move below is still tried, and its result decides.
    if (!PathExists(folder) && ::mkdir(folder.c_str(), 0755) != 0)
        ShowError("Fehler beim Anlegen des Backupverzeichnis");
    // An earlier backup of the same second is never overwritten.
    if (!MoveFileSafe(file, backup, true)) {
        ShowError("Fehler beim Löschen der Datei!");
        return false;
    }
    return true;
}

bool TAFPComp::loadfromafpmemory(const std::string& dbPath, bool fullmemorymode) {
    auto memory = std::make_shared<TAFPmemory>();
    // The source is registered before Init, because Init already delivers rows through the
    // callback.
    BeginSourceLoad(std::make_shared<TAFPmemorySource>(memory), fullmemorymode);
    {
        // The lock covers only this assignment, so that opening the store and its callbacks run
        // without it.
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->FAfpmemory = memory;
    }
    const bool result = memory->Init(
        dbPath, [this](int32_t count, int32_t index, const std::string& filename, const RAFP& afp) {
            SourceFillCallback(count, index, filename, afp);
        });
    // Runs after a false result from Init too, so the load begun above is also ended when the
    // store could not be opened.
    FinishLoad();
    return result;
}

// Hands out a shared pointer copied under the lock, so the caller's memory stays valid even if
// another load replaces the member.
std::shared_ptr<TAFPmemory> TAFPComp::Afpmemory() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->FAfpmemory;
}

}  // namespace melvane
