#include "webservice/pg_title_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "webservice/metadata_text.h"

namespace melvane {

namespace {

// Advisory lock keys of the service ("Melv" and a number).
constexpr int64_t kSchemaLockKey = 0x4D656C7600000001;
constexpr int64_t kAddLockKey = 0x4D656C7600000002;
constexpr int64_t kPublishLockKey = 0x4D656C7600000003;

// How long an operation waits for a free connection of the pool.
constexpr auto kAcquireWait = std::chrono::seconds(10);
// Rows read per round trip when walking the fingerprints.
constexpr int kPageRows = 2000;

// The schema, one step per version; step n brings version n - 1 to n.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE fingerprints (
    id      bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    fguid   text   NOT NULL UNIQUE,
    hash    text   NOT NULL UNIQUE,
    record  bytea  NOT NULL,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE tags (
    id             bigint  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    tguid          text    NOT NULL UNIQUE,
    fingerprint_id bigint  NOT NULL REFERENCES fingerprints(id),
    title          text    NOT NULL,
    artist         text    NOT NULL,
    album          text    NOT NULL,
    track          integer NOT NULL,
    year           integer NOT NULL,
    genre          text    NOT NULL,
    bpm            integer NOT NULL,
    synpos         integer NOT NULL,
    rating         integer NOT NULL DEFAULT 0,
    created        timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX tags_by_fingerprint ON tags(fingerprint_id, rating DESC, id);
CREATE TABLE cache_files (
    name       text    PRIMARY KEY,
    first_id   bigint  NOT NULL,
    last_id    bigint  NOT NULL,
    size       bigint  NOT NULL,
    level      integer NOT NULL,
    retired_at bigint  NOT NULL DEFAULT 0
);
CREATE TABLE votes (
    tag_id bigint  NOT NULL REFERENCES tags(id),
    voter  text    NOT NULL,
    votes  integer NOT NULL,
    PRIMARY KEY (tag_id, voter)
);
)sql",
};
constexpr int32_t kSchemaVersion = static_cast<int32_t>(std::size(kMigrations));

// Every statement the store runs, prepared on each connection under its name.
struct NamedStatement {
    const char* name;
    const char* sql;
};
constexpr const char* kTagColumns =
    "t.tguid, t.title, t.artist, t.album, t.track::bigint, t.year::bigint, t.genre, t.bpm::bigint, "
    "t.synpos::bigint, t.rating::bigint";
const std::vector<NamedStatement>& Statements() {
    static const std::string bestTag = std::string("SELECT ") + kTagColumns +
                                       " FROM tags t JOIN fingerprints f ON f.id = t.fingerprint_id WHERE f.fguid = $1 "
                                       "ORDER BY t.rating DESC, t.id ASC LIMIT 1";
    static const std::vector<NamedStatement> statements = {
        {"begin", "BEGIN"},
        {"commit", "COMMIT"},
        {"rollback", "ROLLBACK"},
        {"lock_xact", "SELECT pg_advisory_xact_lock($1::bigint)"},
        {"lock", "SELECT pg_advisory_lock($1::bigint)"},
        {"unlock", "SELECT pg_advisory_unlock($1::bigint)"},
        {"fingerprint_by_hash", "SELECT id, fguid FROM fingerprints WHERE hash = $1"},
        {"fingerprint_by_fguid", "SELECT id FROM fingerprints WHERE fguid = $1"},
        {"fingerprint_for_update", "SELECT id FROM fingerprints WHERE fguid = $1 FOR UPDATE"},
        {"insert_fingerprint",
         "INSERT INTO fingerprints(fguid, hash, record) VALUES($1, $2, $3) ON CONFLICT (hash) DO NOTHING RETURNING id"},
        {"record_by_id", "SELECT record FROM fingerprints WHERE id = $1::bigint"},
        {"fingerprint_range",
         "SELECT id, fguid, record FROM fingerprints WHERE id > $1::bigint AND id <= $2::bigint ORDER BY id "
         "LIMIT $3::bigint"},
        {"fingerprint_count", "SELECT count(*) FROM fingerprints"},
        {"last_fingerprint_id", "SELECT coalesce(max(id), 0) FROM fingerprints"},
        {"insert_tag",
         "INSERT INTO tags(fingerprint_id, tguid, title, artist, album, track, year, genre, bpm, synpos) "
         "VALUES($1::bigint, $2, $3, $4, $5, $6::integer, $7::integer, $8, $9::integer, $10::integer)"},
        {"equal_tag",
         "SELECT 1 FROM tags WHERE fingerprint_id = $1::bigint AND title = $3 AND artist = $4 AND album = $5 "
         "AND track = $6::integer AND year = $7::integer AND genre = $8 AND bpm = $9::integer "
         "AND synpos = $10::integer AND $2::text IS NOT NULL LIMIT 1"},
        {"best_tag", bestTag.c_str()},
        {"tag_id_of",
         "SELECT t.id FROM tags t JOIN fingerprints f ON f.id = t.fingerprint_id WHERE f.fguid = $1 AND t.tguid = $2"},
        {"count_vote",
         "INSERT INTO votes AS v (tag_id, voter, votes) VALUES($1::bigint, $2, 1) ON CONFLICT (tag_id, voter) "
         "DO UPDATE SET votes = v.votes + 1 WHERE v.votes < $3::integer RETURNING v.votes::bigint"},
        {"rate",
         "UPDATE tags SET rating = greatest(-2147483647, least(2147483647, rating::bigint + $2::bigint)) "
         "WHERE id = $1::bigint"},
        {"tag_count", "SELECT count(*) FROM tags"},
        {"files", "SELECT name, first_id, last_id, size, level::bigint, retired_at FROM cache_files ORDER BY name"},
        {"insert_file",
         "INSERT INTO cache_files(name, first_id, last_id, size, level, retired_at) "
         "VALUES($1, $2::bigint, $3::bigint, $4::bigint, $5::integer, 0) ON CONFLICT (name) DO UPDATE SET "
         "first_id = excluded.first_id, last_id = excluded.last_id, size = excluded.size, level = excluded.level, "
         "retired_at = 0"},
        {"retire_file", "UPDATE cache_files SET retired_at = $2::bigint WHERE name = $1 AND retired_at = 0"},
        {"forget_file", "DELETE FROM cache_files WHERE name = $1 AND retired_at <> 0"},
    };
    return statements;
}

// SQLSTATE classes after which the connection is of no more use: connection exceptions and
// operator intervention (server shutting down, connection terminated).
bool ConnectionLost(PGconn* conn, const char* sqlstate) {
    if (PQstatus(conn) != CONNECTION_OK) return true;
    if (sqlstate == nullptr) return false;
    return std::strncmp(sqlstate, "08", 2) == 0 || std::strncmp(sqlstate, "57P", 3) == 0;
}

// Text that can be a parameter: valid UTF-8 without NUL (the service cleans what it stores;
// identifiers sent by clients may be anything, and such an identifier names nothing).
bool Storable(const std::string& text) { return CleanText(text) == text && text.find('\0') == std::string::npos; }

// Parameters of one execution: text values, and byte strings sent in binary.
class Params {
public:
    Params& Text(const std::string& text) {
        fValues.push_back(text);
        fBinary.push_back(0);
        return *this;
    }
    Params& Int(int64_t value) { return Text(std::to_string(value)); }
    Params& Bytes(const std::vector<uint8_t>& bytes) {
        fValues.emplace_back(bytes.begin(), bytes.end());
        fBinary.push_back(1);
        return *this;
    }
    int Count() const { return static_cast<int>(fValues.size()); }
    void Prepare(std::vector<const char*>& values, std::vector<int>& lengths) const {
        for (const std::string& value : fValues) {
            values.push_back(value.data());
            lengths.push_back(static_cast<int>(value.size()));
        }
    }
    const int* Formats() const { return fBinary.data(); }

private:
    std::vector<std::string> fValues;
    std::vector<int> fBinary;
};

// One result, cleared when it goes out of scope; columns are read in binary form.
class Result {
public:
    explicit Result(PGresult* result) : fResult(result) {}
    ~Result() { PQclear(fResult); }
    Result(Result&& other) noexcept : fResult(other.fResult) { other.fResult = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    PGresult* get() const { return fResult; }
    int Rows() const { return PQntuples(fResult); }
    int64_t Int(int row, int column) const {
        const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(fResult, row, column));
        const int length = PQgetlength(fResult, row, column);
        uint64_t value = 0;
        for (int i = 0; i < length; ++i) value = (value << 8) | data[i];
        if (length == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
        return static_cast<int64_t>(value);
    }
    std::string Text(int row, int column) const {
        return std::string(PQgetvalue(fResult, row, column), static_cast<std::size_t>(PQgetlength(fResult, row, column)));
    }
    std::vector<uint8_t> Bytes(int row, int column) const {
        const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(fResult, row, column));
        return std::vector<uint8_t>(data, data + PQgetlength(fResult, row, column));
    }

private:
    PGresult* fResult;
};

int32_t ClampNumber(int64_t value) { return value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0; }

void ReadTag(const Result& result, int row, TStoredTag& tag) {
    tag.tguid = result.Text(row, 0);
    tag.tag.Title = result.Text(row, 1);
    tag.tag.Artist = result.Text(row, 2);
    tag.tag.Album = result.Text(row, 3);
    tag.tag.Track = ClampNumber(result.Int(row, 4));
    tag.tag.Year = ClampNumber(result.Int(row, 5));
    tag.tag.Genre = result.Text(row, 6);
    tag.tag.BPM = ClampNumber(result.Int(row, 7));
    tag.tag.SynPos = ClampNumber(result.Int(row, 8));
    tag.rating = static_cast<int32_t>(std::clamp<int64_t>(result.Int(row, 9), INT32_MIN, INT32_MAX));
}

// Fingerprint id, tguid and the eight metadata values as $1 .. $10.
Params TagParams(int64_t fingerprintId, const TStoredTag& tag) {
    Params params;
    params.Int(fingerprintId)
        .Text(tag.tguid)
        .Text(tag.tag.Title)
        .Text(tag.tag.Artist)
        .Text(tag.tag.Album)
        .Int(std::max(0, tag.tag.Track))
        .Int(std::max(0, tag.tag.Year))
        .Text(tag.tag.Genre)
        .Int(std::max(0, tag.tag.BPM))
        .Int(std::max(0, tag.tag.SynPos));
    return params;
}

}  // namespace

bool IsPostgresUri(const std::string& text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// One connection with its prepared statements.
class TPgConnection {
public:
    explicit TPgConnection(const std::string& uri) {
        // Defaults first; what the URI says wins.
        const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
        const char* values[] = {"5", "MelvaneService", "UTF8", uri.c_str(), nullptr};
        fConn = PQconnectdbParams(keys, values, 1);
        if (fConn == nullptr || PQstatus(fConn) != CONNECTION_OK) {
            const std::string message = fConn ? PQerrorMessage(fConn) : "out of memory";
            PQfinish(fConn);
            fConn = nullptr;
            throw TStoreUnavailable("cannot connect to the database: " + message);
        }
    }
    ~TPgConnection() { PQfinish(fConn); }
    TPgConnection(const TPgConnection&) = delete;
    TPgConnection& operator=(const TPgConnection&) = delete;

    void PrepareAll() {
        for (const NamedStatement& statement : Statements()) {
            Result result(PQprepare(fConn, statement.name, statement.sql, 0, nullptr));
            Check(result, statement.name);
        }
    }
    // Runs prepared statement `name`; raises TStoreUnavailable when the connection is lost
    // and Exception for any other failure.
    Result Run(const char* name, const Params& params = Params()) {
        std::vector<const char*> values;
        std::vector<int> lengths;
        params.Prepare(values, lengths);
        Result result(PQexecPrepared(fConn, name, params.Count(), values.data(), lengths.data(), params.Formats(), 1));
        Check(result, name);
        return result;
    }
    // A fixed text of several statements (schema steps).
    void Script(const char* sql) {
        Result result(PQexec(fConn, sql));
        Check(result, "schema");
    }
    // The first value of a fixed query without parameters, as text.
    std::string ScalarText(const char* sql) {
        Result result(PQexec(fConn, sql));
        Check(result, "schema");
        if (PQntuples(result.get()) < 1) throw Exception("PostgreSQL schema: no answer");
        return PQgetvalue(result.get(), 0, 0);
    }
    bool Broken() const { return fBroken || PQstatus(fConn) != CONNECTION_OK; }

private:
    void Check(const Result& result, const char* what) {
        const ExecStatusType status = result.get() ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        const char* sqlstate = result.get() ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
        const std::string message = std::string("PostgreSQL ") + what + ": " + PQerrorMessage(fConn);
        if (ConnectionLost(fConn, sqlstate)) {
            fBroken = true;
            throw TStoreUnavailable(message);
        }
        throw Exception(message);
    }

    PGconn* fConn = nullptr;
    bool fBroken = false;
};

class TPgTitleStore::TPool {
public:
    TPool(std::string uri, int size) : fUri(std::move(uri)), fSize(std::max(2, size)) {}

    // A connection of the pool for the lease's lifetime; a broken one is closed on return.
    class Lease {
    public:
        Lease(TPool& pool, std::unique_ptr<TPgConnection> conn) : fPool(&pool), fConn(std::move(conn)) {}
        ~Lease() {
            if (fPool) fPool->Return(std::move(fConn));
        }
        Lease(Lease&& other) noexcept : fPool(other.fPool), fConn(std::move(other.fConn)) { other.fPool = nullptr; }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        TPgConnection* operator->() const { return fConn.get(); }

    private:
        TPool* fPool;
        std::unique_ptr<TPgConnection> fConn;
    };

    Lease Acquire() {
        {
            std::unique_lock<std::mutex> guard(fLock);
            if (!fWake.wait_for(guard, kAcquireWait, [this] { return !fIdle.empty() || fOpen < fSize; }))
                throw TStoreUnavailable("no database connection became free");
            if (!fIdle.empty()) {
                std::unique_ptr<TPgConnection> conn = std::move(fIdle.back());
                fIdle.pop_back();
                return Lease(*this, std::move(conn));
            }
            ++fOpen;
        }
        // Connecting happens outside the lock; a failure gives the place back.
        try {
            auto conn = std::make_unique<TPgConnection>(fUri);
            conn->PrepareAll();
            return Lease(*this, std::move(conn));
        } catch (...) {
            Return(nullptr);
            throw;
        }
    }

private:
    void Return(std::unique_ptr<TPgConnection> conn) {
        {
            std::lock_guard<std::mutex> guard(fLock);
            if (conn && !conn->Broken()) {
                fIdle.push_back(std::move(conn));
            } else {
                --fOpen;
            }
        }
        fWake.notify_one();
        // A broken connection is closed here, outside the lock.
    }

    std::string fUri;
    int fSize;
    std::mutex fLock;
    std::condition_variable fWake;
    std::vector<std::unique_ptr<TPgConnection>> fIdle;
    int fOpen = 0;
};

namespace {

using Lease = TPgTitleStore::TPool::Lease;

// A transaction on a leased connection: rolled back when dropped without Commit (unless the
// connection is gone, which rolls it back on the server).
class Transaction {
public:
    explicit Transaction(Lease& conn) : fConn(conn) { fConn->Run("begin"); }
    ~Transaction() {
        if (!fOpen || fConn->Broken()) return;
        try {
            fConn->Run("rollback");
        } catch (...) {
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        fConn->Run("commit");
        fOpen = false;
    }

private:
    Lease& fConn;
    bool fOpen = true;
};

// The add itself, inside a transaction that holds the add lock.
TAddOutcome AddInTransaction(Lease& conn, const std::string& hash, const std::string& fguid,
                             const std::vector<uint8_t>& record, const TStoredTag& first, int64_t seenId,
                             const TAddRecheck& recheck) {
    {
        const Result found = conn->Run("fingerprint_by_hash", Params().Text(hash));
        if (found.Rows() > 0) return TAddOutcome{false, found.Int(0, 0), found.Text(0, 1)};
    }
    if (recheck) {
        std::vector<TStoredFingerprint> newer;
        for (int64_t cursor = seenId;;) {
            const Result page =
                conn->Run("fingerprint_range", Params().Int(cursor).Int(INT64_MAX).Int(kPageRows));
            for (int row = 0; row < page.Rows(); ++row)
                newer.push_back({page.Int(row, 0), page.Text(row, 1), page.Bytes(row, 2)});
            if (page.Rows() < kPageRows) break;
            cursor = newer.back().id;
        }
        const std::string matched = newer.empty() ? std::string() : recheck(newer);
        if (!matched.empty()) {
            const Result found = conn->Run("fingerprint_by_fguid", Params().Text(matched));
            if (found.Rows() > 0) return TAddOutcome{false, found.Int(0, 0), matched};
        }
    }
    const Result inserted = conn->Run("insert_fingerprint", Params().Text(fguid).Text(hash).Bytes(record));
    if (inserted.Rows() == 0) {
        // The hash is unique in the database: only a writer outside the add lock gets here.
        const Result found = conn->Run("fingerprint_by_hash", Params().Text(hash));
        if (found.Rows() == 0) throw Exception("fingerprint vanished while it was added");
        return TAddOutcome{false, found.Int(0, 0), found.Text(0, 1)};
    }
    TAddOutcome outcome{true, inserted.Int(0, 0), fguid};
    conn->Run("insert_tag", TagParams(outcome.id, first));
    return outcome;
}

class PgBulk : public TBulkAdd {
public:
    explicit PgBulk(Lease lease) : fConn(std::move(lease)), fTransaction(fConn) {
        fConn->Run("lock_xact", Params().Int(kAddLockKey));
    }
    TAddOutcome Add(const std::string& hash, const std::string& fguid, const std::vector<uint8_t>& record,
                    const TStoredTag& first) override {
        return AddInTransaction(fConn, hash, fguid, record, first, 0, TAddRecheck());
    }
    void Commit() override { fTransaction.Commit(); }

private:
    Lease fConn;
    Transaction fTransaction;
};

class PgPublicationLock : public TPublicationLock {
public:
    explicit PgPublicationLock(Lease lease) : fConn(std::move(lease)) {
        fConn->Run("lock", Params().Int(kPublishLockKey));
    }
    ~PgPublicationLock() override {
        // A broken connection has lost the lock with its session.
        if (fConn->Broken()) return;
        try {
            fConn->Run("unlock", Params().Int(kPublishLockKey));
        } catch (...) {
        }
    }

private:
    Lease fConn;
};

}  // namespace

int32_t TPgTitleStore::SchemaVersion() { return kSchemaVersion; }

TPgTitleStore::TPgTitleStore(const std::string& uri, int poolSize) : fPool(std::make_unique<TPool>(uri, poolSize)) {
    // The schema is made before the pool's connections prepare statements on it.
    TPgConnection conn(uri);
    conn.Script(("SELECT pg_advisory_lock(" + std::to_string(kSchemaLockKey) + ")").c_str());
    conn.Script("CREATE TABLE IF NOT EXISTS melvane_schema (version integer NOT NULL)");
    const int32_t version = static_cast<int32_t>(
        std::stol(conn.ScalarText("SELECT coalesce(max(version), 0) FROM melvane_schema")));
    if (version > kSchemaVersion)
        throw Exception("the database was written by a newer version of the service (schema " +
                        std::to_string(version) + ")");
    for (int32_t step = version + 1; step <= kSchemaVersion; ++step)
        conn.Script(("BEGIN;\n" + std::string(kMigrations[step - 1]) + "\nINSERT INTO melvane_schema VALUES(" +
                     std::to_string(step) + ");\nCOMMIT;")
                        .c_str());
    conn.Script(("SELECT pg_advisory_unlock(" + std::to_string(kSchemaLockKey) + ")").c_str());
    // One connection of the pool now, so that a broken URI fails at start, not at a request.
    fPool->Acquire();
}

TPgTitleStore::~TPgTitleStore() = default;

TAddOutcome TPgTitleStore::AddFingerprint(const std::string& hash, const std::string& fguid,
                                          const std::vector<uint8_t>& record, const TStoredTag& first, int64_t seenId,
                                          const TAddRecheck& recheck) {
    Lease conn = fPool->Acquire();
    Transaction transaction(conn);
    conn->Run("lock_xact", Params().Int(kAddLockKey));
    TAddOutcome outcome = AddInTransaction(conn, hash, fguid, record, first, seenId, recheck);
    transaction.Commit();
    return outcome;
}

std::unique_ptr<TBulkAdd> TPgTitleStore::BeginBulk() { return std::make_unique<PgBulk>(fPool->Acquire()); }

bool TPgTitleStore::GetRecord(int64_t id, std::vector<uint8_t>& record) {
    Lease conn = fPool->Acquire();
    const Result result = conn->Run("record_by_id", Params().Int(id));
    if (result.Rows() == 0) return false;
    record = result.Bytes(0, 0);
    return true;
}

void TPgTitleStore::ForEachFingerprint(
    int64_t afterId, int64_t upToId,
    const std::function<void(int64_t, const std::string&, const std::vector<uint8_t>&)>& visit) {
    // Page by page, so that no connection is held while the visitor works.
    for (int64_t cursor = afterId; cursor < upToId;) {
        std::vector<TStoredFingerprint> page;
        {
            Lease conn = fPool->Acquire();
            const Result rows = conn->Run("fingerprint_range", Params().Int(cursor).Int(upToId).Int(kPageRows));
            for (int row = 0; row < rows.Rows(); ++row)
                page.push_back({rows.Int(row, 0), rows.Text(row, 1), rows.Bytes(row, 2)});
        }
        for (const TStoredFingerprint& row : page) visit(row.id, row.fguid, row.record);
        if (static_cast<int>(page.size()) < kPageRows) return;
        cursor = page.back().id;
    }
}

int64_t TPgTitleStore::FingerprintCount() {
    Lease conn = fPool->Acquire();
    return conn->Run("fingerprint_count").Int(0, 0);
}

int64_t TPgTitleStore::LastFingerprintId() {
    Lease conn = fPool->Acquire();
    return conn->Run("last_fingerprint_id").Int(0, 0);
}

bool TPgTitleStore::BestTag(const std::string& fguid, TStoredTag& best) {
    if (!Storable(fguid)) return false;
    Lease conn = fPool->Acquire();
    const Result result = conn->Run("best_tag", Params().Text(fguid));
    if (result.Rows() == 0) return false;
    best = TStoredTag();
    best.fguid = fguid;
    ReadTag(result, 0, best);
    return true;
}

bool TPgTitleStore::AddTag(const TStoredTag& tag) {
    if (!Storable(tag.fguid)) return false;
    Lease conn = fPool->Acquire();
    Transaction transaction(conn);
    // The fingerprint's row lock keeps two nodes from adding the same record twice.
    const Result found = conn->Run("fingerprint_for_update", Params().Text(tag.fguid));
    if (found.Rows() == 0) return false;
    const Params params = TagParams(found.Int(0, 0), tag);
    if (conn->Run("equal_tag", params).Rows() == 0) conn->Run("insert_tag", params);
    transaction.Commit();
    return true;
}

TVoteOutcome TPgTitleStore::Vote(const std::string& fguid, const std::string& tguid, int32_t delta,
                                 const std::string& voter, int32_t votesPerRecord) {
    if (!Storable(fguid) || !Storable(tguid)) return TVoteOutcome::kUnknownRecord;
    Lease conn = fPool->Acquire();
    Transaction transaction(conn);
    const Result found = conn->Run("tag_id_of", Params().Text(fguid).Text(tguid));
    if (found.Rows() == 0) return TVoteOutcome::kUnknownRecord;
    const int64_t tagId = found.Int(0, 0);
    if (conn->Run("count_vote", Params().Int(tagId).Text(voter).Int(votesPerRecord)).Rows() == 0)
        return TVoteOutcome::kVotesUsed;
    conn->Run("rate", Params().Int(tagId).Int(delta));
    transaction.Commit();
    return TVoteOutcome::kCounted;
}

int64_t TPgTitleStore::TagCount() {
    Lease conn = fPool->Acquire();
    return conn->Run("tag_count").Int(0, 0);
}

std::vector<TPublishedFile> TPgTitleStore::PublishedFiles() {
    Lease conn = fPool->Acquire();
    const Result rows = conn->Run("files");
    std::vector<TPublishedFile> files;
    for (int row = 0; row < rows.Rows(); ++row) {
        TPublishedFile file;
        file.name = rows.Text(row, 0);
        file.firstId = rows.Int(row, 1);
        file.lastId = rows.Int(row, 2);
        file.size = rows.Int(row, 3);
        file.level = static_cast<int32_t>(rows.Int(row, 4));
        file.retiredAt = rows.Int(row, 5);
        files.push_back(std::move(file));
    }
    return files;
}

void TPgTitleStore::RecordPublication(const std::vector<TPublishedFile>& added, const std::vector<std::string>& retire,
                                      int64_t now) {
    Lease conn = fPool->Acquire();
    Transaction transaction(conn);
    for (const TPublishedFile& file : added)
        conn->Run("insert_file",
                  Params().Text(file.name).Int(file.firstId).Int(file.lastId).Int(file.size).Int(file.level));
    for (const std::string& name : retire) conn->Run("retire_file", Params().Text(name).Int(now > 0 ? now : 1));
    transaction.Commit();
}

void TPgTitleStore::ForgetFile(const std::string& name) {
    Lease conn = fPool->Acquire();
    conn->Run("forget_file", Params().Text(name));
}

std::unique_ptr<TPublicationLock> TPgTitleStore::LockPublication() {
    return std::make_unique<PgPublicationLock>(fPool->Acquire());
}

}  // namespace melvane
