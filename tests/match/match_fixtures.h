#pragma once
// Fixtures for the matching tests: fingerprints, records and cache folders built in the test.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"
#include "match/afpcachebin_unit.h"

namespace melvane::testing_match {

inline RAFP MakeAfp(std::vector<uint8_t> p1, std::vector<uint8_t> p2, char16_t typ = afpTypAudio) {
    RAFP afp;
    afp.p1 = RAFPValArray(std::move(p1));
    afp.p2 = RAFPValArray(std::move(p2));
    afp.typ = typ;
    afp.loaded = true;
    return afp;
}

// A sequence that spans the whole value range (plausible), seeded.
inline std::vector<uint8_t> RandomValues(std::size_t n, uint32_t seed, int maxValue = 127) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, maxValue);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(dist(rng));
    return v;
}

inline RAFP RandomAfp(std::size_t n, uint32_t seed) {
    return MakeAfp(RandomValues(n, seed), RandomValues(n, seed * 7919u + 1));
}

// A record as the cache files hold it, with the identifier `guid` (padded with zero bytes to
// 30) and the revision `rev`.
inline std::vector<uint8_t> RecordBytes(const RAFP& afp, const std::string& guid, char rev = '6') {
    std::vector<uint8_t> bytes = TAfpCacheBin::AfpCacheEntryBytes(static_cast<char16_t>(rev), afp);
    for (std::size_t i = 0; i < guid.size() && i < afpcache::kGuidSize; ++i)
        bytes[4 + i] = static_cast<uint8_t>(guid[i]);
    return bytes;
}

// A record the scanner passes over without error and without a callback: start marker, size,
// zero bytes (an unknown tag stops the field walk) and the end marker.
inline std::vector<uint8_t> FillerRecord(std::size_t size) {
    std::vector<uint8_t> r(size, 0);
    r[0] = 0xF0;
    r[1] = static_cast<uint8_t>((size - 3) & 0xFF);
    r[2] = static_cast<uint8_t>((size - 3) >> 8);
    r[size - 1] = 0xFF;
    return r;
}

// A unique empty folder below the temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/melvane-match-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// 30-character identifier for record number i.
inline std::string GuidFor(int i) {
    std::string g = "G" + std::to_string(i);
    g.resize(afpcache::kGuidSize, '-');
    return g;
}

}  // namespace melvane::testing_match
