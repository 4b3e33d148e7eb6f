#pragma once
// The stored fingerprints in comparison tables, so that an upload is matched with the same
// comparison and thresholds the clients use: a fingerprint a client did not recognise is not
// recognised here by a looser rule either. Only the quick versions stay in memory; full
// fingerprints are read from the store for the rows that pass the quick test.
//
// The rows are kept in bands of p1 length (each 5 % longer than the one before). A row whose
// length fails the comparison's 90 % rule against an upload cannot match it, so a search
// scans only the few bands that can hold a match and merges their outcomes in store-id order:
// the answer is the one a single scan over all rows gives, for a fraction of the work.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"
#include "match/afpcomp_unit.h"
#include "webservice/title_store.h"

namespace melvane {

// Whether a fingerprint is long enough for the clients' comparison tables (shorter ones are
// left out of them, so they are left out here too).
bool IsComparableFingerprint(const RAFP& afp);

class TFingerprintIndex {
public:
    // `byLength` false keeps one table of all rows (the plain form, for checks).
    explicit TFingerprintIndex(TTitleStore& store, bool byLength = true);
    ~TFingerprintIndex();
    TFingerprintIndex(const TFingerprintIndex&) = delete;
    TFingerprintIndex& operator=(const TFingerprintIndex&) = delete;

    // Fills the table with every comparable fingerprint of the store.
    void Load();
    // Appends what the store holds beyond LastId() (fingerprints added by other nodes).
    void CatchUp();
    // Appends the fingerprints of `stored` beyond LastId(), in id order.
    void AppendNewer(const std::vector<TStoredFingerprint>& stored);
    // The highest store id the table has taken (or passed over as not comparable); every
    // fingerprint up to it is in the table.
    int64_t LastId() const;
    // The identifier of the fingerprint `afp` matches as the clients' identification decides
    // (best full comparison of at least 85 % audio / 95 % image, first one above 95 % wins);
    // empty when none. `proz` receives the best percentage.
    std::string FindMatch(const RAFP& afp, int32_t& proz);
    int32_t Rows() const;
    // The single comparison table of an index made without length bands (for checks of the
    // search against a plain loop).
    TAFPComp& Table();

    // The same decision as FindMatch over only the fingerprints of `stored`.
    static std::string MatchAmong(const RAFP& afp, const std::vector<TStoredFingerprint>& stored, int32_t& proz);

    class Source;
    struct Band;

private:
    void AppendRow(int64_t id, const std::string& fguid, const RAFP& afp);
    std::shared_ptr<Band> BandFor(std::size_t length);
    void FinishBands();
    void AppendLocked(int64_t id, const std::string& fguid, const std::vector<uint8_t>& bytes);

    TTitleStore& fStore;
    bool fByLength;
    // Serialises appends, so that rows follow store ids and none is taken twice.
    mutable std::mutex fAppendLock;
    int64_t fLastId = 0;
    mutable std::shared_mutex fBandsLock;
    std::map<int32_t, std::shared_ptr<Band>> fBands;
};

}  // namespace melvane
