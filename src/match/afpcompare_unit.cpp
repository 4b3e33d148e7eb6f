/*
 * Loads both fingerprints into a short-lived TAFPComp, whose afpload results then identify them
 * for two validations and two comparison runs.
 */
#include "match/afpcompare_unit.h"

#include "match/afpcomp_unit.h"

namespace melvane {

TAFPCompareReport CompareFingerprints(const RAFP& first, const RAFP& second) {
    TAFPComp table;
    const int32_t a = table.afpload(-1, first);
    const int32_t b = table.afpload(-1, second);
    TAFPCompareReport report;
    report.validate1 = table.afpvalidate(a);
    report.validate2 = table.afpvalidate(b);
    // Neither a failed afpvalidate nor a hit in the first run skips a comparison.
    for (int i = 0; i < 2; ++i) {
        TAFPComparison& c = report.comparisons[i];
        c.durchschieben = i == 1;
        c.result = table.afpcomp(a, b, false, c.durchschieben, kAfpMinProzAudio, kAfpMinProzImage,
                                 c.vglinfo1, c.vglinfo2, c.vglresofs, c.vglresproz);
    }
    return report;
}

}  // namespace melvane
