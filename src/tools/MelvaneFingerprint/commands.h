#pragma once
// The commands of MelvaneFingerprint. Each takes the arguments after its own option (the
// fingerprint command, the default, takes all of them) and returns the exit code.
#include <iosfwd>
#include <string>
#include <vector>

namespace melvane::fingerprinttool {

using Arguments = std::vector<std::string>;

// Exit code for a command line that cannot be understood.
inline constexpr int kUsageExitCode = 2;

// [--decoder acm|extfile|extpipe] [--cmd TEMPLATE] [--pipeparam ARG] [--tempdir DIR]
// [--pixconv DIR] [--json] FILE...: the fingerprint of each file.
int RunFingerprint(const Arguments& args, std::ostream& out, std::ostream& err);
void FingerprintUsage(std::ostream& out);

}  // namespace melvane::fingerprinttool
