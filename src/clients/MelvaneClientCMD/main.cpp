// MelvaneClientCMD <file>: asks the running server for the metadata of one media file and writes
// the server's reply document to standard output, byte for byte. Every outcome is such a
// document: local failures are written as an error document whose text begins with
// "CLIENTERR: ". Exit code 0 when the server's reply was written (also an error reply), 1 for a
// local error.
//
// With one of the options of clients/clientbatch_unit.h (--apply, --dry-run, --json, --jobs,
// --help) it runs over many files and folders instead; see --help.
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "clients/clientbatch_unit.h"
#include "clients/melvaneclient_share_unit.h"
#include "clients/melvaneclient_unit.h"
#include "platform/file_helpers.h"

namespace {

using namespace melvane::client;

constexpr int kExitReplyWritten = 0;
constexpr int kExitLocalError = 1;
constexpr int kExitUsage = 2;
// Clears the terminal line the progress is drawn on.
constexpr const char* kClearLine = "\r\033[K";

// Unbuffered, unconverted, no line break added. A closed output is not worth a word.
void WriteToStdout(const std::string& bytes) { melvane::WriteAll(STDOUT_FILENO, bytes); }
void WriteToStderr(const std::string& bytes) { melvane::WriteAll(STDERR_FILENO, bytes); }

int WriteLocalError(const std::string& text) {
    WriteToStdout(SaveClientApiDocument(*CreateErrorResponse(text)));
    return kExitLocalError;
}

int RunOneFile(const std::string& fileName) {
    if (fileName.empty()) return WriteLocalError(FileParameterMissingText());
    if (!melvane::FileExists(fileName)) return WriteLocalError(FileMissingText(fileName));

    std::string reply;
    bool replied = false;
    {
        melvane::TMelvaneClient client;
        client.DoRequest(fileName);
        client.WaitFinishedOrTerminated();
        // A reply that arrived counts even when the server closed the connection right after.
        replied = client.Finished();
        if (replied) reply = client.ReceivedStream();
    }
    if (!replied) return WriteLocalError(ConnectionInterruptedText());
    WriteToStdout(reply);
    return kExitReplyWritten;
}

int RunMany(const std::vector<std::string>& args) {
    TBatchOptions options;
    try {
        options = ParseBatchOptions(args);
    } catch (const TUsageError& error) {
        WriteToStderr(std::string("MelvaneClientCMD: ") + error.what() + "\n" + kBatchUsage);
        return kExitUsage;
    }
    if (options.help) {
        WriteToStdout(kBatchUsage);
        return kExitReplyWritten;
    }
    TBatchSinks sinks;
    sinks.output = WriteToStdout;
    if (::isatty(STDERR_FILENO)) {
        sinks.progress = [](const std::string& line) { WriteToStderr(kClearLine + line); };
    }
    sinks.summary = WriteToStderr;
    return RunBatch(options, sinks);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (IsBatchCommandLine(args)) return RunMany(args);
    const std::string fileName = args.empty() ? "" : args.front();
    try {
        return RunOneFile(fileName);
    } catch (const std::exception& error) {
        return WriteLocalError(ExceptionText(error));
    } catch (...) {
        return WriteLocalError(std::string(kClientErrorPrefix) + "Exception Exception ");
    }
}
