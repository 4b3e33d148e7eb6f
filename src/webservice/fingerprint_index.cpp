#include "webservice/fingerprint_index.h"

#include <mutex>

#include "platform/exception.h"

namespace melvane {

bool IsComparableFingerprint(const RAFP& afp) {
    return afp.p1.size() >= kAfpMinReferenceValues && afp.p2.size() >= kAfpMinReferenceValues;
}

// Row number -> store id and identifier; full fingerprints come from the store.
class TFingerprintIndex::Source : public TAFPRowSource {
public:
    explicit Source(TTitleStore& store) : fStore(store) {}

    bool GetReference(int32_t index, std::string& ref) override {
        std::shared_lock<std::shared_mutex> guard(fLock);
        if (index < 0 || static_cast<std::size_t>(index) >= fRows.size()) return false;
        ref = fRows[static_cast<std::size_t>(index)].fguid;
        return true;
    }

    bool GetRow(int32_t index, RAFP& afp) override {
        int64_t id = 0;
        {
            std::shared_lock<std::shared_mutex> guard(fLock);
            if (index < 0 || static_cast<std::size_t>(index) >= fRows.size()) return false;
            id = fRows[static_cast<std::size_t>(index)].id;
        }
        std::vector<uint8_t> bytes;
        if (!fStore.GetRecord(id, bytes) || bytes.empty()) return false;
        TAfpCacheRecord record;
        DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
        if (!record.Usable()) return false;
        afp = record.afp;
        return true;
    }

    void Set(int32_t row, int64_t id, const std::string& fguid) {
        std::unique_lock<std::shared_mutex> guard(fLock);
        if (row < 0) return;
        if (static_cast<std::size_t>(row) >= fRows.size()) fRows.resize(static_cast<std::size_t>(row) + 1);
        fRows[static_cast<std::size_t>(row)] = {id, fguid};
    }

private:
    struct Row {
        int64_t id = 0;
        std::string fguid;
    };
    TTitleStore& fStore;
    std::shared_mutex fLock;
    std::vector<Row> fRows;
};

TFingerprintIndex::TFingerprintIndex(TTitleStore& store)
    : fStore(store), fSource(std::make_shared<Source>(store)), fComp(std::make_unique<TAFPComp>()) {
    fComp->BeginSourceLoad(fSource, false);
}

TFingerprintIndex::~TFingerprintIndex() = default;

void TFingerprintIndex::AppendRow(int64_t id, const std::string& fguid, const RAFP& afp) {
    const int32_t row = fComp->afpload(-1, afp);
    fSource->Set(row, id, fguid);
    // Pin and release once: in the on-demand mode that drops the full fingerprint, which is
    // read from the store again when a comparison needs it.
    fComp->afpLockRow(row);
    fComp->afpUnlockRow(row);
}

void TFingerprintIndex::AppendLocked(int64_t id, const std::string& fguid, const std::vector<uint8_t>& bytes) {
    if (id <= fLastId) return;
    fLastId = id;
    TAfpCacheRecord record;
    DecodeAfpCacheRecord(bytes.data(), bytes.size(), record);
    if (record.Usable() && IsComparableFingerprint(record.afp)) AppendRow(id, fguid, record.afp);
}

void TFingerprintIndex::Load() { CatchUp(); }

void TFingerprintIndex::CatchUp() {
    // The store is read without the append lock: an add holding the store's add lock may be
    // waiting for it in its recheck. Batches follow on from LastId() in id order, and appends
    // skip what another thread took meanwhile, so no row is left out or taken twice.
    constexpr std::size_t kBatch = 2000;
    const int64_t from = LastId();
    const int64_t last = fStore.LastFingerprintId();
    if (last <= from) return;
    std::vector<TStoredFingerprint> batch;
    fStore.ForEachFingerprint(from, last, [&](int64_t id, const std::string& fguid, const std::vector<uint8_t>& bytes) {
        batch.push_back({id, fguid, bytes});
        if (batch.size() >= kBatch) {
            AppendNewer(batch);
            batch.clear();
        }
    });
    AppendNewer(batch);
}

void TFingerprintIndex::AppendNewer(const std::vector<TStoredFingerprint>& stored) {
    std::lock_guard<std::mutex> guard(fAppendLock);
    for (const TStoredFingerprint& row : stored) AppendLocked(row.id, row.fguid, row.record);
    fComp->FinishLoad();
}

int64_t TFingerprintIndex::LastId() const {
    std::lock_guard<std::mutex> guard(fAppendLock);
    return fLastId;
}

namespace {

// Row number -> identifier, for a table that keeps its full fingerprints.
class TListSource : public TAFPRowSource {
public:
    bool GetReference(int32_t index, std::string& ref) override {
        if (index < 0 || static_cast<std::size_t>(index) >= fRefs.size()) return false;
        ref = fRefs[static_cast<std::size_t>(index)];
        return true;
    }
    bool GetRow(int32_t, RAFP&) override { return false; }
    std::vector<std::string> fRefs;
};

}  // namespace

std::string TFingerprintIndex::MatchAmong(const RAFP& afp, const std::vector<TStoredFingerprint>& stored,
                                          int32_t& proz) {
    proz = 0;
    auto source = std::make_shared<TListSource>();
    TAFPComp comp;
    comp.BeginSourceLoad(source, true);
    for (const TStoredFingerprint& row : stored) {
        TAfpCacheRecord record;
        DecodeAfpCacheRecord(row.record.data(), row.record.size(), record);
        if (!record.Usable() || !IsComparableFingerprint(record.afp)) continue;
        const int32_t r = comp.afpload(-1, record.afp);
        if (static_cast<std::size_t>(r) >= source->fRefs.size()) source->fRefs.resize(static_cast<std::size_t>(r) + 1);
        source->fRefs[static_cast<std::size_t>(r)] = row.fguid;
    }
    comp.FinishLoad();
    if (afp.p1.empty() || afp.p2.empty() || comp.datacountloaded() == 0) return std::string();
    TAFPScanResult result;
    TAFPScanOptions serial;
    serial.threads = 1;
    comp.ScanIdentify(afp, result, serial);
    proz = result.match;
    return result.ref;
}

std::string TFingerprintIndex::FindMatch(const RAFP& afp, int32_t& proz) {
    proz = 0;
    if (afp.p1.empty() || afp.p2.empty() || fComp->datacountloaded() == 0) return std::string();
    TAFPScanResult result;
    fComp->ScanIdentify(afp, result);
    proz = result.match;
    return result.ref;
}

int32_t TFingerprintIndex::Rows() const { return fComp->datacountloaded(); }

}  // namespace melvane
