// The default command: the fingerprint of each file, as text or as one JSON object a line.
#include <nlohmann/json.hpp>

#include <ostream>

#include "afp/afpdecode_unit.h"
#include "commands.h"

namespace melvane::fingerprinttool {
namespace {

// Turns the command line into Options, sets up one decoder from them and prints a fingerprint or
// an error for each file in the order given. ParseOptions must succeed before anything is decoded;
// Configure then runs once for the whole run. A file that fails does not stop the others: its
// error takes its place in the output and the exit code becomes 1 at the end. The error text is
// read from the shared decoder, so each result is written before the next file is decoded.
struct Options {
    RAfpDecodertype decoder = RAfpDecodertype::dtACM;
    std::string cmd;
    std::string pipeparam = "pipe:1";
    std::string tempdir;
    std::string pixconv;
    bool json = false;
    std::vector<std::string> files;
};

// Names are compared exactly, in lower case; for an unknown one `decoder` keeps its old value.
bool ParseDecoder(const std::string& name, RAfpDecodertype& decoder) {
    if (name == "acm") decoder = RAfpDecodertype::dtACM;
    else if (name == "extfile") decoder = RAfpDecodertype::dtExtFile;
    else if (name == "extpipe") decoder = RAfpDecodertype::dtExtPipe;
    else return false;
    return true;
}

// False with a message in `error` when the arguments cannot be understood.
bool ParseOptions(const Arguments& args, Options& options, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // Takes the argument after the option and moves i on to it, so that the loop does not look
        // at it again. The value is taken whatever it looks like: `--cmd --json` sets the command
        // to "--json".
        auto value = [&](std::string& target) {
            if (!hasValue) {
                error = a + " needs a value";
                return false;
            }
            target = args[++i];
            return true;
        };
        if (a == "--json") {
            options.json = true;
        } else if (a == "--decoder") {
            std::string name;
            if (!value(name)) return false;
            if (!ParseDecoder(name, options.decoder)) {
                error = "unknown decoder: " + name;
                return false;
            }
        } else if (a == "--cmd") {
            if (!value(options.cmd)) return false;
        } else if (a == "--pipeparam") {
            if (!value(options.pipeparam)) return false;
        } else if (a == "--tempdir") {
            if (!value(options.tempdir)) return false;
        } else if (a == "--pixconv") {
            if (!value(options.pixconv)) return false;
        } else if (a == "--") {
            // Everything after -- is a file, so with `-- -a.mp3 --json` both names are files.
            options.files.insert(options.files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option: " + a;
            return false;
        } else {
            // A lone "-" lands here too, because the option test asks for more than one character.
            options.files.push_back(a);
        }
    }
    if (options.files.empty()) {
        error = "no file given";
        return false;
    }
    // Checked after the loop, so that --cmd may stand before or after --decoder.
    if (options.decoder != RAfpDecodertype::dtACM && options.cmd.empty()) {
        error = "--decoder extfile/extpipe needs --cmd";
        return false;
    }
    return true;
}

void Configure(const Options& options, TAFPDecoder& decoder) {
    decoder.SetDecodertype(options.decoder);
    decoder.SetExtDecodercmd(options.cmd);
    decoder.SetExtDecoderPipeOutParam(options.pipeparam);
    // Without --tempdir the decoder keeps its own setting; the other values are passed on even
    // when they are empty.
    if (!options.tempdir.empty()) decoder.SetTempDir(options.tempdir);
    decoder.SetPixconvDir(options.pixconv);
}

// Only values below 0x80 are a whole UTF-8 character in one byte: 0x41 gives "A", 0xE4 gives "?".
std::string TypText(char16_t typ) {
    return typ < 0x80 ? std::string(1, static_cast<char>(typ)) : std::string("?");
}

// LastError, or a text of our own for the failures that leave it empty.
std::string ErrorText(const TAFPDecoder& decoder) {
    return decoder.LastError().empty() ? "no fingerprint" : decoder.LastError();
}

void WriteValues(std::ostream& out, const char* name, const RAFPValArray& values) {
    out << name << ":";
    // A stream prints uint8_t as a character, so without the cast 65 would appear as "A".
    for (uint8_t v : values) out << ' ' << static_cast<int>(v);
    out << '\n';
}

void WriteText(std::ostream& out, const std::string& file, bool ok, const RAFP& afp,
               const TAFPDecoder& decoder) {
    out << "file: " << file << '\n';
    if (!ok) {
        out << "error: " << ErrorText(decoder) << "\n\n";
        return;
    }
    out << "typ: " << TypText(afp.typ) << '\n';
    out << "length: " << afp.p1.size() << '\n';
    WriteValues(out, "p1", afp.p1);
    WriteValues(out, "p2", afp.p2);
    out << '\n';
}

void WriteJson(std::ostream& out, const std::string& file, bool ok, const RAFP& afp,
               const TAFPDecoder& decoder) {
    nlohmann::json line;
    line["file"] = file;
    if (ok) {
        line["typ"] = TypText(afp.typ);
        line["p1"] = afp.p1.values();
        line["p2"] = afp.p2.values();
    } else {
        line["error"] = ErrorText(decoder);
    }
    // Each object stays on one line, so the output can be parsed line by line; invalid UTF-8 in a
    // name is replaced, where the default handler would throw.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

void FingerprintUsage(std::ostream& out) {
    out << "  MelvaneFingerprint [--decoder acm|extfile|extpipe] [--cmd TEMPLATE]\n"
           "                     [--pipeparam ARG] [--tempdir DIR] [--pixconv DIR] [--json] FILE...\n"
           "      prints the fingerprint of each file (TEMPLATE: %i input, %o output);\n"
           "      exit code 1 when a file has no fingerprint\n";
}

int RunFingerprint(const Arguments& args, std::ostream& out, std::ostream& err) {
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        err << "MelvaneFingerprint: " << error << '\n';
        FingerprintUsage(err);
        return kUsageExitCode;
    }
    TAFPDecoder decoder;
    Configure(options, decoder);
    bool allOk = true;
    for (const std::string& file : options.files) {
        RAFP afp;
        const bool ok = decoder.AFPDecode(file, afp) && afp.loaded;
        allOk = allOk && ok;
        if (options.json) WriteJson(out, file, ok, afp, decoder);
        else WriteText(out, file, ok, afp, decoder);
        // Lets a reader at the other end of a pipe see each result before the next decode begins.
        out.flush();
    }
    return allOk ? 0 : 1;
}

}  // namespace melvane::fingerprinttool
