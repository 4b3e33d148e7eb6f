/*
 * Loads the query as a row of the table itself, pins it, and compares it with the rows in
 * ascending order, first by the quick comparison and then by the full one. The trace is rebuilt
 * along the way and must match the scan's text character for character, spaces included.
 */
#pragma once
// The identification search written out row by row with the table's public operations, as the
// reference for the parallel scan.
#include <string>

#include "match/afpcomp_unit.h"

namespace melvane::testing_match {

struct OracleOutcome {
    int32_t rref = -1;
    int32_t match = 0;
    std::string ref;
    int32_t lastRow = -1;
    bool stopped = false;
    std::string trace;
};

inline OracleOutcome OracleScan(TAFPComp& comp, const RAFP& afp) {
    OracleOutcome o;
    const auto S = [](int64_t v) { return std::to_string(v); };
    std::string& trace = o.trace;
    int32_t best = 0;
    trace = "Dateiidentifikation";
    const int32_t rref = comp.afpload(-1, afp);
    o.rref = rref;
    trace = "Dateiidentifikation rref=" + S(rref);
    comp.afpLockRow(rref);
    trace = "Dateiidentifikation rref=" + S(rref) + " (Lck)";
    const int32_t count = comp.datacountloaded();
    for (int32_t n = 0; n < count; ++n) {
        bool pinned = false;
        bool leave = false;
        const std::string head = "Dateiidentifikation rref=" + S(rref) + "(Lck) r=" + S(n);
        if (n != rref) {
            trace = head;
            comp.afpLockRow(n);
            pinned = true;
            trace = head + " (Lck)";
        }
        std::string info1, info2;
        int32_t ofs = 0, proz = 0;
        if (comp.afpcheck(n)) {
            trace = head + " (Lck) (Q)";
            if (comp.afpcomp(rref, n, true, false, 85, 95, info1, info2, ofs, proz)) {
                trace = head + " (Lck) (F)";
                // Only a strictly higher percentage counts, so among equal matches the lowest row
                // wins. A new best of 96 or more ends the search, 95 does not, and a row without a
                // reference never does.
                if (comp.afpcomp(rref, n, false, false, 85, 95, info1, info2, ofs, proz) && proz > best) {
                    best = proz;
                    o.match = proz;
                    if (comp.getReference(n, o.ref) && proz > 95) leave = true;
                }
            }
        }
        // Runs while both rows are still pinned, so the lock counts include this search's pins.
        // The GUID belongs to the best match so far, not necessarily to row n.
        trace += " GUID:" + o.ref + " P1/2:" + S(static_cast<int64_t>(afp.p1.size())) + "/" +
                 S(static_cast<int64_t>(afp.p2.size()));
        const int32_t rows = comp.datacount();
        if (n >= 0 && n < rows && rref >= 0 && rref < rows)
            trace += " AFPnow/ref: " + S(comp.afpLocked(n)) + "/" + S(comp.afpLocked(rref));
        if (pinned) comp.afpUnlockRow(n);
        o.lastRow = n;
        if (leave) {
            o.stopped = true;
            break;
        }
    }
    // Reached after an early end too, as the loop is left by break.
    comp.afpUnlockRow(rref);
    return o;
}

}  // namespace melvane::testing_match
