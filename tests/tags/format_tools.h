#pragma once
// Running the command-line tools of the interoperability tests (ffmpeg, sox, flac, metaflac,
// oggenc, vorbiscomment, Debian's python3 with mutagen). Paths come from the test's own
// temporary folder; Quote() keeps them one argument each.
#include <cstdio>
#include <string>

namespace melvane::tagtest {

inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a shell command; returns its exit status (0 = success) and appends its standard output.
inline int RunShell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output) output->append(buffer, n);
    return ::pclose(pipe);
}

inline bool HaveTool(const std::string& tool) {
    return RunShell("command -v " + Quote(tool) + " >/dev/null") == 0;
}

}  // namespace melvane::tagtest
