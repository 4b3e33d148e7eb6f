/*
 * Creates and checks fingerprint identifiers, hashes fingerprints, and converts between uploaded
 * bytes and stored records. An upload passes CheckUploadedRecord first; the decoded record then
 * supplies the fingerprint for FingerprintHash and, with an identifier, for StoredRecordBytes. The
 * functions share no state, and failures of the random source or of the digest are raised as
 * exceptions, whereas a refused upload is an ordinary return value.
 */
#include "webservice/fingerprint_identity.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "match/afpcomp_unit.h"
#include "platform/exception.h"

namespace melvane {

namespace {

// 32 symbols, 5 bits each: base32 without the look-alikes 0, 1, 8, 9.
constexpr char kFGUIDAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so it is called
// until the buffer is full.
void FillRandom(uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Exception(std::string("random source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
}

// The length goes in before the values, so that moving a value from one sequence to the other
// changes the hash: {1,2},{3} and {1},{2,3} would otherwise feed the same bytes. It is written low
// byte first on every machine; 300 becomes 44, 1, 0, 0.
void HashSequence(EVP_MD_CTX* ctx, const RAFPValArray& values) {
    const uint32_t count = static_cast<uint32_t>(values.size());
    const uint8_t length[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    EVP_DigestUpdate(ctx, length, sizeof length);
    if (count > 0) EVP_DigestUpdate(ctx, values.data(), count);
}

}  // namespace

std::string NewFGUID() {
    uint8_t random[kFGUIDLength];
    FillRandom(random, sizeof random);
    std::string fguid(kFGUIDLength, 'A');
    // 256 is a multiple of 32, so keeping the low five bits makes every symbol equally likely. A
    // byte of 200 gives index 8, the letter I.
    for (std::size_t i = 0; i < kFGUIDLength; ++i) fguid[i] = kFGUIDAlphabet[random[i] & 31];
    return fguid;
}

bool IsFGUIDText(const std::string& text) {
    if (text.size() != kFGUIDLength) return false;
    for (char c : text)
        if (std::strchr(kFGUIDAlphabet, c) == nullptr || c == '\0') return false;
    return true;
}

std::string FingerprintHash(const RAFP& afp) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw Exception("SHA-256 unavailable");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const uint8_t typ = static_cast<uint8_t>(afp.typ);
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, &typ, 1) == 1;
    if (ok) {
        HashSequence(ctx, afp.p1);
        HashSequence(ctx, afp.p2);
    }
    const bool done = ok && EVP_DigestFinal_ex(ctx, digest, &digestSize) == 1;
    // Freed before the result is tested, so the failure path releases the context as well.
    EVP_MD_CTX_free(ctx);
    if (!done) throw Exception("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digestSize * 2);
    for (unsigned int i = 0; i < digestSize; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

const char* UploadCheckText(TUploadCheck check) {
    switch (check) {
        case TUploadCheck::kUploadOk: return "ok";
        case TUploadCheck::kUploadNotOneRecord: return "AFPPART is not exactly one fingerprint record";
        case TUploadCheck::kUploadUndecodable: return "AFPPART record has missing or misplaced fields";
        case TUploadCheck::kUploadOldRevision: return "AFPPART record has an outdated revision";
        case TUploadCheck::kUploadUnknownKind: return "AFPPART record has an unknown kind";
        case TUploadCheck::kUploadImplausible: return "AFPPART fingerprint is implausible (flat values)";
        case TUploadCheck::kUploadShortP2: return "AFPPART second sequence is shorter than the first";
    }
    return "invalid";
}

// The order matters: the size test comes before the length bytes are read, and the fields are
// judged only after decoding. The first failed test decides the answer, and `record` is meaningful
// only with kUploadOk.
TUploadCheck CheckUploadedRecord(const std::vector<uint8_t>& bytes, TAfpCacheRecord& record) {
    record = TAfpCacheRecord();
    // Exactly one record: start marker, a length field that covers the rest, end marker.
    constexpr std::size_t kSmallestRecord = 44;  // all fields with two empty blocks
    if (bytes.size() < kSmallestRecord || bytes.size() > afpcache::kMaxRecordSize)
        return TUploadCheck::kUploadNotOneRecord;
    // Low byte first: 44 and 1 announce 300 bytes after the header. The sum must equal the
    // upload's size exactly, so trailing bytes or a second record are refused.
    const std::size_t announced = static_cast<std::size_t>(bytes[1]) | (static_cast<std::size_t>(bytes[2]) << 8);
    if (bytes.front() != afpcache::kStartMarker || bytes.back() != afpcache::kEndMarker ||
        announced + afpcache::kHeaderSize != bytes.size())
        return TUploadCheck::kUploadNotOneRecord;
    try {
        DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
    } catch (const std::exception&) {
        return TUploadCheck::kUploadNotOneRecord;
    }
    if (!record.Valid()) return TUploadCheck::kUploadUndecodable;
    if (!record.Usable()) return TUploadCheck::kUploadOldRevision;
    if (record.afp.typ != afpTypAudio && record.afp.typ != afpTypImage) return TUploadCheck::kUploadUnknownKind;
    if (record.afp.p2.size() < record.afp.p1.size()) return TUploadCheck::kUploadShortP2;
    if (!AfpPlausible(record.afp.p1, record.afp.p2)) return TUploadCheck::kUploadImplausible;
    return TUploadCheck::kUploadOk;
}

// Encodes the decoded fingerprint afresh instead of copying the upload, then overwrites the
// identifier field. Both sizes are checked first, so the copy stays inside the record.
std::vector<uint8_t> StoredRecordBytes(const TAfpCacheRecord& record, const std::string& fguid) {
    std::vector<uint8_t> bytes = TAfpCacheBin::AfpCacheEntryBytes(record.revision, record.afp);
    constexpr std::size_t kGuidOffset = 4;
    if (fguid.size() != kFGUIDLength || bytes.size() < kGuidOffset + kFGUIDLength)
        throw Exception("fingerprint identifier does not fit the record");
    std::memcpy(bytes.data() + kGuidOffset, fguid.data(), kFGUIDLength);
    return bytes;
}

}  // namespace melvane
