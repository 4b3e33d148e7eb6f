// --compare FILE1 FILE2 [--json]: the full comparison of two files' fingerprints.
#include <nlohmann/json.hpp>

#include <ostream>

#include "afp/afpdecode_unit.h"
#include "match/afpcompare_unit.h"
#include "match_commands.h"

namespace melvane::fingerprinttool {
namespace {

// Decodes two files to fingerprints, has them compared and writes the report as text or as one
// line of JSON. RunCompare checks the command line first, so a wrong one ends before any decoding,
// then fills both RAFP records with one decoder and passes them to CompareFingerprints. Nothing
// reaches the normal output unless both files gave a fingerprint; errors go to the error stream.
// Exit code 0 says that the comparison ran, not that the files match.
const char* Bool(bool value) { return value ? "true" : "false"; }

void WriteText(std::ostream& out, const std::string& file1, const std::string& file2,
               const TAFPCompareReport& report) {
    out << "file1: " << file1 << '\n' << "file2: " << file2 << '\n';
    out << "validate1: " << Bool(report.validate1) << '\n';
    out << "validate2: " << Bool(report.validate2) << '\n';
    for (const TAFPComparison& c : report.comparisons) {
        out << "durchschieben " << Bool(c.durchschieben) << ": result " << Bool(c.result)
            << ", vglresproz " << c.vglresproz << ", vglresofs " << c.vglresofs << '\n';
        out << "  vglinfo1: " << c.vglinfo1 << '\n';
        out << "  vglinfo2: " << c.vglinfo2 << '\n';
    }
}

void WriteJson(std::ostream& out, const std::string& file1, const std::string& file2,
               const TAFPCompareReport& report) {
    nlohmann::json doc;
    doc["file1"] = file1;
    doc["file2"] = file2;
    doc["validate1"] = report.validate1;
    doc["validate2"] = report.validate2;
    doc["comparisons"] = nlohmann::json::array();
    for (const TAFPComparison& c : report.comparisons) {
        doc["comparisons"].push_back({{"durchschieben", c.durchschieben},
                                      {"result", c.result},
                                      {"vglresproz", c.vglresproz},
                                      {"vglresofs", c.vglresofs},
                                      {"vglinfo1", c.vglinfo1},
                                      {"vglinfo2", c.vglinfo2}});
    }
    // The indent of -1 keeps the document on one line. Bytes that are not valid UTF-8, which a
    // file name may hold, become U+FFFD; the default error handler would throw on them.
    out << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

void CompareUsage(std::ostream& out) {
    out << "  MelvaneFingerprint --compare FILE1 FILE2 [--json]\n"
           "      compares the fingerprints of two files in full, without and with shifting;\n"
           "      exit code 1 when a file has no fingerprint\n";
}

int RunCompare(const Arguments& args, std::ostream& out, std::ostream& err) {
    bool json = false;
    Arguments files;
    if (!SplitMatchArguments(args, &CompareUsage, err, files, json)) return kUsageExitCode;
    if (files.size() != 2) {
        err << "MelvaneFingerprint: --compare needs two files\n";
        CompareUsage(err);
        return kUsageExitCode;
    }
    TAFPDecoder decoder;
    RAFP afp[2];
    for (int i = 0; i < 2; ++i) {
        // Both files share the decoder, so LastError has to be read right after the call that
        // failed. A decode that returns true but leaves loaded false counts as a failure too.
        if (!decoder.AFPDecode(files[static_cast<std::size_t>(i)], afp[i]) || !afp[i].loaded) {
            err << "MelvaneFingerprint: " << files[static_cast<std::size_t>(i)] << ": "
                << (decoder.LastError().empty() ? "no fingerprint" : decoder.LastError()) << '\n';
            return 1;
        }
    }
    const TAFPCompareReport report = CompareFingerprints(afp[0], afp[1]);
    if (json) WriteJson(out, files[0], files[1], report);
    else WriteText(out, files[0], files[1], report);
    return 0;
}

}  // namespace melvane::fingerprinttool
