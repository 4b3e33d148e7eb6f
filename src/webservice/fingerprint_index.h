#pragma once
// The stored fingerprints in a comparison table, so that an upload is matched with the same
// comparison and thresholds the clients use: a fingerprint a client did not recognise is not
// recognised here by a looser rule either. Only the quick versions stay in memory; full
// fingerprints are read from the store for the rows that pass the quick test.
#include <cstdint>
#include <memory>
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
    explicit TFingerprintIndex(TTitleStore& store);
    ~TFingerprintIndex();
    TFingerprintIndex(const TFingerprintIndex&) = delete;
    TFingerprintIndex& operator=(const TFingerprintIndex&) = delete;

    // Fills the table with every comparable fingerprint of the store.
    void Load();
    // The identifier of the fingerprint `afp` matches as the clients' identification decides
    // (best full comparison of at least 85 % audio / 95 % image, first one above 95 % wins);
    // empty when none. `proz` receives the best percentage.
    std::string FindMatch(const RAFP& afp, int32_t& proz);
    // Adds a stored fingerprint as a new row (ignored when it is not comparable).
    void Append(int64_t id, const std::string& fguid, const RAFP& afp);
    int32_t Rows() const;

    class Source;

private:
    void AppendRow(int64_t id, const std::string& fguid, const RAFP& afp);

    TTitleStore& fStore;
    std::shared_ptr<Source> fSource;
    std::unique_ptr<TAFPComp> fComp;
};

}  // namespace melvane
