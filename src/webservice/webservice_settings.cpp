/*
 * Turns the command line into service settings and derives the values that depend on several of
 * them. ParseServiceArguments fills a TServiceSettings, using ParseListenAddress for the listen
 * option; DatabaseFile and PublicUrlFor then work out the database path and base URL where none
 * was given. The URL needs the port actually bound, so it can be built only after binding.
 * ServiceHelpText describes the same options by hand and has to change along with the parser.
 */
#include "webservice/webservice_settings.h"

#include <charconv>

namespace melvane {

// An explicit dbFile is returned untouched, which lets a connection URI pass through as well as a
// path. Otherwise trailing slashes are dropped first, so "data//" gives "data/titles.sqlite".
std::string TServiceSettings::DatabaseFile() const {
    if (!dbFile.empty()) return dbFile;
    std::string folder = dataFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/titles.sqlite";
}

// The port comes in as an argument because the configured one may be 0, meaning any free port. An
// explicit publicUrl wins and ignores the port; it gets a final slash if it lacks one, because
// file names are appended to it directly.
std::string TServiceSettings::PublicUrlFor(int boundPort) const {
    if (!publicUrl.empty()) return publicUrl.back() == '/' ? publicUrl : publicUrl + "/";
    // A wildcard address is no address a client can reach; loopback is the useful default.
    std::string host = listenHost;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::" || host == "[::]") host = "[::1]";
    // Puts back the brackets that ParseListenAddress removed, as a URL needs them around an IPv6
    // address: "fe80::1" becomes "[fe80::1]". The front test keeps the "[::1]" set just above from
    // being wrapped twice.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(boundPort) + "/v2/";
}

// Writes host and port only on success, so the caller's defaults survive a bad address.
bool ParseListenAddress(const std::string& text, std::string& host, int& port) {
    // Splitting at the last colon leaves the colons of an IPv6 host intact: "[::1]:8080" gives
    // "[::1]" and "8080". The next test refuses a missing colon, an empty host and an empty port.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // A size below 3 means nothing stands between the brackets, as in "[]".
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        // An IPv6 address without brackets is refused because its end can't be told from the port:
        // "::1:8080" could be read either way.
        return false;
    }
    const std::string p = text.substr(colon + 1);
    int value = -1;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The end check demands that the whole text is digits, so "80a" fails although from_chars
    // reads 80 from it. Too large a number for an int fails through ec, "70000" through the range
    // test; 0 passes and asks for a free port.
    if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) return false;
    host = h;
    port = value;
    return true;
}

// Expects the arguments without the program name, since "import" is looked for at index 0. On
// false, error holds the reason, but options read before the failure have already been written to
// settings. A repeated option overwrites its earlier value, except --trusted-proxy, which
// collects.
bool ParseServiceArguments(const std::vector<std::string>& args, TServiceSettings& settings, std::string& error) {
    std::size_t i = 0;
    // Recognised only as the first argument; later on, without import mode, the word ends up as an
    // unknown argument.
    if (!args.empty() && args[0] == "import") {
        settings.import = true;
        i = 1;
    }
    const auto value = [&](const std::string& option, std::string& out) {
        if (i + 1 >= args.size()) {
            error = "option " + option + " needs a value";
            return false;
        }
        // Advances the loop's own index, so the loop continues behind the value instead of reading
        // it as an option.
        out = args[++i];
        return true;
    };
    const auto number = [&](const std::string& option, int lowest, int& out) {
        std::string text;
        if (!value(option, text)) return false;
        int parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // Refuses trailing characters, overflow and values below the option's minimum alike; out
        // is assigned only after all three tests. With lowest 1, "8" passes while "8x" and "0"
        // fail.
        if (ec != std::errc() || end != text.data() + text.size() || parsed < lowest) {
            error = "option " + option + " needs a number of at least " + std::to_string(lowest);
            return false;
        }
        out = parsed;
        return true;
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string text;
        if (arg == "--help" || arg == "-h") {
            settings.help = true;
        } else if (arg == "--listen") {
            if (!value(arg, text)) return false;
            if (!ParseListenAddress(text, settings.listenHost, settings.listenPort)) {
                error = "bad --listen address (HOST:PORT expected): " + text;
                return false;
            }
        } else if (arg == "--db") {
            if (!value(arg, settings.dbFile)) return false;
        } else if (arg == "--data") {
            if (!value(arg, settings.dataFolder)) return false;
        } else if (arg == "--public-url") {
            if (!value(arg, settings.publicUrl)) return false;
            // The comparison is case-sensitive, and the value is already stored when it fails.
            if (!settings.publicUrl.starts_with("http://") && !settings.publicUrl.starts_with("https://")) {
                error = "--public-url must begin with http:// or https://";
                return false;
            }
        } else if (arg == "--min-client") {
            if (!value(arg, settings.minClient)) return false;
        } else if (arg == "--offline") {
            settings.offline = true;
        } else if (arg == "--message-de") {
            if (!value(arg, settings.messageDe)) return false;
        } else if (arg == "--message-en") {
            if (!value(arg, settings.messageEn)) return false;
        } else if (arg == "--pool") {
            if (!number(arg, 2, settings.poolSize)) return false;
        } else if (arg == "--workers") {
            if (!number(arg, 1, settings.workers)) return false;
        } else if (arg == "--votes-per-record") {
            if (!number(arg, 1, settings.votesPerRecord)) return false;
        } else if (arg == "--votes-per-minute") {
            // The minimum is 0 here, unlike the other counts, because 0 switches the limit off.
            if (!number(arg, 0, settings.votesPerMinute)) return false;
        } else if (arg == "--trusted-proxy") {
            if (!value(arg, text)) return false;
            settings.trustedProxies.push_back(text);
        } else if (settings.import && !arg.starts_with("--")) {
            // Reached only after all option names have been compared, so options and folders may
            // be mixed. A folder whose name begins with two dashes has to be given as "./--name".
            settings.importFolders.push_back(arg);
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    // Checked after the loop because folders may come anywhere behind "import". Asking for help
    // lifts the requirement, so "import --help" succeeds.
    if (settings.import && settings.importFolders.empty() && !settings.help) {
        error = "import needs at least one folder";
        return false;
    }
    return true;
}

std::string ServiceHelpText() {
    // In a raw string the "\n" of the message option is printed as backslash and n, as the user
    // has to type it. The text must not contain a closing parenthesis directly followed by a
    // double quote, which would end the literal. Defaults and minimums are plain text here; the 2
    // for --pool, for example, repeats the number passed in the parser.
    return R"(Usage: MelvaneService [OPTIONS]
       MelvaneService import [--db FILE] [--data DIR] FOLDER...

The community title database as a web service: serves getState.php,
getAFPCacheInf.php, the cache files and getAFPTag.php under /v2/ and /api/v2/.

Options:
  --listen HOST:PORT   address to listen on (default 127.0.0.1:8080; port 0 picks a
                       free port). The first line on standard output is
                       "listening on HOST:PORT" with the port actually bound.
  --db FILE            SQLite database file (default DIR/titles.sqlite); created
                       when missing.
  --db postgresql://USER@HOST/DB
                       a PostgreSQL database (libpq connection URI) instead, for
                       several service nodes on one database; its tables are made
                       or migrated at start.
  --pool N             connections to the PostgreSQL database (default 8, at
                       least 2).
  --data DIR           folder of the cache files (default MelvaneService-data);
                       created when missing.
  --public-url URL     base of the cache file URLs in the cache list; a file's URL
                       is URL + "cache/" + name (default http://HOST:PORT/v2/).
  --min-client VERSION lowest client version accepted (client_minvers of
                       getState.php; default empty: every version).
  --offline            announce the service as offline; tag requests are refused
                       with 503.
  --message-de TEXT    German message of getState.php ("\n" becomes a line break
                       in the client).
  --message-en TEXT    English message of getState.php.
  --workers N          threads that answer requests (default 16); connections
                       themselves need no thread.
  --votes-per-record N votes ("R", "D") one client address may give one metadata
                       record (default 1; further votes are not counted).
  --votes-per-minute N votes one client address may give per minute (default 20,
                       0: no limit); more are answered 429.
  --trusted-proxy ADDR a reverse proxy in front of the service (repeatable): for
                       its connections the client is the last address of its
                       X-Forwarded-For header.
  -h, --help           this text.

import FOLDER...       fingerprints and tags of the audio files below each FOLDER
                       (recursively) are added to the database, as if clients had
                       sent them; files that match a stored fingerprint add nothing.

The service stops cleanly on SIGTERM or SIGINT.
)";
}

}  // namespace melvane
