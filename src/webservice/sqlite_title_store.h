#pragma once
// The title store in one SQLite file. Every statement is prepared once with placeholders;
// no text from a request ever becomes part of SQL.
#include <memory>
#include <mutex>
#include <string>

#include "webservice/title_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace melvane {

class TSQLiteTitleStore : public TTitleStore {
public:
    // Opens (creates when missing) the database file `path`; the folder must exist.
    // Raises Exception when the file cannot be opened or is not a store of this service.
    explicit TSQLiteTitleStore(const std::string& path);
    ~TSQLiteTitleStore() override;
    TSQLiteTitleStore(const TSQLiteTitleStore&) = delete;
    TSQLiteTitleStore& operator=(const TSQLiteTitleStore&) = delete;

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
    // One process owns the file; the service's own lock is enough.
    std::unique_ptr<TPublicationLock> LockPublication() override;

    class TBulk;

    struct Statements;

private:
    // A transaction on the store's connection (the caller holds fLock): begun by the
    // constructor, rolled back by the destructor unless Commit() ran.
    class TTransaction {
    public:
        explicit TTransaction(TSQLiteTitleStore& store);
        ~TTransaction();
        TTransaction(const TTransaction&) = delete;
        TTransaction& operator=(const TTransaction&) = delete;
        void Commit();

    private:
        TSQLiteTitleStore& fStore;
        bool fOpen = true;
    };

    void Execute(const char* sql);
    void CreateSchema();
    // The fingerprint with `hash`, when there is one.
    bool FindHashLocked(const std::string& hash, TAddOutcome& found);
    // Looks for the hash, then inserts.
    TAddOutcome AddLocked(const std::string& hash, const std::string& fguid,
                          const std::vector<uint8_t>& record, const TStoredTag& first);
    // Inserts without looking for the hash first.
    TAddOutcome InsertLocked(const std::string& hash, const std::string& fguid,
                             const std::vector<uint8_t>& record, const TStoredTag& first);

    std::mutex fLock;
    sqlite3* fDb = nullptr;
    std::unique_ptr<Statements> fStatements;
};

// A transaction of many adds; committed by Commit(), rolled back when dropped without it.
class TSQLiteTitleStore::TBulk : public TBulkAdd {
public:
    explicit TBulk(TSQLiteTitleStore& store);
    ~TBulk() override;
    TAddOutcome Add(const std::string& hash, const std::string& fguid, const std::vector<uint8_t>& record,
                    const TStoredTag& first) override;
    void Commit() override;

private:
    TSQLiteTitleStore& fStore;
    std::unique_lock<std::mutex> fGuard;
    TTransaction fTransaction;
};

}  // namespace melvane
