#pragma once
// The console client over many files, an opt-in form beside its one-file form:
//
//   MelvaneClientCMD [--apply [--dry-run]] [--json] [--jobs N] FILE|FOLDER...
//
// Any of these options selects it; without one, the console client keeps its one-file
// behaviour (only the first argument counts). Folders are walked recursively for the audio
// file types; every file is asked for on a connection of its own, `jobs` at a time.
//
// Threads: RunBatch starts `jobs` workers; each takes the next file, asks the server and, with
// --apply, writes the reply into the file (ApplyCommunityTags, one file per worker at a time,
// each file once). The calling thread writes the results in the order of the files, the
// progress line and the summary; the sinks are only called from it. A file that fails is
// reported and the run goes on; nothing ends it early.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/communitytags_apply_unit.h"
#include "platform/exception.h"

namespace melvane::client {

// Upper limit of --jobs: beyond it a run only piles up waiting connections.
inline constexpr unsigned kMaxJobs = 256;

struct TBatchOptions {
    bool apply = false;
    bool dryRun = false;  // implies apply
    bool json = false;
    bool help = false;
    unsigned jobs = 0;  // requests at once; 0 = the number of processors
    std::vector<std::string> paths;
};

class TUsageError : public Exception {
public:
    using Exception::Exception;
};

// The --help text.
extern const char* const kBatchUsage;

// True when one of the arguments is an option of the batch form.
bool IsBatchCommandLine(const std::vector<std::string>& args);
// The arguments after the program name; raises TUsageError for unknown options, a bad --jobs
// value, or no file or folder (unless --help).
TBatchOptions ParseBatchOptions(const std::vector<std::string>& args);

// One file of a run, with the local error that stands in for a reply when it could not even
// be looked at (an unreadable folder).
struct TBatchItem {
    std::string path;
    std::string error;
};

// Files as given, folders walked recursively (symbolic links to folders are not followed)
// for the names of the audio types; all paths absolute, each file once, a folder's files
// sorted by path in byte order.
std::vector<TBatchItem> CollectBatchFiles(const std::vector<std::string>& paths);

enum class TFileOutcome {
    Matched,      // the server answered with metadata (no --apply)
    ServerError,  // the server answered with an error document (or with no document at all)
    LocalError,   // no answer: missing file, no server, connection ended
    Written,      // --apply wrote the metadata
    WouldWrite,   // --dry-run: it would have been written
    NotWritable,  // --apply: the tag library cannot write this file type
    WriteFailed,  // --apply: loading or saving the tags failed
};

// "matched", "server-error", "local-error", "written", "would-write", "not-writable",
// "write-failed".
const char* OutcomeName(TFileOutcome outcome);

struct TFileResult {
    std::string file;
    TFileOutcome outcome = TFileOutcome::LocalError;
    // The server's reply byte for byte, or the local error document.
    std::string reply;
    // The error text: the reply's ERROR, the parser's message, the local error text, or the
    // apply failure with the tag library's detail.
    std::string error;
    // The elements of a result reply in document order.
    std::vector<std::pair<std::string, std::string>> metadata;
    // What --apply did (absent without it, or when there was nothing to apply).
    std::optional<TApplyOutcome> apply;
};

// Asks the server (at MelvanePipePath()) about one file and, with options.apply, writes a
// result reply into it. Never raises.
TFileResult ProcessFile(const std::string& file, const TBatchOptions& options);

// A result as written to standard output: the reply document and a line break, then with
// --apply what was (or would be) written, one indented line each.
std::string FormatDocumentResult(const TFileResult& result);
// A result as one JSON object on one line.
std::string FormatJsonResult(const TFileResult& result);

struct TBatchCounts {
    std::size_t total = 0;
    std::size_t done = 0;
    std::size_t matched = 0;      // answered with metadata
    std::size_t errorReplies = 0;  // answered with an error
    std::size_t unanswered = 0;   // local errors
    std::size_t written = 0;      // written, or would be written with --dry-run
    std::size_t notWritable = 0;
    std::size_t writeFailed = 0;

    void Add(TFileOutcome outcome);
    std::size_t failed() const { return errorReplies + unanswered + writeFailed; }
};

// "12/200 files, 10 matched, 2 failed, 0:05"
std::string FormatProgress(const TBatchCounts& counts, double elapsedSeconds);
// One line (with its line break) for the end of the run.
std::string FormatSummary(const TBatchCounts& counts, double elapsedSeconds,
                          const TBatchOptions& options);
// 0 when every file was answered and every requested write succeeded, 1 otherwise.
int BatchExitCode(const TBatchCounts& counts);

struct TBatchSinks {
    std::function<void(const std::string&)> output;    // the results
    std::function<void(const std::string&)> progress;  // the progress line; empty: none
    std::function<void(const std::string&)> summary;
};

// Runs the whole batch and returns its exit code (BatchExitCode).
int RunBatch(const TBatchOptions& options, const TBatchSinks& sinks);

}  // namespace melvane::client
