#pragma once
// The title store on a PostgreSQL server (libpq), for several service nodes on one database.
//
// Statements. Every statement with a value in it is prepared once per connection with
// placeholders; no text from a request ever becomes part of SQL. Results come in binary form.
//
// Connections. A pool of at most `poolSize` connections (at least 2: a node that publishes
// holds one for the publication lock and reads with another), made when needed. A connection
// that breaks is dropped; the operation that met the break raises TStoreUnavailable (its
// transaction is rolled back by the server, so nothing is half stored) and the next
// operation connects anew, so a node rides out a database restart. Waiting for a free
// connection is bounded too.
//
// Several nodes. The schema is made and migrated at start under an advisory lock, so nodes
// that start together migrate once. Adds of all nodes take one transaction-scoped advisory
// lock: fingerprint ids are committed in id order, which lets every node catch up by id,
// and the add's recheck sees every fingerprint another node stored before. The hash of a
// fingerprint is unique in the database as well. Publication of cache files takes a
// session-level advisory lock on a connection of its own. Votes are counted in the database.
//
// Thread-safe: every operation takes a connection of the pool for its duration.
#include <cstdint>
#include <memory>
#include <string>

#include "webservice/title_store.h"

namespace melvane {

// Whether `text` names a PostgreSQL database ("postgresql://..." or "postgres://...").
bool IsPostgresUri(const std::string& text);

class TPgTitleStore : public TTitleStore {
public:
    // Connects to `uri` (a libpq connection URI), migrates the schema and keeps up to
    // `poolSize` connections. Raises TStoreUnavailable when the server cannot be reached and
    // Exception when the database holds a newer schema.
    TPgTitleStore(const std::string& uri, int poolSize);
    ~TPgTitleStore() override;
    TPgTitleStore(const TPgTitleStore&) = delete;
    TPgTitleStore& operator=(const TPgTitleStore&) = delete;

    using TTitleStore::AddFingerprint;
    TAddOutcome AddFingerprint(const std::string& hash, const std::string& fguid, const std::vector<uint8_t>& record,
                               const TStoredTag& first, int64_t seenId, const TAddRecheck& recheck) override;
    std::unique_ptr<TBulkAdd> BeginBulk() override;
    bool GetRecord(int64_t id, std::vector<uint8_t>& record) override;
    void ForEachFingerprint(int64_t afterId, int64_t upToId,
                            const std::function<void(int64_t, const std::string&,
                                                     const std::vector<uint8_t>&)>& visit) override;
    int64_t FingerprintCount() override;
    int64_t LastFingerprintId() override;

    bool BestTag(const std::string& fguid, TStoredTag& best) override;
    bool AddTag(const TStoredTag& tag) override;
    TVoteOutcome Vote(const std::string& fguid, const std::string& tguid, int32_t delta, const std::string& voter,
                      int32_t votesPerRecord) override;
    int64_t TagCount() override;

    std::vector<TPublishedFile> PublishedFiles() override;
    void RecordPublication(const std::vector<TPublishedFile>& added,
                           const std::vector<std::string>& retire, int64_t now) override;
    void ForgetFile(const std::string& name) override;
    std::unique_ptr<TPublicationLock> LockPublication() override;

    // Version of the schema this build writes.
    static int32_t SchemaVersion();

    class TPool;

private:
    std::unique_ptr<TPool> fPool;
};

}  // namespace melvane
