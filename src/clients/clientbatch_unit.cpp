/*
 * Runs many requests in parallel and reports them in the order of the files. ParseBatchOptions
 * turns the arguments into options, and RunBatch builds a TBatchRunner, whose constructor expands
 * folders into a fixed list of items. Worker threads take items by index, pass them through
 * ProcessFile and store each TFileResult in its slot under a lock; the calling thread formats the
 * finished slots in order and hands the text to the sinks. A file's failure is kept as an outcome
 * in its result, and TBatchCounts adds the outcomes up for the progress line, the summary and the
 * exit code.
 */
#include "clients/clientbatch_unit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "clients/melvaneclient_share_unit.h"
#include "clients/melvaneclient_unit.h"
#include "platform/file_helpers.h"
#include "tags/filetype_unit.h"

namespace melvane::client {

// The range for --jobs is written out here, while ParseJobs checks against kMaxJobs; both have to
// change together.
const char* const kBatchUsage =
    "Usage:\n"
    "  MelvaneClientCMD FILE\n"
    "      Prints the server's reply document for one file (exit code 0), or a local error\n"
    "      document (exit code 1).\n"
    "  MelvaneClientCMD [--apply [--dry-run]] [--json] [--jobs N] FILE|FOLDER...\n"
    "      Asks for many files: folders are searched recursively for audio files. One result\n"
    "      per file on standard output in the order of the files, a progress line on standard\n"
    "      error when it is a terminal, and a summary on standard error at the end. A file that\n"
    "      fails is reported and the run goes on.\n"
    "  --apply      writes the returned title, artist, album, track, year, genre, BPM and\n"
    "               synchronisation position into each file (empty or 0 keeps the file's\n"
    "               value) and empties an old ID3v1 block\n"
    "  --dry-run    with --apply: shows what would change (old and new value per field) and\n"
    "               writes nothing\n"
    "  --json       one JSON object per line: file, outcome, metadata, error (with --apply\n"
    "               also changes, id3v1Emptied, messages)\n"
    "  --jobs N     requests at once, 1 to 256 (default: the number of processors)\n"
    "  --help       this text\n"
    "  Exit code: 0 when every file was answered (an error reply counts as an answer) and every\n"
    "  write succeeded, 1 otherwise, 2 for a wrong command line.\n";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kJobsOption = "--jobs";
// Any one of these makes IsBatchCommandLine choose batch mode. ParseBatchOptions compares against
// its own strings, so a new option has to be added in both places.
constexpr const char* kBatchOptions[] = {"--apply", "--dry-run", "--json", "--jobs", "--help", "-h"};
// While no file ends, the progress line's clock is redrawn this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

unsigned ParseJobs(const std::string& text) {
    // Checked by hand because std::stoul would also take leading blanks, a sign or trailing text.
    // Three digits at most cannot overflow. "16" gives 16; "", "-1", "8x" and "1000" all become 0
    // and are refused by the range test.
    const bool digits = !text.empty() && text.size() <= 3 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned jobs = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (jobs < 1 || jobs > kMaxJobs) {
        throw TUsageError(std::string(kJobsOption) + " needs a number from 1 to " + std::to_string(kMaxJobs));
    }
    return jobs;
}

// The absolute path without "." components, so that "." names the folder itself. ".." stays:
// removing it would be wrong behind a symbolic link.
std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    fs::path clean;
    for (const fs::path& part : absolute) {
        // A trailing slash yields an empty last component, which is dropped as well: "/music/./a/"
        // becomes "/music/a".
        if (part != "." && !part.empty()) clean /= part;
    }
    return clean.string();
}

// Only the last component is judged, so a folder's name has no influence.
bool IsAudioFileName(const fs::path& path) { return IsFileType(path.filename().string(), FileTypeAudio); }

// Regular files, and links that lead nowhere (reported as missing rather than passed over in
// silence). Pipes and devices are left out: reading one could wait forever.
bool IsFileToAsk(const fs::directory_entry& entry) {
    std::error_code error;
    // status follows links, so a link to a regular file passes the first test. The second admits a
    // link whose target does not exist; a link to a pipe has an existing target and is left out.
    const fs::file_status target = entry.status(error);
    if (fs::is_regular_file(target)) return true;
    return entry.is_symlink(error) && !fs::exists(target);
}

// The audio files below a folder, sorted, and the folders below it that could not be read. A
// folder that cannot be read ends nothing but its own part of the walk; links to folders are
// not followed.
void WalkFolder(const std::string& top, std::vector<std::string>& files, std::vector<std::string>& unreadable) {
    // Folders still to be read. The stack replaces recursion, and because it and the file system
    // give no useful order, both lists are sorted at the end.
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code code;
        fs::directory_iterator entries(folder, code);
        // A folder that cannot be opened sets code before the first pass, a failed increment sets
        // it later; either way the loop ends. Files found up to then stay in the list and the
        // folder is noted once.
        for (; !code && entries != fs::directory_iterator(); entries.increment(code)) {
            std::error_code typeError;
            // is_directory follows links, so the second test is what keeps linked folders out and
            // prevents endless walks through a link to a parent folder. An entry whose type cannot
            // be read counts as no folder.
            if (entries->is_directory(typeError) && !entries->is_symlink(typeError)) {
                pending.push_back(entries->path());
            } else if (IsAudioFileName(entries->path()) && IsFileToAsk(*entries)) {
                files.push_back(entries->path().string());
            }
        }
        if (code) unreadable.push_back(folder.string());
    }
    std::sort(files.begin(), files.end());
    std::sort(unreadable.begin(), unreadable.end());
}

std::string UnreadableFolderText(const std::string& folder) {
    return std::string(kClientErrorPrefix) + "Ordner " + folder + " konnte nicht gelesen werden";
}

// The same file reached twice (named twice, or also through a folder) is processed once.
class TFileSet {
public:
    bool Insert(const std::string& path) {
        // canonical resolves links and "..", so different spellings of one file share a key: after
        // "/music/a.mp3", a link pointing to it returns false. It fails for a file that does not
        // exist, and then the path itself is the key.
        std::error_code error;
        const fs::path canonical = fs::canonical(path, error);
        return seen_.insert(error ? path : canonical.string()).second;
    }

private:
    std::set<std::string> seen_;
};

std::string LocalErrorDocument(const std::string& text) {
    return SaveClientApiDocument(*CreateErrorResponse(text));
}

// Also stores an error document as the reply, so FormatDocumentResult prints a document for files
// the server never answered.
TFileResult LocalError(TFileResult result, const std::string& text) {
    result.outcome = TFileOutcome::LocalError;
    result.error = text;
    result.reply = LocalErrorDocument(text);
    return result;
}

TFileResult UnreadableItem(const TBatchItem& item) {
    TFileResult result;
    result.file = item.path;
    return LocalError(std::move(result), item.error);
}

// The reply; nothing when the connection ended before one came.
std::optional<std::string> AskServer(const std::string& file) {
    // Each call has a client of its own, so workers share no connection. Exceptions pass through
    // to ProcessFile, which turns them into a local error.
    TMelvaneClient client;
    client.DoRequest(file);
    client.WaitFinishedOrTerminated();
    if (!client.Finished()) return std::nullopt;
    return client.ReceivedStream();
}

std::string ApplyFailureText(const TApplyOutcome& apply) {
    std::string text;
    // Messages "A" and "B" with the detail "C" give "A; B: C".
    for (const std::string& message : apply.messages) text += (text.empty() ? "" : "; ") + message;
    if (!apply.detail.empty()) text += ": " + apply.detail;
    return text;
}

// Replaces the outcome Matched that ProcessFile has set. When ApplyCommunityTags throws,
// result.apply stays empty and the formatters leave out their part about changes.
void Apply(TFileResult& result, const TClientApiResponse& response, const TBatchOptions& options) {
    try {
        result.apply = ApplyCommunityTags(result.file, response, options.dryRun);
    } catch (const std::exception& error) {
        result.outcome = TFileOutcome::WriteFailed;
        result.error = std::string(kSaveMetadataFailedText) + ": " + error.what();
        return;
    }
    switch (result.apply->result) {
        case TApplyResult::Written:
            result.outcome = TFileOutcome::Written;
            break;
        case TApplyResult::DryRun:
            result.outcome = TFileOutcome::WouldWrite;
            break;
        case TApplyResult::NotWritable:
            result.outcome = TFileOutcome::NotWritable;
            break;
        case TApplyResult::LoadFailed:
        case TApplyResult::SaveFailed:
            result.outcome = TFileOutcome::WriteFailed;
            // The messages go into error here, which is why FormatDocumentResult does not list
            // them again for WriteFailed.
            result.error = ApplyFailureText(*result.apply);
            break;
    }
}

std::string Quoted(const std::string& text) {
    // JSON quoting keeps a value with line breaks or quotes on one line. Bytes that are not valid
    // UTF-8 are replaced; by default dump would throw on them.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Elapsed(double seconds) {
    // Fractions are cut off and minutes are not turned into hours: 125.9 gives "2:05", 3725 gives
    // "62:05".
    const long total = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

// An option counts at any position. An unknown one such as "--foo" is not recognised here and does
// not start a batch run by itself.
bool IsBatchCommandLine(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.rfind(std::string(kJobsOption) + "=", 0) == 0) return true;
        for (const char* option : kBatchOptions) {
            if (arg == option) return true;
        }
    }
    return false;
}

TBatchOptions ParseBatchOptions(const std::vector<std::string>& args) {
    TBatchOptions options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are taken as paths, as is everything after "--", which
        // allows file names that begin with a dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            options.paths.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--apply") {
            options.apply = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == kJobsOption) {
            if (i + 1 == args.size()) throw TUsageError(std::string(kJobsOption) + " needs a number");
            // Takes the next argument whatever it looks like: "--jobs --json" fails in ParseJobs
            // instead of setting json. If the option is repeated, the last number wins.
            options.jobs = ParseJobs(args[++i]);
        } else if (arg.rfind(std::string(kJobsOption) + "=", 0) == 0) {
            options.jobs = ParseJobs(arg.substr(std::string(kJobsOption).size() + 1));
        } else {
            throw TUsageError("unknown option " + arg);
        }
    }
    // --dry-run alone is enough; ProcessFile calls Apply only when apply is set.
    if (options.dryRun) options.apply = true;
    if (!options.help && options.paths.empty()) throw TUsageError("no file or folder given");
    return options;
}

std::vector<TBatchItem> CollectBatchFiles(const std::vector<std::string>& paths) {
    std::vector<TBatchItem> items;
    TFileSet seen;
    for (const std::string& given : paths) {
        const std::string path = AbsolutePath(given);
        std::error_code error;
        // A missing path is no folder either and becomes an item, so ProcessFile reports it. Files
        // named directly are not tested for an audio name; only the folder walk does that.
        if (!fs::is_directory(path, error)) {
            if (seen.Insert(path)) items.push_back({path, ""});
            continue;
        }
        std::vector<std::string> files, unreadable;
        WalkFolder(path, files, unreadable);
        for (std::string& file : files) {
            if (seen.Insert(file)) items.push_back({std::move(file), ""});
        }
        // These items carry their error text with them, and Work turns them into local errors
        // without asking the server. They follow the files of their folder.
        for (const std::string& folder : unreadable) items.push_back({folder, UnreadableFolderText(folder)});
    }
    return items;
}

// These strings are the "outcome" values of the JSON output, so changing one changes what its
// readers have to look for.
const char* OutcomeName(TFileOutcome outcome) {
    switch (outcome) {
        case TFileOutcome::Matched: return "matched";
        case TFileOutcome::ServerError: return "server-error";
        case TFileOutcome::LocalError: return "local-error";
        case TFileOutcome::Written: return "written";
        case TFileOutcome::WouldWrite: return "would-write";
        case TFileOutcome::NotWritable: return "not-writable";
        case TFileOutcome::WriteFailed: return "write-failed";
    }
    return "local-error";
}

// Goes through the stages in order and returns at the first that fails, with outcome and error
// set. Exceptions from the request, the parsing and the write are each caught, because one that
// left a worker thread would end the whole program.
TFileResult ProcessFile(const std::string& file, const TBatchOptions& options) {
    TFileResult result;
    result.file = file;
    if (file.empty()) return LocalError(std::move(result), FileParameterMissingText());
    if (!FileExists(file)) return LocalError(std::move(result), FileMissingText(file));
    try {
        std::optional<std::string> reply = AskServer(file);
        if (!reply) return LocalError(std::move(result), ConnectionInterruptedText());
        result.reply = std::move(*reply);
    } catch (const std::exception& error) {
        return LocalError(std::move(result), ExceptionText(error));
    }
    TClientApiResponse response;
    try {
        response = ReadClientApiResponse(result.reply);
    } catch (const std::exception& error) {
        // A reply that cannot be parsed is treated like an error reply; the received text stays in
        // result.reply and is still printed.
        result.outcome = TFileOutcome::ServerError;
        result.error = error.what();
        return result;
    }
    if (response.isError) {
        result.outcome = TFileOutcome::ServerError;
        result.error = response.errorText;
        return result;
    }
    result.outcome = TFileOutcome::Matched;
    result.metadata = response.elements;
    if (options.apply) Apply(result, response, options);
    return result;
}

std::string FormatDocumentResult(const TFileResult& result) {
    std::string text = result.reply + "\n";
    switch (result.outcome) {
        case TFileOutcome::Written: text += "  written\n"; break;
        case TFileOutcome::WouldWrite: text += "  would write\n"; break;
        case TFileOutcome::NotWritable: text += "  not written: the file type cannot be written\n"; break;
        case TFileOutcome::WriteFailed: text += "  not written: " + result.error + "\n"; break;
        default: break;
    }
    if (!result.apply) return text;
    // Changes are listed only when they were made or would be made; after a failed write the list
    // would claim too much.
    const bool changed = result.outcome == TFileOutcome::Written || result.outcome == TFileOutcome::WouldWrite;
    if (changed) {
        for (const TTagChange& change : result.apply->changes) {
            text += "    " + change.field + ": " + Quoted(change.oldValue) + " -> " + Quoted(change.newValue) + "\n";
        }
        if (result.apply->simpleTagCleared) text += "    ID3v1: emptied\n";
    }
    if (result.outcome != TFileOutcome::WriteFailed) {
        for (const std::string& message : result.apply->messages) text += "  " + message + "\n";
    }
    return text;
}

std::string FormatJsonResult(const TFileResult& result) {
    // The ordered variant keeps the keys in the order they are set here; the plain json type would
    // sort them.
    nlohmann::ordered_json line;
    line["file"] = result.file;
    line["outcome"] = OutcomeName(result.outcome);
    nlohmann::ordered_json metadata = nullptr;
    if (!result.metadata.empty()) {
        metadata = nlohmann::ordered_json::object();
        // Should a name occur twice, the last text stays.
        for (const auto& [name, text] : result.metadata) metadata[name] = text;
    }
    line["metadata"] = metadata;
    line["error"] = result.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(result.error);
    if (result.apply) {
        nlohmann::ordered_json changes = nlohmann::ordered_json::array();
        for (const TTagChange& change : result.apply->changes) {
            // The library reads a list of pairs that each begin with a string as an object, so
            // every change becomes one with field, old and new.
            changes.push_back({{"field", change.field}, {"old", change.oldValue}, {"new", change.newValue}});
        }
        line["changes"] = changes;
        line["id3v1Emptied"] = result.apply->simpleTagCleared;
        line["messages"] = result.apply->messages;
    }
    // Without indentation, and with line breaks inside values escaped, each result takes exactly
    // one line. Replacing invalid UTF-8 matters for file names, which may hold any bytes.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Each outcome adds to exactly one of errorReplies, unanswered and matched, so these three sum to
// done. The write counters are a breakdown of matched: one Written and one LocalError give done 2,
// matched 1, written 1, unanswered 1.
void TBatchCounts::Add(TFileOutcome outcome) {
    ++done;
    switch (outcome) {
        case TFileOutcome::ServerError: ++errorReplies; return;
        case TFileOutcome::LocalError: ++unanswered; return;
        case TFileOutcome::Matched: ++matched; return;
        case TFileOutcome::Written:
        case TFileOutcome::WouldWrite: ++matched; ++written; return;
        case TFileOutcome::NotWritable: ++matched; ++notWritable; return;
        case TFileOutcome::WriteFailed: ++matched; ++writeFailed; return;
    }
}

std::string FormatProgress(const TBatchCounts& counts, double elapsedSeconds) {
    // No line break at the end, so the sink can redraw the line in place, for example "12/40
    // files, 10 matched, 2 failed, 1:05".
    return std::to_string(counts.done) + "/" + std::to_string(counts.total) + " files, " +
           std::to_string(counts.matched) + " matched, " + std::to_string(counts.failed()) + " failed, " +
           Elapsed(elapsedSeconds);
}

std::string FormatSummary(const TBatchCounts& counts, double elapsedSeconds, const TBatchOptions& options) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsedSeconds);
    std::string text = std::to_string(counts.total) + " files in " + seconds + " s: " +
                       std::to_string(counts.matched) + " matched, " + std::to_string(counts.errorReplies) +
                       " error replies, " + std::to_string(counts.unanswered) + " not answered";
    if (options.apply) {
        text += "; " + std::to_string(counts.written) + (options.dryRun ? " would be written, " : " written, ") +
                std::to_string(counts.notWritable) + " not writable, " + std::to_string(counts.writeFailed) +
                " write failures";
    }
    return text + "\n";
}

// Error replies and files of a type that cannot be written leave the code at 0. An unreadable
// folder counts as unanswered and gives 1.
int BatchExitCode(const TBatchCounts& counts) { return counts.unanswered + counts.writeFailed == 0 ? 0 : 1; }

namespace {

// The workers and the ordered output of one run.
class TBatchRunner {
public:
    // options and sinks are kept by reference and must outlive the runner. results_ has one empty
    // slot per item and keeps its size, so an index means the same file in both lists.
    TBatchRunner(const TBatchOptions& options, const TBatchSinks& sinks)
        : options_(options), sinks_(sinks), items_(CollectBatchFiles(options.paths)), results_(items_.size()) {
        counts_.total = items_.size();
    }

    int Run() {
        start_ = Clock::now();
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < WorkerCount(); ++i) workers.emplace_back([this] { Work(); });
        // Runs in the calling thread, so the sinks are called from one thread only. It returns
        // after the last result is written; once the workers are joined, counts_ can be read
        // without the lock.
        WriteInOrder();
        for (std::thread& worker : workers) worker.join();
        if (sinks_.progress) sinks_.progress("");
        sinks_.summary(FormatSummary(counts_, Seconds(), options_));
        return BatchExitCode(counts_);
    }

private:
    unsigned WorkerCount() const {
        // hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1.
        // More workers than items would be idle: 8 jobs for 3 files start 3 threads, and an empty
        // list starts none.
        unsigned jobs = options_.jobs > 0 ? options_.jobs : std::max(1u, std::thread::hardware_concurrency());
        return static_cast<unsigned>(std::min<std::size_t>(jobs, items_.size()));
    }

    void Work() {
        // The atomic increment gives each index to one worker only. The request runs outside the
        // lock, which is held just to store the result.
        for (std::size_t i = next_++; i < items_.size(); i = next_++) {
            TFileResult result = items_[i].error.empty() ? ProcessFile(items_[i].path, options_)
                                                         : UnreadableItem(items_[i]);
            std::lock_guard<std::mutex> lock(lock_);
            counts_.Add(result.outcome);
            results_[i] = std::move(result);
            changed_.notify_all();
        }
    }

    // Writes each result as soon as it and all before it are there.
    void WriteInOrder() {
        std::size_t written = 0;
        auto lastProgress = Clock::time_point();
        std::unique_lock<std::mutex> lock(lock_);
        while (written < results_.size()) {
            // Waits for the next slot in order, not for just any result. If slots 1 and 2 fill
            // first, nothing is written until slot 0 arrives; then all three go out together. The
            // timeout wakes the loop so that the clock in the progress line moves on.
            changed_.wait_for(lock, kProgressInterval, [&] { return results_[written].has_value(); });
            std::vector<TFileResult> ready;
            for (; written < results_.size() && results_[written]; ++written) {
                ready.push_back(std::move(*results_[written]));
                // Frees the reply text, so memory does not grow with the files already written.
                results_[written].reset();
            }
            const TBatchCounts counts = counts_;
            // ready and counts are copies of this thread's own, so a slow output does not hold up
            // the workers.
            lock.unlock();
            // On a terminal that shows both, the results must not run into the progress line.
            if (sinks_.progress && !ready.empty()) sinks_.progress("");
            for (const TFileResult& result : ready) {
                sinks_.output(options_.json ? FormatJsonResult(result) : FormatDocumentResult(result));
            }
            // Redrawn after every output, since the line was cleared for it, and otherwise once
            // per interval.
            if (sinks_.progress && (!ready.empty() || Clock::now() - lastProgress >= kProgressInterval)) {
                sinks_.progress(FormatProgress(counts, Seconds()));
                lastProgress = Clock::now();
            }
            lock.lock();
        }
    }

    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    const TBatchOptions& options_;
    const TBatchSinks& sinks_;
    // Declared before results_, which takes its size from it: members are initialised in the order
    // of declaration. Being const, it is read by the workers without the lock.
    const std::vector<TBatchItem> items_;
    std::atomic<std::size_t> next_{0};
    std::mutex lock_;  // guards results_ and counts_
    std::condition_variable changed_;
    std::vector<std::optional<TFileResult>> results_;
    TBatchCounts counts_;
    Clock::time_point start_;
};

}  // namespace

int RunBatch(const TBatchOptions& options, const TBatchSinks& sinks) {
    return TBatchRunner(options, sinks).Run();
}

}  // namespace melvane::client
