// MelvaneFingerprint: prints the fingerprints of audio files, for scripts and for checking the
// signal path.
#include <cstring>
#include <iostream>

#include "commands.h"
#include "match_commands.h"

namespace melvane::fingerprinttool {
namespace {

using CommandFunction = int (*)(const Arguments&, std::ostream&, std::ostream&);

struct Command {
    const char* option;  // first argument that selects the command
    CommandFunction run;
    void (*usage)(std::ostream&);
};

// Commands selected by their first argument; anything else is a fingerprint run.
constexpr Command kCommands[] = {
    {"--fingerprint", &RunFingerprint, &FingerprintUsage},
    {"--compare", &RunCompare, &CompareUsage},
    {"--scan", &RunScan, &ScanUsage},
};

void Usage(std::ostream& out) {
    out << "Usage:\n";
    FingerprintUsage(out);
    for (const Command& command : kCommands) {
        if (command.run != &RunFingerprint) command.usage(out);
    }
}

int Dispatch(const Arguments& args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        Usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? kUsageExitCode : 0;
    }
    for (const Command& command : kCommands) {
        if (args[0] == command.option) {
            return command.run(Arguments(args.begin() + 1, args.end()), std::cout, std::cerr);
        }
    }
    return RunFingerprint(args, std::cout, std::cerr);
}

}  // namespace
}  // namespace melvane::fingerprinttool

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const melvane::fingerprinttool::Arguments args(argv + 1, argv + argc);
    return melvane::fingerprinttool::Dispatch(args);
}
