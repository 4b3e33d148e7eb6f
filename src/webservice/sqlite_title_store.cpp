#include "webservice/sqlite_title_store.h"

#include <sqlite3.h>

#include "platform/exception.h"

namespace melvane {

namespace {

// Layout version of the database file (PRAGMA user_version). 2 added the votes.
constexpr int kSchemaVersion = 2;

// Runs at every open, so each statement must tolerate what already exists. IF NOT EXISTS adds
// missing tables but never alters a present one; a changed column would need a migration step.
// AUTOINCREMENT keeps ids from being reused, which reading by "id greater than" relies on. In
// cache_files, retired_at = 0 marks a live file. The index follows the ORDER BY of the bestTag
// query.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS fingerprints (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    fguid   TEXT    NOT NULL UNIQUE,
    hash    TEXT    NOT NULL UNIQUE,
    record  BLOB    NOT NULL,
    created INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE IF NOT EXISTS tags (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    tguid          TEXT    NOT NULL UNIQUE,
    fingerprint_id INTEGER NOT NULL REFERENCES fingerprints(id),
    title          TEXT    NOT NULL,
    artist         TEXT    NOT NULL,
    album          TEXT    NOT NULL,
    track          INTEGER NOT NULL,
    year           INTEGER NOT NULL,
    genre          TEXT    NOT NULL,
    bpm            INTEGER NOT NULL,
    synpos         INTEGER NOT NULL,
    rating         INTEGER NOT NULL DEFAULT 0,
    created        INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE INDEX IF NOT EXISTS tags_by_fingerprint ON tags(fingerprint_id, rating DESC, id);
CREATE TABLE IF NOT EXISTS cache_files (
    name       TEXT    PRIMARY KEY,
    first_id   INTEGER NOT NULL,
    last_id    INTEGER NOT NULL,
    size       INTEGER NOT NULL,
    level      INTEGER NOT NULL,
    retired_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS votes (
    tag_id INTEGER NOT NULL REFERENCES tags(id),
    voter  TEXT    NOT NULL,
    votes  INTEGER NOT NULL,
    PRIMARY KEY (tag_id, voter)
);
)sql";

// One prepared statement, reset and unbound after every use.
class Statement {
public:
    // The persistent flag tells SQLite that the statement will be kept for long. When preparing
    // fails, fStmt stays null, so the throw leaks nothing although the destructor will not run.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &fStmt, nullptr) != SQLITE_OK)
            throw Exception(std::string("SQLite prepare failed: ") + sqlite3_errmsg(db));
    }
    // Has to happen before the connection is closed: sqlite3_close refuses while statements are
    // outstanding.
    ~Statement() { sqlite3_finalize(fStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return fStmt; }

private:
    sqlite3_stmt* fStmt = nullptr;
};

// A use of a statement: binds, steps, reads, and resets when it goes out of scope.
class Use {
public:
    // Two uses of the same statement must not overlap, because they share one cursor and one set
    // of bindings. Parameter indexes start at 1, column indexes at 0.
    Use(sqlite3* db, const Statement& statement) : fDb(db), fStmt(statement.get()) {}
    // Without the reset, a query left half read would keep its read open, and the next bind on the
    // statement would be refused. The reset's result is ignored because it only repeats an error
    // that the step has already reported. Clearing the bindings also frees SQLite's copies of the
    // values.
    ~Use() {
        sqlite3_reset(fStmt);
        sqlite3_clear_bindings(fStmt);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Text(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before
        // the step.
        Check(sqlite3_bind_text(fStmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Use& Int(int index, int64_t value) {
        Check(sqlite3_bind_int64(fStmt, index, value));
        return *this;
    }
    Use& Blob(int index, const std::vector<uint8_t>& bytes) {
        // An empty vector may have a null data pointer, and SQLite binds a null pointer as NULL,
        // which a NOT NULL column refuses. A non-null pointer with length 0 stores an empty blob
        // instead.
        Check(sqlite3_bind_blob(fStmt, index, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while a row is available; false when done.
    bool Step() {
        const int rc = sqlite3_step(fStmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw Exception(std::string("SQLite step failed: ") + sqlite3_errmsg(fDb));
    }
    // Steps a statement that must not fail on a unique constraint; false when it did.
    bool StepUnlessConstraint() {
        // The low byte of an extended result code is its primary code, so the mask matches both
        // forms: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
        // Constraints of other kinds give false as well.
        const int rc = sqlite3_step(fStmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
        if ((rc & 0xFF) == SQLITE_CONSTRAINT) return false;
        throw Exception(std::string("SQLite step failed: ") + sqlite3_errmsg(fDb));
    }
    int64_t ColInt(int column) const { return sqlite3_column_int64(fStmt, column); }
    std::string ColText(int column) const {
        // The text is fetched before its byte count, so that the count applies to the UTF-8 form.
        // SQLite's pointer is valid only until the next step or reset, hence the copy. NULL reads
        // as an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(fStmt, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(fStmt, column))) : std::string();
    }
    std::vector<uint8_t> ColBlob(int column) const {
        // SQLite returns a null pointer for a zero-length blob, so an empty record and a NULL both
        // come back as an empty vector.
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(fStmt, column));
        const int size = sqlite3_column_bytes(fStmt, column);
        return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) throw Exception(std::string("SQLite bind failed: ") + sqlite3_errmsg(fDb));
    }
    sqlite3* fDb;
    sqlite3_stmt* fStmt;
};

// Values out of range become 0 rather than the nearest limit: 7 stays 7, while -3 and 2147483648
// both give 0.
int32_t ClampNumber(int64_t value) {
    return value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

// The order is a contract with ReadTagColumns, which reads by position; a column added here shifts
// the offsets there. Queries using it must name the tags table "t".
constexpr const char* kTagColumns = "t.tguid, t.title, t.artist, t.album, t.track, t.year, t.genre, t.bpm, t.synpos, t.rating";

// Reads ten consecutive columns starting at `first`. It leaves tag.fguid alone, since that is not
// among the columns; the caller sets it.
void ReadTagColumns(const Use& use, int first, TStoredTag& tag) {
    tag.tguid = use.ColText(first);
    tag.tag.Title = use.ColText(first + 1);
    tag.tag.Artist = use.ColText(first + 2);
    tag.tag.Album = use.ColText(first + 3);
    tag.tag.Track = ClampNumber(use.ColInt(first + 4));
    tag.tag.Year = ClampNumber(use.ColInt(first + 5));
    tag.tag.Genre = use.ColText(first + 6);
    tag.tag.BPM = ClampNumber(use.ColInt(first + 7));
    tag.tag.SynPos = ClampNumber(use.ColInt(first + 8));
    const int64_t rating = use.ColInt(first + 9);
    // Unlike the metadata numbers, a rating may be negative and saturates at the limits:
    // 3000000000 would read as 2147483647.
    tag.rating = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, rating)));
}

// Binds fingerprint id, tguid and the eight metadata values to ?1 .. ?10.
void BindTag(Use& use, int64_t fingerprintId, const TStoredTag& tag) {
    // insertTag and equalTag share this numbering, so it can only change together with both.
    // Negative numbers are bound as 0 in both cases, so a tag sent with track -5 is stored with 0
    // and is recognised as equal when it is sent again.
    use.Int(1, fingerprintId)
        .Text(2, tag.tguid)
        .Text(3, tag.tag.Title)
        .Text(4, tag.tag.Artist)
        .Text(5, tag.tag.Album)
        .Int(6, std::max(0, tag.tag.Track))
        .Int(7, std::max(0, tag.tag.Year))
        .Text(8, tag.tag.Genre)
        .Int(9, std::max(0, tag.tag.BPM))
        .Int(10, std::max(0, tag.tag.SynPos));
}

}  // namespace

// Every statement of the store, prepared once against a connection whose tables already exist. It
// has to be destroyed before that connection is closed.
struct TSQLiteTitleStore::Statements {
    // Several rules live in the SQL. In equalTag, "?2 = ?2" gives BindTag's tguid a place without
    // comparing it. bestTag breaks ties by the lowest id: ratings 3, 5, 5 on ids 1, 2, 3 pick id
    // 2. rate keeps the rating within plus or minus 2147483647. insertFile makes a re-added name
    // live again, retireFile keeps the first retirement time, and forgetFile touches retired rows
    // only.
    explicit Statements(sqlite3* db)
        : insertFingerprint(db, "INSERT INTO fingerprints(fguid, hash, record) VALUES(?1, ?2, ?3)"),
          fingerprintByHash(db, "SELECT id, fguid FROM fingerprints WHERE hash = ?1"),
          fingerprintIdByFguid(db, "SELECT id FROM fingerprints WHERE fguid = ?1"),
          recordById(db, "SELECT record FROM fingerprints WHERE id = ?1"),
          fingerprintRange(db, "SELECT id, fguid, record FROM fingerprints WHERE id > ?1 AND id <= ?2 ORDER BY id"),
          fingerprintsAfter(db, "SELECT id, fguid, record FROM fingerprints WHERE id > ?1 ORDER BY id"),
          fingerprintCount(db, "SELECT count(*) FROM fingerprints"),
          lastFingerprintId(db, "SELECT coalesce(max(id), 0) FROM fingerprints"),
          insertTag(db,
                    "INSERT INTO tags(fingerprint_id, tguid, title, artist, album, track, year, genre, bpm, synpos) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
          equalTag(db,
                   "SELECT 1 FROM tags WHERE fingerprint_id = ?1 AND title = ?3 AND artist = ?4 AND album = ?5 "
                   "AND track = ?6 AND year = ?7 AND genre = ?8 AND bpm = ?9 AND synpos = ?10 AND ?2 = ?2 LIMIT 1"),
          bestTag(db, (std::string("SELECT ") + kTagColumns +
                       " FROM tags t JOIN fingerprints f ON f.id = t.fingerprint_id WHERE f.fguid = ?1 "
                       "ORDER BY t.rating DESC, t.id ASC LIMIT 1")
                          .c_str()),
          tagIdOf(db,
                  "SELECT t.id FROM tags t JOIN fingerprints f ON f.id = t.fingerprint_id "
                  "WHERE f.fguid = ?1 AND t.tguid = ?2"),
          votesOf(db, "SELECT votes FROM votes WHERE tag_id = ?1 AND voter = ?2"),
          countVote(db,
                    "INSERT INTO votes(tag_id, voter, votes) VALUES(?1, ?2, 1) "
                    "ON CONFLICT(tag_id, voter) DO UPDATE SET votes = votes + 1"),
          rate(db, "UPDATE tags SET rating = max(-2147483647, min(2147483647, rating + ?2)) WHERE id = ?1"),
          tagCount(db, "SELECT count(*) FROM tags"),
          files(db, "SELECT name, first_id, last_id, size, level, retired_at FROM cache_files ORDER BY name"),
          insertFile(db,
                     "INSERT OR REPLACE INTO cache_files(name, first_id, last_id, size, level, retired_at) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, 0)"),
          retireFile(db, "UPDATE cache_files SET retired_at = ?2 WHERE name = ?1 AND retired_at = 0"),
          forgetFile(db, "DELETE FROM cache_files WHERE name = ?1 AND retired_at <> 0") {}

    Statement insertFingerprint, fingerprintByHash, fingerprintIdByFguid, recordById, fingerprintRange, fingerprintsAfter;
    Statement fingerprintCount, lastFingerprintId;
    Statement insertTag, equalTag, bestTag, tagIdOf, votesOf, countVote, rate, tagCount;
    Statement files, insertFile, retireFile, forgetFile;
};

TSQLiteTitleStore::TSQLiteTitleStore(const std::string& path) {
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so fLock must
    // serialise its use between threads.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &fDb, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the text is copied before that. Closing a null handle does nothing.
        const std::string message = fDb ? sqlite3_errmsg(fDb) : "out of memory";
        sqlite3_close(fDb);
        fDb = nullptr;
        throw Exception("cannot open database " + path + ": " + message);
    }
    // The destructor does not run when a constructor throws, so statements and connection are
    // released here, in that order.
    try {
        // Waits up to 10000 ms for a lock held by another connection before giving up. It is set
        // first so that the statements below benefit too.
        sqlite3_busy_timeout(fDb, 10000);
        Execute("PRAGMA journal_mode = WAL");
        // Together with WAL, a power loss may undo the latest commits but does not corrupt the
        // database.
        Execute("PRAGMA synchronous = NORMAL");
        Execute("PRAGMA foreign_keys = ON");
        CreateSchema();
        fStatements = std::make_unique<Statements>(fDb);
    } catch (...) {
        fStatements.reset();
        sqlite3_close(fDb);
        fDb = nullptr;
        throw;
    }
}

TSQLiteTitleStore::~TSQLiteTitleStore() {
    // Statements go first; otherwise the close would fail and leave the connection open.
    fStatements.reset();
    if (fDb) sqlite3_close(fDb);
}

void TSQLiteTitleStore::Execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message belongs to SQLite's allocator, so it is copied and then freed before the
        // throw.
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw Exception("SQLite: " + message);
    }
}

// A new file reports version 0. Versions 0 to 2 go on to the table creation, while 3 or more is
// refused before anything is written.
void TSQLiteTitleStore::CreateSchema() {
    sqlite3_stmt* stmt = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(fDb, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    if (version > kSchemaVersion)
        throw Exception("the database was written by a newer version of the service");
    // The tables of every version are created if missing, so one step brings any older file
    // up to date.
    TTransaction transaction(*this);
    Execute(kSchema);
    Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    transaction.Commit();
}

// IMMEDIATE takes the write lock at the start, so what a transaction reads cannot be changed by
// another connection before it writes. SQLite does not nest BEGIN, so only one of these may be
// open at a time.
TSQLiteTitleStore::TTransaction::TTransaction(TSQLiteTitleStore& store) : fStore(store) {
    fStore.Execute("BEGIN IMMEDIATE");
}

TSQLiteTitleStore::TTransaction::~TTransaction() {
    // Some errors, such as a full disk, can make SQLite roll back by itself; autocommit is then on
    // again and there is nothing left to undo. The result is ignored because a destructor must not
    // throw.
    if (fOpen && !sqlite3_get_autocommit(fStore.fDb)) sqlite3_exec(fStore.fDb, "ROLLBACK", nullptr, nullptr, nullptr);
}

void TSQLiteTitleStore::TTransaction::Commit() {
    // If COMMIT throws, fOpen stays true and the destructor still rolls back.
    fStore.Execute("COMMIT");
    fOpen = false;
}

// Leaves `found` untouched when there is no match.
bool TSQLiteTitleStore::FindHashLocked(const std::string& hash, TAddOutcome& found) {
    Use find(fDb, fStatements->fingerprintByHash);
    find.Text(1, hash);
    if (!find.Step()) return false;
    found = TAddOutcome{false, find.ColInt(0), find.ColText(1)};
    return true;
}

// The path for bulk adds, without a recheck. A known hash yields the stored id and fguid with
// inserted = false, and the new record and tag are dropped.
TAddOutcome TSQLiteTitleStore::AddLocked(const std::string& hash, const std::string& fguid,
                                         const std::vector<uint8_t>& record, const TStoredTag& first) {
    TAddOutcome outcome;
    if (FindHashLocked(hash, outcome)) return outcome;
    return InsertLocked(hash, fguid, record, first);
}

// Stores a fingerprint and its first tag. The caller must have a transaction open: if the tag is
// refused, for example for a tguid already in use, the fingerprint row is already written and only
// a rollback removes it.
TAddOutcome TSQLiteTitleStore::InsertLocked(const std::string& hash, const std::string& fguid,
                                            const std::vector<uint8_t>& record, const TStoredTag& first) {
    TAddOutcome outcome;
    {
        Use insert(fDb, fStatements->insertFingerprint);
        insert.Text(1, fguid).Text(2, hash).Blob(3, record);
        // Both callers have already looked for the hash under the same lock, so the unique value
        // left to collide is fguid.
        if (!insert.StepUnlessConstraint()) throw Exception("fingerprint identifier already in use");
    }
    // Must be read before the tag is inserted, which would replace it with the tag's row id.
    outcome.id = sqlite3_last_insert_rowid(fDb);
    outcome.fguid = fguid;
    outcome.inserted = true;
    Use tag(fDb, fStatements->insertTag);
    BindTag(tag, outcome.id, first);
    tag.Step();
    return outcome;
}

// Looks for the hash, then lets `recheck` compare against fingerprints stored after seenId, and
// inserts only if neither finds a match. With seenId 40 and rows 41 and 42 added since, recheck
// gets those two; if it answers with the fguid of 42, the result is id 42 with inserted = false.
// Early returns roll back a transaction that has written nothing.
TAddOutcome TSQLiteTitleStore::AddFingerprint(const std::string& hash, const std::string& fguid,
                                              const std::vector<uint8_t>& record, const TStoredTag& first,
                                              int64_t seenId, const TAddRecheck& recheck) {
    std::lock_guard<std::mutex> guard(fLock);
    TTransaction transaction(*this);
    TAddOutcome found;
    if (FindHashLocked(hash, found)) return found;
    if (recheck) {
        std::vector<TStoredFingerprint> newer;
        {
            Use after(fDb, fStatements->fingerprintsAfter);
            after.Int(1, seenId);
            while (after.Step()) newer.push_back({after.ColInt(0), after.ColText(1), after.ColBlob(2)});
        }
        // Runs with fLock and the write transaction held, so the callback must not call an
        // operation that takes fLock: the mutex is not recursive. It is skipped when nothing is
        // newer.
        const std::string matched = newer.empty() ? std::string() : recheck(newer);
        if (!matched.empty()) {
            Use find(fDb, fStatements->fingerprintIdByFguid);
            find.Text(1, matched);
            // An fguid that names no stored row falls through to the insert.
            if (find.Step()) return TAddOutcome{false, find.ColInt(0), matched};
        }
    }
    TAddOutcome outcome = InsertLocked(hash, fguid, record, first);
    transaction.Commit();
    return outcome;
}

// Does not take fLock, so the store stays usable while the returned object is held.
std::unique_ptr<TPublicationLock> TSQLiteTitleStore::LockPublication() { return std::make_unique<TPublicationLock>(); }

bool TSQLiteTitleStore::GetRecord(int64_t id, std::vector<uint8_t>& record) {
    std::lock_guard<std::mutex> guard(fLock);
    Use use(fDb, fStatements->recordById);
    use.Int(1, id);
    // On an unknown id, `record` keeps its old content.
    if (!use.Step()) return false;
    record = use.ColBlob(0);
    return true;
}

// Visits ids above afterId up to and including upToId, in ascending order. The visitor may call
// back into the store, as the lock is free by then. With ids 1 to 5000 and the range 0 to 5000,
// the pages hold 2000, 2000 and 1000 rows, and the short third page ends the loop.
void TSQLiteTitleStore::ForEachFingerprint(
    int64_t afterId, int64_t upToId,
    const std::function<void(int64_t, const std::string&, const std::vector<uint8_t>&)>& visit) {
    // Read in pages, so that the lock is not held while the visitor works.
    constexpr int kPage = 2000;
    int64_t cursor = afterId;
    while (cursor < upToId) {
        struct Row {
            int64_t id;
            std::string fguid;
            std::vector<uint8_t> record;
        };
        std::vector<Row> page;
        {
            std::lock_guard<std::mutex> guard(fLock);
            Use use(fDb, fStatements->fingerprintRange);
            use.Int(1, cursor).Int(2, upToId);
            while (static_cast<int>(page.size()) < kPage && use.Step())
                page.push_back({use.ColInt(0), use.ColText(1), use.ColBlob(2)});
        }
        if (page.empty()) return;
        for (const Row& row : page) visit(row.id, row.fguid, row.record);
        // Continues from the last id seen rather than adding the page size, because ids may have
        // gaps.
        cursor = page.back().id;
        if (static_cast<int>(page.size()) < kPage) return;
    }
}

int64_t TSQLiteTitleStore::FingerprintCount() {
    std::lock_guard<std::mutex> guard(fLock);
    Use use(fDb, fStatements->fingerprintCount);
    return use.Step() ? use.ColInt(0) : 0;
}

// Gives 0 for an empty table. The last id can exceed FingerprintCount(), since ids may have gaps.
int64_t TSQLiteTitleStore::LastFingerprintId() {
    std::lock_guard<std::mutex> guard(fLock);
    Use use(fDb, fStatements->lastFingerprintId);
    return use.Step() ? use.ColInt(0) : 0;
}

bool TSQLiteTitleStore::BestTag(const std::string& fguid, TStoredTag& best) {
    std::lock_guard<std::mutex> guard(fLock);
    Use use(fDb, fStatements->bestTag);
    use.Text(1, fguid);
    // An unknown fguid and a fingerprint without tags both end here, with `best` unchanged.
    if (!use.Step()) return false;
    best = TStoredTag();
    best.fguid = fguid;
    ReadTagColumns(use, 0, best);
    return true;
}

// True means that the fingerprint exists, not that a row was added: a tag with equal metadata is
// skipped, and its new tguid is then not stored. False means an unknown fguid.
bool TSQLiteTitleStore::AddTag(const TStoredTag& tag) {
    std::lock_guard<std::mutex> guard(fLock);
    TTransaction transaction(*this);
    int64_t fingerprintId = 0;
    {
        Use find(fDb, fStatements->fingerprintIdByFguid);
        find.Text(1, tag.fguid);
        if (!find.Step()) return false;
        fingerprintId = find.ColInt(0);
    }
    bool present = false;
    {
        Use equal(fDb, fStatements->equalTag);
        BindTag(equal, fingerprintId, tag);
        present = equal.Step();
    }
    if (!present) {
        Use insert(fDb, fStatements->insertTag);
        BindTag(insert, fingerprintId, tag);
        insert.Step();
    }
    transaction.Commit();
    return true;
}

// Checking the allowance, counting the vote and changing the rating share one transaction, so the
// count and the rating cannot drift apart. With votesPerRecord 3, a voter whose count is 2 gets
// one more vote, and the next returns kVotesUsed.
TVoteOutcome TSQLiteTitleStore::Vote(const std::string& fguid, const std::string& tguid, int32_t delta,
                                     const std::string& voter, int32_t votesPerRecord) {
    std::lock_guard<std::mutex> guard(fLock);
    TTransaction transaction(*this);
    int64_t tagId = 0;
    {
        Use find(fDb, fStatements->tagIdOf);
        find.Text(1, fguid).Text(2, tguid);
        if (!find.Step()) return TVoteOutcome::kUnknownRecord;
        tagId = find.ColInt(0);
    }
    {
        Use given(fDb, fStatements->votesOf);
        given.Int(1, tagId).Text(2, voter);
        if (given.Step() && given.ColInt(0) >= votesPerRecord) return TVoteOutcome::kVotesUsed;
    }
    {
        // Adds one to the voter's count whatever the size of `delta`; the first vote creates the
        // row.
        Use count(fDb, fStatements->countVote);
        count.Int(1, tagId).Text(2, voter);
        count.Step();
    }
    {
        Use rate(fDb, fStatements->rate);
        rate.Int(1, tagId).Int(2, delta);
        rate.Step();
    }
    transaction.Commit();
    return TVoteOutcome::kCounted;
}

int64_t TSQLiteTitleStore::TagCount() {
    std::lock_guard<std::mutex> guard(fLock);
    Use use(fDb, fStatements->tagCount);
    return use.Step() ? use.ColInt(0) : 0;
}

// Includes retired files, recognisable by a nonzero retiredAt, until ForgetFile removes them.
std::vector<TPublishedFile> TSQLiteTitleStore::PublishedFiles() {
    std::lock_guard<std::mutex> guard(fLock);
    std::vector<TPublishedFile> files;
    Use use(fDb, fStatements->files);
    while (use.Step()) {
        TPublishedFile file;
        file.name = use.ColText(0);
        file.firstId = use.ColInt(1);
        file.lastId = use.ColInt(2);
        file.size = use.ColInt(3);
        file.level = static_cast<int32_t>(use.ColInt(4));
        file.retiredAt = use.ColInt(5);
        files.push_back(std::move(file));
    }
    return files;
}

// Additions and retirements commit together, so a failure leaves the earlier list intact.
// Additions come first, so a name in both lists ends up retired.
void TSQLiteTitleStore::RecordPublication(const std::vector<TPublishedFile>& added,
                                          const std::vector<std::string>& retire, int64_t now) {
    std::lock_guard<std::mutex> guard(fLock);
    TTransaction transaction(*this);
    for (const TPublishedFile& file : added) {
        Use use(fDb, fStatements->insertFile);
        use.Text(1, file.name).Int(2, file.firstId).Int(3, file.lastId).Int(4, file.size).Int(5, file.level);
        use.Step();
    }
    for (const std::string& name : retire) {
        Use use(fDb, fStatements->retireFile);
        // 0 would mean "live", so a time of 0 or less is stored as 1.
        use.Text(1, name).Int(2, now > 0 ? now : 1);
        use.Step();
    }
    transaction.Commit();
}

// A live or unknown name is silently left as it is. A single statement is atomic by itself, so no
// transaction is opened.
void TSQLiteTitleStore::ForgetFile(const std::string& name) {
    std::lock_guard<std::mutex> guard(fLock);
    Use use(fDb, fStatements->forgetFile);
    use.Text(1, name);
    use.Step();
}

std::unique_ptr<TBulkAdd> TSQLiteTitleStore::BeginBulk() { return std::make_unique<TBulk>(*this); }

// Locks the store and begins the transaction until the object is destroyed; meanwhile the same
// thread must not call locking operations of the store directly. Members are destroyed in reverse
// order, so a rollback precedes the unlock.
TSQLiteTitleStore::TBulk::TBulk(TSQLiteTitleStore& store)
    : fStore(store), fGuard(store.fLock), fTransaction(store) {}

TSQLiteTitleStore::TBulk::~TBulk() = default;

TAddOutcome TSQLiteTitleStore::TBulk::Add(const std::string& hash, const std::string& fguid,
                                          const std::vector<uint8_t>& record, const TStoredTag& first) {
    // AddFingerprint would lock the mutex a second time, hence the Locked variant. Earlier adds of
    // this bulk are visible to the hash lookup, so repeats within it are found too.
    return fStore.AddLocked(hash, fguid, record, first);
}

// Ends the transaction but not the lock, which lasts until the object is destroyed. No new
// transaction is begun, so adds belong before this call.
void TSQLiteTitleStore::TBulk::Commit() { fTransaction.Commit(); }

}  // namespace melvane
