#include "webservice/fingerprint_index.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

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
        fIds[fguid] = id;
    }

    int64_t IdOf(const std::string& fguid) {
        std::shared_lock<std::shared_mutex> guard(fLock);
        const auto it = fIds.find(fguid);
        return it == fIds.end() ? INT64_MAX : it->second;
    }

private:
    struct Row {
        int64_t id = 0;
        std::string fguid;
    };
    TTitleStore& fStore;
    std::shared_mutex fLock;
    std::vector<Row> fRows;
    std::unordered_map<std::string, int64_t> fIds;
};

struct TFingerprintIndex::Band {
    explicit Band(TTitleStore& store) : source(std::make_shared<Source>(store)), comp(std::make_unique<TAFPComp>()) {
        comp->BeginSourceLoad(source, false);
    }
    std::shared_ptr<Source> source;
    std::unique_ptr<TAFPComp> comp;
    bool unfinished = false;   // rows appended since the last FinishLoad
};

namespace {

// Lengths of one band grow by this factor; a search covers the bands that can hold a length
// within the comparison's 90 % rule, about five of them.
constexpr double kBandRatio = 1.05;

int32_t BandOfLength(double length) {
    return length < 1 ? 0 : static_cast<int32_t>(std::floor(std::log(length) / std::log(kBandRatio)));
}

}  // namespace

TFingerprintIndex::TFingerprintIndex(TTitleStore& store, bool byLength) : fStore(store), fByLength(byLength) {}

TFingerprintIndex::~TFingerprintIndex() = default;

std::shared_ptr<TFingerprintIndex::Band> TFingerprintIndex::BandFor(std::size_t length) {
    const int32_t key = fByLength ? BandOfLength(static_cast<double>(length)) : 0;
    {
        std::shared_lock<std::shared_mutex> guard(fBandsLock);
        const auto it = fBands.find(key);
        if (it != fBands.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> guard(fBandsLock);
    auto& band = fBands[key];
    if (!band) band = std::make_shared<Band>(fStore);
    return band;
}

void TFingerprintIndex::AppendRow(int64_t id, const std::string& fguid, const RAFP& afp) {
    const std::shared_ptr<Band> band = BandFor(afp.p1.size());
    const int32_t row = band->comp->afpload(-1, afp);
    band->source->Set(row, id, fguid);
    band->unfinished = true;
    // Pin and release once: in the on-demand mode that drops the full fingerprint, which is
    // read from the store again when a comparison needs it.
    band->comp->afpLockRow(row);
    band->comp->afpUnlockRow(row);
}

void TFingerprintIndex::FinishBands() {
    std::shared_lock<std::shared_mutex> guard(fBandsLock);
    for (const auto& [key, band] : fBands) {
        if (!band->unfinished) continue;
        band->comp->FinishLoad();
        band->unfinished = false;
    }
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
    FinishBands();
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
    if (afp.p1.empty() || afp.p2.empty()) return std::string();
    // Only rows whose length passes the comparison's 90 % rule can match: (longer - 1) * 0.9
    // <= shorter - 1. The bands that can hold such lengths, with a value to spare each side.
    const double length = static_cast<double>(afp.p1.size());
    const int32_t first = fByLength ? BandOfLength(0.9 * (length - 1) + 1 - 1) : 0;
    const int32_t last = fByLength ? BandOfLength((length - 1) / 0.9 + 1 + 1) : 0;
    std::vector<std::shared_ptr<Band>> bands;
    {
        std::shared_lock<std::shared_mutex> guard(fBandsLock);
        for (auto it = fBands.lower_bound(first); it != fBands.end() && it->first <= last; ++it)
            bands.push_back(it->second);
    }
    // Each band is scanned as the whole table would be; the outcomes are merged in store-id
    // order, which gives the answer of one scan over every row: the first row above 95 %
    // ends the search, else the first row with the best percentage wins.
    struct Found {
        int32_t match = 0;
        int64_t id = 0;
        std::string ref;
        bool sure = false;
    };
    Found best;
    bool any = false;
    for (const std::shared_ptr<Band>& band : bands) {
        if (band->comp->datacountloaded() == 0) continue;
        TAFPScanResult result;
        band->comp->ScanIdentify(afp, result);
        if (result.match == 0 || result.ref.empty()) continue;
        const Found found{result.match, band->source->IdOf(result.ref), result.ref, result.stopped};
        const bool better = !any || (found.sure != best.sure ? found.sure
                                                             : (found.sure ? found.id < best.id
                                                                           : found.match > best.match ||
                                                                                 (found.match == best.match && found.id < best.id)));
        if (better) best = found;
        any = true;
    }
    proz = best.match;
    return best.ref;
}

int32_t TFingerprintIndex::Rows() const {
    std::shared_lock<std::shared_mutex> guard(fBandsLock);
    int32_t rows = 0;
    for (const auto& [key, band] : fBands) rows += band->comp->datacountloaded();
    return rows;
}

TAFPComp& TFingerprintIndex::Table() {
    if (fByLength) throw Exception("a table by length bands has no single table");
    return *BandFor(0)->comp;
}

}  // namespace melvane
