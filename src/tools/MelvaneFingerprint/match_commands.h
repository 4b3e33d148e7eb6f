#pragma once
// The matching commands of MelvaneFingerprint: comparing two files, and scanning a cache
// folder as the server's identification does.
#include "commands.h"

namespace melvane::fingerprinttool {

// The plain arguments and the --json flag of a matching command. False, with the option named
// and the usage written to err, for an unknown option.
bool SplitMatchArguments(const Arguments& args, void (*usage)(std::ostream&), std::ostream& err,
                         Arguments& names, bool& json);

// FILE1 FILE2 [--json]: both fingerprints compared in full, without and with shifting.
int RunCompare(const Arguments& args, std::ostream& out, std::ostream& err);
void CompareUsage(std::ostream& out);

// CACHEFOLDER FILE... [--json]: the folder loaded as the server loads it, then each file's
// identification scan.
int RunScan(const Arguments& args, std::ostream& out, std::ostream& err);
void ScanUsage(std::ostream& out);

}  // namespace melvane::fingerprinttool
