#pragma once
// Running MelvaneTag and the outside tools from the tests: a command line of quoted arguments,
// its exit code, standard output and standard error.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace melvanetagtest {

using Bytes = std::vector<std::uint8_t>;

struct Result {
    int exitCode = -1;
    std::string out, err;
};

inline std::string quote(const std::string& arg)
{
    std::string quoted = "'";
    for (char c : arg)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a command (arguments quoted for the shell) with an optional shell prefix such as a ulimit.
inline Result run(const std::vector<std::string>& args, const std::string& prefix = "")
{
    static int counter = 0;
    const std::string errFile = std::filesystem::temp_directory_path() /
                                ("melvanetag-err-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::string command = prefix;
    for (const std::string& arg : args)
        command += quote(arg) + " ";
    command += "2>" + quote(errFile);
    Result result;
    FILE* pipe = popen(("bash -c " + quote(command)).c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> chunk {};
    std::size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.out.append(chunk.data(), n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errFile);
    result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    std::filesystem::remove(errFile);
    return result;
}

inline bool haveTool(const std::string& name)
{
    return run({"bash", "-c", "command -v " + name}).exitCode == 0;
}

inline Bytes readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kTool = MELVANETAG_PATH;
const std::string kPython = "/usr/bin/python3";

}  // namespace melvanetagtest
