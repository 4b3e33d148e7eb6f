#pragma once
// The service's storage: fingerprints (as their cache records), the metadata records offered
// for each, their ratings, and the list of published cache files. An interface, so that a
// store on a database server can take the place of the single-file one.
//
// Every operation is atomic and may be called from several threads at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "web/webapi_messages.h"

namespace melvane {

// The store cannot be reached (a database server gone or refusing connections). The
// operation that raised it changed nothing; the service answers 503.
class TStoreUnavailable : public Exception {
public:
    using Exception::Exception;
    const char* className() const noexcept override { return "TStoreUnavailable"; }
};

// One metadata record of a fingerprint.
struct TStoredTag {
    std::string fguid;
    std::string tguid;
    TWebAPI_Tag tag;
    int32_t rating = 0;
};

// One cache file the service has written. Files cover the fingerprints firstId .. lastId (by
// store id, both inclusive; 0 .. 0 for the empty file published while the store is empty).
// A retired file was replaced by a merged one; it stays on disk for a while for clients that
// fetched the list before the merge.
struct TPublishedFile {
    std::string name;
    int64_t firstId = 0;
    int64_t lastId = 0;
    int64_t size = 0;
    int32_t level = 0;       // 0: written from new fingerprints; n + 1: merged from level n
    int64_t retiredAt = 0;   // seconds since the epoch; 0 while the file is listed

    bool Live() const { return retiredAt == 0; }
};

// Outcome of Vote.
enum class TVoteOutcome {
    kCounted,         // the rating changed
    kUnknownRecord,   // no record `tguid` of fingerprint `fguid`
    kVotesUsed,       // the voter has given this record all the votes allowed; nothing changed
};

// Outcome of AddFingerprint.
struct TAddOutcome {
    bool inserted = false;   // false: a fingerprint with the same hash was there, or it matched
    int64_t id = 0;          // store id of the new or the existing fingerprint
    std::string fguid;       // identifier of the new or the existing fingerprint
};

// A stored fingerprint as AddFingerprint hands the newer ones to its recheck.
struct TStoredFingerprint {
    int64_t id = 0;
    std::string fguid;
    std::vector<uint8_t> record;
};

// Decides, inside the store's add lock, whether an upload matches one of the fingerprints
// stored after the caller last looked (`newer`, in id order): the identifier of the match, or
// empty.
using TAddRecheck = std::function<std::string(const std::vector<TStoredFingerprint>& newer)>;

// Many adds in one transaction (seeding large stores); each follows AddFingerprint's rules
// without a recheck. Committed by Commit(), rolled back when dropped without it.
class TBulkAdd {
public:
    virtual ~TBulkAdd() = default;
    virtual TAddOutcome Add(const std::string& hash, const std::string& fguid, const std::vector<uint8_t>& record,
                            const TStoredTag& first) = 0;
    virtual void Commit() = 0;
};

// Held while one node publishes cache files; other nodes on the same store wait for it.
class TPublicationLock {
public:
    virtual ~TPublicationLock() = default;
};

class TTitleStore {
public:
    virtual ~TTitleStore() = default;

    // Stores a fingerprint (its cache record, identifier `fguid`, hash) with `first` as its
    // first metadata record, in one transaction under the store's add lock, which every node
    // on the store shares (so ids are committed in id order). Inside it, first a fingerprint
    // with the same hash is looked for, then `recheck` (when set) is asked about every
    // fingerprint with an id above `seenId`; either one found is named by the outcome and
    // nothing is stored.
    virtual TAddOutcome AddFingerprint(const std::string& hash, const std::string& fguid,
                                       const std::vector<uint8_t>& record, const TStoredTag& first,
                                       int64_t seenId, const TAddRecheck& recheck) = 0;
    TAddOutcome AddFingerprint(const std::string& hash, const std::string& fguid, const std::vector<uint8_t>& record,
                               const TStoredTag& first) {
        return AddFingerprint(hash, fguid, record, first, 0, TAddRecheck());
    }
    virtual std::unique_ptr<TBulkAdd> BeginBulk() = 0;
    // The cache record of fingerprint `id`; false when there is none.
    virtual bool GetRecord(int64_t id, std::vector<uint8_t>& record) = 0;
    // Calls `visit` for every fingerprint with afterId < id <= upToId in id order.
    virtual void ForEachFingerprint(int64_t afterId, int64_t upToId,
                                    const std::function<void(int64_t id, const std::string& fguid,
                                                             const std::vector<uint8_t>& record)>& visit) = 0;
    virtual int64_t FingerprintCount() = 0;
    virtual int64_t LastFingerprintId() = 0;

    // The best-rated metadata record of fingerprint `fguid` (ties: the oldest); false when the
    // fingerprint is unknown.
    virtual bool BestTag(const std::string& fguid, TStoredTag& best) = 0;
    // Adds `tag` as a further metadata record of its fingerprint unless an equal record is
    // there already. False when the fingerprint is unknown.
    virtual bool AddTag(const TStoredTag& tag) = 0;
    // Adds `delta` to the rating of record `tguid` of fingerprint `fguid` as a vote of `voter`,
    // who may give each record at most `votesPerRecord` votes (counted in the store, so the
    // limit holds for every node on one database).
    virtual TVoteOutcome Vote(const std::string& fguid, const std::string& tguid, int32_t delta,
                              const std::string& voter, int32_t votesPerRecord) = 0;
    virtual int64_t TagCount() = 0;

    // Published cache files, ordered by name.
    virtual std::vector<TPublishedFile> PublishedFiles() = 0;
    // In one transaction: records the files in `added` and marks the files named in `retire`
    // as retired at `now`.
    virtual void RecordPublication(const std::vector<TPublishedFile>& added,
                                   const std::vector<std::string>& retire, int64_t now) = 0;
    // Forgets a retired file (after it was deleted from disk).
    virtual void ForgetFile(const std::string& name) = 0;
    // Waits until no other node publishes and holds that until the lock is dropped.
    virtual std::unique_ptr<TPublicationLock> LockPublication() = 0;
};

}  // namespace melvane
