#pragma once
// Identity of a stored fingerprint: the 30-character identifier that clients find in the
// cache records, the hash that makes identical uploads collide in the store, and the check of
// an uploaded record.
#include <cstdint>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"
#include "match/afpcachebin_unit.h"

namespace melvane {

// Identifier length: exactly the record's identifier field.
inline constexpr std::size_t kFGUIDLength = afpcache::kGuidSize;

// A new random identifier of kFGUIDLength characters from "A"-"Z" and "2"-"7" (150 random
// bits), printable ASCII so that it reads the same in every code page the clients use.
std::string NewFGUID();
// Whether `text` has the form NewFGUID produces.
bool IsFGUIDText(const std::string& text);

// SHA-256 (lower-case hex) of the fingerprint's kind and value sequences. The identifier and
// the revision do not take part, so the same fingerprint uploaded twice has the same hash.
std::string FingerprintHash(const RAFP& afp);

// Why an uploaded record was refused (kUploadOk when it was not).
enum class TUploadCheck {
    kUploadOk,
    kUploadNotOneRecord,   // size, start or end marker, or the length field do not fit
    kUploadUndecodable,    // fields missing or out of order
    kUploadOldRevision,    // a revision that clients no longer accept
    kUploadUnknownKind,    // neither audio nor image
    kUploadImplausible,    // p1 or p2 spans less than 20 (silence, constant noise)
    kUploadShortP2,        // p2 shorter than p1: the comparison reads p2 at every position of p1
};
const char* UploadCheckText(TUploadCheck check);

// Decodes exactly one record from `bytes` and checks it as the comparison would: a usable
// revision, a known kind, both sequences present and plausible. On kUploadOk `record` holds it.
TUploadCheck CheckUploadedRecord(const std::vector<uint8_t>& bytes, TAfpCacheRecord& record);

// The record as the cache files carry it: the fingerprint with its revision and `fguid` in
// the identifier field.
std::vector<uint8_t> StoredRecordBytes(const TAfpCacheRecord& record, const std::string& fguid);

}  // namespace melvane
