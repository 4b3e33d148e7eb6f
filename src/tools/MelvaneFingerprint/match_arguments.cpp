/*
 * Splits the arguments of a matching command into plain names, kept in order, and the --json flag,
 * which may stand anywhere. The first unknown option ends the split, and names then holds just
 * what came before it.
 */
#include <ostream>

#include "match_commands.h"

namespace melvane::fingerprinttool {

bool SplitMatchArguments(const Arguments& args, void (*usage)(std::ostream&), std::ostream& err,
                         Arguments& names, bool& json) {
    json = false;
    names.clear();
    for (const std::string& a : args) {
        if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            err << "MelvaneFingerprint: unknown option: " << a << '\n';
            usage(err);
            return false;
        } else {
            names.push_back(a);
        }
    }
    return true;
}

}  // namespace melvane::fingerprinttool
