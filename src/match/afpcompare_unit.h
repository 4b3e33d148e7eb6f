#pragma once
// The full comparison of two fingerprints outside the server's table: both are put into a
// table of their own and compared without and with shifting, at the identification's minimum
// percentages. Used by tools and by the service side, which hold fingerprints, not a cache.
#include <cstdint>
#include <string>

#include "afp/afpconst_unit.h"

namespace melvane {

struct TAFPComparison {
    bool durchschieben = false;
    bool result = false;
    int32_t vglresproz = 0;
    int32_t vglresofs = 0;
    std::string vglinfo1;
    std::string vglinfo2;
};

struct TAFPCompareReport {
    bool validate1 = false;  // plausibility of the first fingerprint
    bool validate2 = false;
    TAFPComparison comparisons[2];  // without shifting, then with
};

TAFPCompareReport CompareFingerprints(const RAFP& first, const RAFP& second);

}  // namespace melvane
