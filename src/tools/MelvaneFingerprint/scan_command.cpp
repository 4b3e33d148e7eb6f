// --scan CACHEFOLDER FILE... [--json]: a cache folder loaded as the server loads it (on-demand
// mode), then the identification scan of each file, with load and scan times.
#include <nlohmann/json.hpp>

#include <chrono>
#include <ostream>

#include "afp/afpdecode_unit.h"
#include "match/afpcomp_unit.h"
#include "match_commands.h"
#include "platform/exception.h"

namespace melvane::fingerprinttool {
namespace {

using Clock = std::chrono::steady_clock;

// Loads a cache folder into one table, then decodes each file and searches the table for it,
// timing the load and each scan. The first name is the folder and the rest are files. The table
// has to be loaded before the first scan, so an Exception while loading ends the run, whereas a
// file that cannot be decoded or scanned only sets the exit code to 1 and the loop goes on. Times
// come from a steady clock, so a change of the system time does not distort them.
double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Identifiers may hold zero bytes (uploads carry 30 of them); shown without them.
std::string Printable(const std::string& ref) {
    std::string text;
    for (char c : ref)
        if (c != '\0') text.push_back(c);
    return text;
}

}  // namespace

void ScanUsage(std::ostream& out) {
    out << "  MelvaneFingerprint --scan CACHEFOLDER FILE... [--json]\n"
           "      loads the cache folder as the server does and searches it for each file;\n"
           "      exit code 1 when a file has no fingerprint or the folder cannot be read\n";
}

int RunScan(const Arguments& args, std::ostream& out, std::ostream& err) {
    bool json = false;
    Arguments names;
    if (!SplitMatchArguments(args, &ScanUsage, err, names, json)) return kUsageExitCode;
    if (names.size() < 2) {
        err << "MelvaneFingerprint: --scan needs a cache folder and at least one file\n";
        ScanUsage(err);
        return kUsageExitCode;
    }
    const std::string folder = names[0];
    TAFPComp table;
    const auto loadStart = Clock::now();
    try {
        table.loadfromafpcache(folder, false);
    } catch (const Exception& e) {
        err << "MelvaneFingerprint: " << e.what() << '\n';
        return 1;
    }
    const double loadSeconds = Seconds(loadStart);
    const auto cache = table.CacheReader();
    // Without a reader the record count is shown as 0.
    const int64_t records = cache ? cache->DataCount() : 0;
    if (json) {
        // A braced list whose entries are all pairs that start with a string becomes a JSON
        // object, not an array.
        out << nlohmann::json{{"cache", folder}, {"records", records}, {"rows", table.datacountloaded()},
                              {"load_s", loadSeconds}}
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << '\n';
    } else {
        out << "cache: " << folder << "\nrecords: " << records << ", rows: " << table.datacountloaded()
            << ", load: " << loadSeconds << " s\n";
    }

    TAFPDecoder decoder;
    bool allOk = true;
    for (std::size_t i = 1; i < names.size(); ++i) {
        const std::string& file = names[i];
        RAFP afp;
        // An empty p1 or p2 is treated as no fingerprint even after a successful decode, so
        // ScanIdentify is called only with both filled.
        if (!decoder.AFPDecode(file, afp) || !afp.loaded || afp.p1.empty() || afp.p2.empty()) {
            const std::string error = decoder.LastError().empty() ? "no fingerprint" : decoder.LastError();
            if (json) out << nlohmann::json{{"file", file}, {"error", error}}.dump() << '\n';
            else out << "file: " << file << "\n  error: " << error << '\n';
            allOk = false;
            continue;
        }
        TAFPScanResult result;
        const auto scanStart = Clock::now();
        try {
            // The result is new for each file, so counts and matches do not carry over from the
            // file before.
            table.ScanIdentify(afp, result);
        } catch (const Exception& e) {
            err << "MelvaneFingerprint: " << file << ": " << e.what() << '\n';
            allOk = false;
            continue;
        }
        const double scanSeconds = Seconds(scanStart);
        // Turns the index of the last row into a count: a lastRow of 99 gives 100, and -1 gives 0.
        const int64_t scanned = result.lastRow + 1;
        if (json) {
            out << nlohmann::json{{"file", file},
                                  {"match", result.match},
                                  {"ref", Printable(result.ref)},
                                  {"rows_scanned", scanned},
                                  {"quick_compared", result.quickCompared},
                                  {"quick_passed", result.quickPassed},
                                  {"full_compared", result.fullCompared},
                                  {"stopped", result.stopped},
                                  {"scan_s", scanSeconds}}
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << '\n';
        } else {
            // The text form shows the scan time in milliseconds, the JSON form in seconds: 0.0125
            // s is printed here as 12.5 ms.
            out << "file: " << file << "\n  match: " << result.match << "%, ref: " << Printable(result.ref)
                << "\n  rows scanned: " << scanned << " (quick compared " << result.quickCompared
                << ", passed " << result.quickPassed << ", full compared " << result.fullCompared
                << (result.stopped ? ", ended at a sure match" : "") << ")\n  scan: "
                << scanSeconds * 1000 << " ms\n";
        }
        // A scan may take a while, so each result is pushed out before the next file starts.
        out.flush();
    }
    return allOk ? 0 : 1;
}

}  // namespace melvane::fingerprinttool
