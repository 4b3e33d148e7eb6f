// The console client over many files: its command line, the files it finds, and whole runs as
// a process against a stub server.
#include "clients/clientbatch_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_process.h"
#include "platform/unprivileged.h"
#include "clients/melvaneclient_share_unit.h"
#include "stub_server.h"
#include "tags/tag_advanced_unit.h"

namespace melvane::client {
namespace {

namespace fs = std::filesystem;
using test::ErrorOutput;
using test::ProcessResult;
using test::RunClient;
using test::StubAction;
using test::StubServer;
using test::TempFolder;

// Starts both the stub server's results and the local error document, so expected replies can be
// compared byte for byte.
const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Plain file names, even several, do not select batch mode, and neither does an unknown option
// alone. A batch option does so wherever it stands, before or after the files.
TEST(BatchCommandLine, OnlyItsOptionsSelectIt) {
    struct Case {
        std::vector<std::string> args;
        bool batch;
    };
    const Case cases[] = {
        {{}, false},
        {{"a.mp3"}, false},
        {{"a.mp3", "b.mp3"}, false},
        {{"--unknown"}, false},
        {{"a.mp3", "--apply"}, true},
        {{"--json", "a"}, true},
        {{"--jobs=2", "a"}, true},
        {{"--dry-run", "a"}, true},
        {{"-h"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsBatchCommandLine(c.args), c.batch) << ::testing::PrintToString(c.args);
}

TEST(BatchCommandLine, Options) {
    // Options and paths may be mixed. After "--" everything is a path, so the second --json and -x
    // end up in paths although they look like options.
    TBatchOptions o = ParseBatchOptions({"--apply", "a", "--jobs", "3", "--json", "b", "--", "--json", "-x"});
    EXPECT_TRUE(o.apply);
    EXPECT_FALSE(o.dryRun);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.jobs, 3u);
    EXPECT_EQ(o.paths, (std::vector<std::string>{"a", "b", "--json", "-x"}));

    // 256 is the largest job count accepted. A single "-" counts as a path, not as an option.
    o = ParseBatchOptions({"--dry-run", "--jobs=256", "-"});
    EXPECT_TRUE(o.apply);  // a dry run is a dry run of --apply
    EXPECT_TRUE(o.dryRun);
    EXPECT_EQ(o.jobs, 256u);
    EXPECT_EQ(o.paths, std::vector<std::string>{"-"});

    EXPECT_TRUE(ParseBatchOptions({"--help"}).help);
    // 0 stands for "no number given"; it cannot come from the command line, where --jobs 0 is
    // refused.
    EXPECT_EQ(ParseBatchOptions({"--json", "a"}).jobs, 0u);  // the processor count, later
}

// The job numbers 0 and 257 lie just outside the range. "-2" is taken as the value of --jobs and
// not as an option, and "2x" shows that the whole text must be a number. An empty value after "="
// gets the range message, while --jobs as the last argument gets the shorter one because no value
// follows.
TEST(BatchCommandLine, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {{"--json"}, "no file or folder given"},
        {{"--apply", "--"}, "no file or folder given"},
        {{"--jobs", "0", "a"}, "--jobs needs a number from 1 to 256"},
        {{"--jobs", "257", "a"}, "--jobs needs a number from 1 to 256"},
        {{"--jobs", "-2", "a"}, "--jobs needs a number from 1 to 256"},
        {{"--jobs", "2x", "a"}, "--jobs needs a number from 1 to 256"},
        {{"--jobs=", "a"}, "--jobs needs a number from 1 to 256"},
        {{"a", "--jobs"}, "--jobs needs a number"},
        {{"--json", "--aply", "a"}, "unknown option --aply"},
        {{"--json", "-j", "a"}, "unknown option -j"},
    };
    for (const Case& c : cases) {
        try {
            // Returning normally is the failure here. An exception of another type is not caught
            // below, and the test framework reports it as a failure.
            ParseBatchOptions(c.args);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.args);
        } catch (const TUsageError& error) {
            EXPECT_EQ(error.what(), c.text) << ::testing::PrintToString(c.args);
        }
    }
}

// The parent folders are made first, as opening the stream would not create them. The content is
// no audio, so the tests that collect these files show that names decide and not content.
void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

// Paths named on the command line keep their order, while the files of one folder are sorted by
// the bytes of their paths. So "Z/x.ogg" comes before "a-z/w.wav" (capitals sort first), and that
// before "a.FLAC" because '-' is less than '.'.
TEST(BatchFiles, FoldersAreSearchedForAudioFilesSortedAndEachFileOnce) {
    TempFolder folder;
    const std::string root = folder.file("Musik");
    for (const char* name : {"b.mp3", "a.FLAC", "cover.jpg", "notes.txt", "noext", "Z/x.ogg", "Z/y.Mp3",
                             "a-z/w.wav", "other/v.mp3"}) {
        Touch(root + "/" + name);
    }
    // If it were followed, v.mp3 would turn up a second time as link/v.mp3.
    fs::create_directory_symlink(root + "/other", root + "/link");  // not followed
    fs::create_symlink(folder.file("nowhere.mp3"), root + "/gone.mp3");  // reported as missing
    // Its name has an audio extension, so only the kind of file can keep it out. Opening a pipe
    // that has no writer would block.
    ASSERT_EQ(::mkfifo((root + "/pipe.mp3").c_str(), 0600), 0);      // never read
    fs::create_directories(root + "/empty");
    const std::string missing = folder.file("fehlt.mp3");
    // The "/./" must vanish from the resulting paths, or y.Mp3 would not be recognised as already
    // named. The missing file is given twice and expected once.
    const std::vector<TBatchItem> items =
        CollectBatchFiles({root + "/Z/y.Mp3", root + "/./", folder.file("Musik/cover.jpg"), missing, missing});
    std::vector<std::string> paths;
    for (const TBatchItem& item : items) {
        // Even the missing file and the dangling link carry no error at this stage; they are
        // ordinary items until the run tries them.
        EXPECT_EQ(item.error, "") << item.path;
        paths.push_back(item.path);
    }
    const std::vector<std::string> expected = {
        root + "/Z/y.Mp3",        // named first, and not again from the folder
        root + "/Z/x.ogg",        root + "/a-z/w.wav", root + "/a.FLAC", root + "/b.mp3",
        root + "/gone.mp3",       root + "/other/v.mp3",
        root + "/cover.jpg",  // a named file counts whatever its type
        missing,              // reported by the run
    };
    EXPECT_EQ(paths, expected);
}

// Permission bits do not stop root from reading a folder, so the walk has to run as an ordinary
// user for mode 0 on B to have an effect.
TEST(BatchFiles, AnUnreadableFolderIsReportedAndTheWalkGoesOn) {
    TempFolder folder;
    const std::string root = folder.file("Musik");
    for (const char* name : {"A/a.mp3", "B/geheim.mp3", "C/c.mp3"}) Touch(root + "/" + name);
    ::chmod(folder.path().c_str(), 0755);
    // The walking user may not own these folders, so the way down to A and C is opened to others
    // explicitly.
    for (const char* name : {"Musik", "Musik/A", "Musik/C"}) ::chmod(folder.file(name).c_str(), 0755);
    ::chmod((root + "/B").c_str(), 0);
    // The items are flattened to one "path|error" line each, so that the result is a single
    // string.
    const std::optional<std::string> walked = test::RunAsOrdinaryUser([&] {
        std::string lines;
        for (const TBatchItem& item : CollectBatchFiles({root})) lines += item.path + "|" + item.error + "\n";
        return lines;
    });
    ::chmod((root + "/B").c_str(), 0700);
    // B itself is reported in place of its file geheim.mp3, and it comes after the files found,
    // although B sorts before C.
    EXPECT_EQ(walked, root + "/A/a.mp3|\n" + root + "/C/c.mp3|\n" + root + "/B|CLIENTERR: Ordner " + root +
                          "/B konnte nicht gelesen werden\n");
}

TEST(BatchFiles, RelativeNamesBecomeAbsolute) {
    TempFolder folder;
    Touch(folder.file("a.mp3"));
    const std::string before = fs::current_path().string();
    // The current folder belongs to the whole process. It is put back before the first assertion,
    // because a failing ASSERT leaves the test at once and later tests would start in the
    // temporary folder.
    fs::current_path(folder.path());
    const std::vector<TBatchItem> items = CollectBatchFiles({".", "a.mp3", "neu.mp3"});
    fs::current_path(before);
    // Three names give two items: "." already finds a.mp3, and the relative a.mp3 becomes the same
    // absolute path. neu.mp3 does not exist but is made absolute all the same.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, folder.file("a.mp3"));
    EXPECT_EQ(items[1].path, folder.file("neu.mp3"));
}

TEST(BatchOutput, DocumentAndJsonForms) {
    TFileResult written;
    written.file = "/m/a.mp3";
    written.outcome = TFileOutcome::Written;
    written.reply = "<clientapi><TITLE>Neu</TITLE></clientapi>";
    // The quotation marks in the title check the escaping, both in the text form's list of changes
    // and in JSON.
    written.metadata = {{"FILENAME", "/m/a.mp3"}, {"TITLE", "Neu \"1\""}};
    written.apply = TApplyOutcome{TApplyResult::Written, {{"TITLE", "Alt", "Neu \"1\""}}, {kSimpleTagNotRemovedText}, "", false};
    // The text form prints the server's reply unchanged, then indented lines for the outcome, the
    // changes and the messages.
    EXPECT_EQ(FormatDocumentResult(written),
              "<clientapi><TITLE>Neu</TITLE></clientapi>\n"
              "  written\n"
              "    TITLE: \"Alt\" -> \"Neu \\\"1\\\"\"\n"
              "  Der abwärtskompatible Tag konnte nicht entfernt werden.\n");
    EXPECT_EQ(FormatJsonResult(written),
              R"({"file":"/m/a.mp3","outcome":"written","metadata":{"FILENAME":"/m/a.mp3","TITLE":"Neu \"1\""},)"
              R"("error":null,"changes":[{"field":"TITLE","old":"Alt","new":"Neu \"1\""}],"id3v1Emptied":false,)"
              R"("messages":["Der abwärtskompatible Tag konnte nicht entfernt werden."]})"
              "\n");

    // The copy keeps the reply and metadata; only the outcome and the apply part differ. The last
    // value, true, brings the ID3v1 line, which is absent above where it is false.
    TFileResult dry = written;
    dry.outcome = TFileOutcome::WouldWrite;
    dry.apply = TApplyOutcome{TApplyResult::DryRun, {{"YEAR", "", "2001"}}, {}, "", true};
    EXPECT_EQ(FormatDocumentResult(dry),
              "<clientapi><TITLE>Neu</TITLE></clientapi>\n  would write\n    YEAR: \"\" -> \"2001\"\n    ID3v1: emptied\n");

    TFileResult failed;
    failed.file = "/m/b.mp3";
    failed.outcome = TFileOutcome::LocalError;
    failed.error = "CLIENTERR: Datei /m/b.mp3 existiert nicht";
    failed.reply = kDeclaration + "<clientapi><ERROR>" + failed.error + "</ERROR></clientapi>";
    // The reply already contains the error text, so the text form adds nothing to it.
    EXPECT_EQ(FormatDocumentResult(failed), failed.reply + "\n");
    // With no apply part, the keys "changes", "id3v1Emptied" and "messages" are left out
    // altogether, while metadata is present as null.
    EXPECT_EQ(FormatJsonResult(failed),
              R"({"file":"/m/b.mp3","outcome":"local-error","metadata":null,"error":"CLIENTERR: Datei /m/b.mp3 existiert nicht"})"
              "\n");
}

TEST(BatchOutput, CountsProgressSummaryAndExitCode) {
    TBatchCounts counts;
    // Only five of the seven files are added below, which makes the progress text show a run still
    // under way.
    counts.total = 7;
    for (TFileOutcome outcome : {TFileOutcome::Matched, TFileOutcome::ServerError, TFileOutcome::Written,
                                 TFileOutcome::NotWritable, TFileOutcome::WouldWrite}) {
        counts.Add(outcome);
    }
    // Written, not writable and would-write files count as matched too, since each had a result: 1
    // + 3 gives 4. The error reply is the one failure, and 65.4 seconds become 1:05.
    EXPECT_EQ(FormatProgress(counts, 65.4), "5/7 files, 4 matched, 1 failed, 1:05");
    EXPECT_EQ(BatchExitCode(counts), 0);  // an error reply is an answer
    TBatchOptions apply;
    apply.apply = true;
    // The "2 written" adds the Written and the WouldWrite outcome together. Without --apply, as in
    // the next check, the part after the semicolon is dropped.
    EXPECT_EQ(FormatSummary(counts, 65.44, apply),
              "7 files in 65.4 s: 4 matched, 1 error replies, 0 not answered; 2 written, 1 not writable, 0 write failures\n");
    EXPECT_EQ(FormatSummary(counts, 1, TBatchOptions{}), "7 files in 1.0 s: 4 matched, 1 error replies, 0 not answered\n");
    // Either outcome alone must change the exit code to 1, so each is added to a fresh copy.
    // failed() then gives 2, because the error reply counts there although it does not affect the
    // exit code.
    for (TFileOutcome failure : {TFileOutcome::LocalError, TFileOutcome::WriteFailed}) {
        TBatchCounts withFailure = counts;
        withFailure.Add(failure);
        EXPECT_EQ(BatchExitCode(withFailure), 1) << OutcomeName(failure);
        EXPECT_EQ(withFailure.failed(), 2u);
    }
}

// Runs against a stub server that answers by the file name's stem: "ok" a result, "err" an error
// reply, "cut" closes the connection.
class BatchRunTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no client is run
    // without its folder or server.
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        ASSERT_TRUE(server.listening());
    }

    // The paths of these tests hold no markup characters.
    static std::string Result(const std::string& file) {
        // Serves as the stub's answer and as the expected output. The empty elements matter for
        // the write tests: only TITLE, ARTIST and TRACK have a value, so a file without tags gets
        // three changes.
        return kDeclaration + "<clientapi><FILENAME>" + file +
               "</FILENAME><TITLE>Neuer Titel</TITLE><ARTIST>Band</ARTIST><ALBUM></ALBUM><TRACK>4</TRACK>"
               "<YEAR></YEAR><GENRE></GENRE><BPM></BPM><SYNPOS></SYNPOS></clientapi>";
    }

    // Finds the file name in the client's request and compares only the start of its stem, so
    // "ok-tiny" or "err-b" work as well. A stem with neither "cut" nor "err" in front gets a
    // result.
    StubAction Answer(const std::string& request, std::string& reply) {
        const std::string file = ReadClientApiResponse(request).Text("FILENAME");
        const std::string stem = fs::path(file).stem().string();
        if (stem.rfind("cut", 0) == 0) return StubAction::Close;
        if (stem.rfind("err", 0) == 0) {
            reply = SaveClientApiDocument(*CreateErrorResponse("Dateityp nicht unterstützt " + file));
        } else {
            reply = Result(file);
        }
        return StubAction::Reply;
    }

    // The generator is seeded with the length of the name, so a name gets the same bytes in each
    // run. Masking with 0x7F keeps each byte below 0x80, so the 0xFF that begins an MPEG frame
    // header cannot occur by chance.
    std::string Media(const std::string& name, std::size_t size = 4096) {
        const std::string path = folder.file(name);
        fs::create_directories(fs::path(path).parent_path());
        std::mt19937 random(static_cast<unsigned>(name.size()));
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random() & 0x7F);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::vector<nlohmann::json> JsonLines(const std::string& output) {
        std::vector<nlohmann::json> lines;
        std::size_t start = 0;
        // Cuts after each line break. JSON escapes line breaks inside strings, so a piece that is
        // not a whole object makes parse throw and the test fail.
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(nlohmann::json::parse(output.substr(start, end - start)));
        }
        // Text after the last line break would be missing from the result, so it is reported here.
        // Empty output passes and gives no lines.
        EXPECT_EQ(start, output.size()) << "output does not end with a line break";
        return lines;
    }

    static std::string ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The order of these members matters: socket is built from folder, and server from socket.
    // They are destroyed in reverse, so the server is gone before its folder.
    TempFolder folder;
    std::string socket = folder.file("Melvane");
    StubServer server{socket, [this](const std::string& request, std::string& reply) { return Answer(request, reply); }};
};

TEST_F(BatchRunTest, OneJsonLinePerFileInOrderAndTheRunGoesOn) {
    const std::string ok = Media("Musik/ok.mp3");
    const std::string err = Media("Musik/sub/err.flac");
    const std::string cut = Media("Musik/cut.wav");
    Media("Musik/liesmich.txt");
    const std::string missing = folder.file("fehlt.mp3");
    // Two jobs may finish in a different order than they began, yet the lines must follow the
    // order of the files: the sorted folder first, then the missing file. The text file is not
    // among them.
    const ProcessResult run = RunClient({"--json", "--jobs", "2", folder.file("Musik"), missing}, socket);
    EXPECT_EQ(run.exitCode, 1);  // two files were not answered
    const auto lines = JsonLines(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[0]["file"], cut);
    EXPECT_EQ(lines[0]["outcome"], "local-error");
    EXPECT_EQ(lines[0]["error"], "CLIENTERR: Die Verbindung wurde unterbrochen");
    EXPECT_EQ(lines[1]["file"], ok);
    EXPECT_EQ(lines[1]["outcome"], "matched");
    EXPECT_EQ(lines[1]["metadata"]["TITLE"], "Neuer Titel");
    EXPECT_EQ(lines[1]["metadata"]["FILENAME"], ok);
    EXPECT_EQ(lines[1]["error"], nullptr);
    EXPECT_EQ(lines[2]["file"], err);
    EXPECT_EQ(lines[2]["outcome"], "server-error");
    EXPECT_EQ(lines[2]["error"], "Dateityp nicht unterstützt " + err);
    EXPECT_EQ(lines[2]["metadata"], nullptr);
    EXPECT_EQ(lines[3]["file"], missing);
    EXPECT_EQ(lines[3]["error"], "CLIENTERR: Datei " + missing + " existiert nicht");
    // Without --apply there is no list of changes, not even an empty one.
    EXPECT_EQ(lines[3].count("changes"), 0u);
    // The running time varies, so it is taken from the output itself: "4 files in " has 11
    // characters, and the number ends before " s:". The rest of the line must match exactly.
    EXPECT_EQ(run.errors, "4 files in " + run.errors.substr(11, run.errors.find(" s:") - 11) +
                              " s: 1 matched, 1 error replies, 2 not answered\n");
    EXPECT_EQ(server.requests().size(), 3u);  // the missing file is refused before asking
}

TEST_F(BatchRunTest, EveryFileAnsweredExitsWithZeroAndPrintsTheReplies) {
    const std::string ok = Media("ok.mp3");
    const std::string err = Media("err.mp3");
    const ProcessResult run = RunClient({"--jobs=1", ok, err}, socket);
    // An error reply still counts as an answer, so it does not raise the exit code.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Result(ok) + "\n" +
                              SaveClientApiDocument(*CreateErrorResponse("Dateityp nicht unterstützt " + err)) + "\n");
    EXPECT_EQ(run.errors.find('\r'), std::string::npos);  // no progress line without a terminal
}

TEST_F(BatchRunTest, DryRunShowsTheChangesThenApplyWritesThem) {
    const std::string mp3 = Media("ok.mp3");
    const std::string ogg = Media("ok.ogg");
    // Kept to show further down that the dry run left the file unchanged, byte for byte.
    const std::string bytes = ReadBytes(mp3);

    const ProcessResult dry = RunClient({"--apply", "--dry-run", mp3, ogg}, socket);
    // A file type that cannot be written is no failure: the Ogg file is matched, reported as not
    // written, and the exit code stays 0.
    EXPECT_EQ(dry.exitCode, 0);
    EXPECT_EQ(dry.output, Result(mp3) + "\n  would write\n    TITLE: \"\" -> \"Neuer Titel\"\n"
                                        "    ARTIST: \"\" -> \"Band\"\n    TRACK: \"\" -> \"4\"\n" +
                              Result(ogg) + "\n  not written: the file type cannot be written\n");
    EXPECT_NE(dry.errors.find("2 matched, 0 error replies, 0 not answered; 1 would be written, 1 not writable, "
                              "0 write failures"),
              std::string::npos)
        << dry.errors;
    EXPECT_EQ(ReadBytes(mp3), bytes);

    const ProcessResult apply = RunClient({"--apply", "--json", mp3}, socket);
    EXPECT_EQ(apply.exitCode, 0);
    const auto lines = JsonLines(apply.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "written");
    // The same three fields that the dry run listed; the empty fields of the reply are not counted
    // as changes.
    EXPECT_EQ(lines[0]["changes"].size(), 3u);
    EXPECT_EQ(lines[0]["id3v1Emptied"], true);
    // The tags are read back from the file, so the test does not rest on the client's own report.
    TAdvancedTag tags;
    ASSERT_TRUE(tags.loadfromfile(mp3, false));
    EXPECT_EQ(tags.Title(), "Neuer Titel");
    EXPECT_EQ(tags.Artist(), "Band");
    EXPECT_EQ(tags.Track(), "4");
}

TEST_F(BatchRunTest, FailedWriteIsReportedAndGivesExitCodeOne) {
    // The stem begins with "ok", so the server does send a result and the run fails only at the
    // writing stage.
    const std::string tiny = Media("ok-tiny.mp3", 300);  // too short to be read as an MP3
    const std::string fine = Media("ok.mp3");
    const ProcessResult run = RunClient({"--apply", "--json", tiny, fine}, socket);
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = JsonLines(run.output);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "write-failed");
    // Only the start of the message is compared, since the reason after it is not fixed here. The
    // second file must still be written after this failure.
    EXPECT_EQ(lines[0]["error"].get<std::string>().rfind("Fehler beim Laden der Metadaten: ", 0), 0u)
        << lines[0]["error"];
    EXPECT_EQ(lines[1]["outcome"], "written");
    EXPECT_NE(run.errors.find("1 written, 0 not writable, 1 write failures"), std::string::npos) << run.errors;
}

TEST_F(BatchRunTest, ProgressLineOnATerminal) {
    const std::string a = Media("ok-a.mp3");
    const std::string b = Media("err-b.mp3");
    // Standard error is a terminal here, which is what makes the client show its progress line.
    const ProcessResult run = RunClient({"--json", a, b}, socket, ErrorOutput::Terminal);
    EXPECT_EQ(run.exitCode, 0);
    // "\r\033[K" goes back to the start of the line and erases it. The time is cut off after
    // "0:0", so any run under ten seconds fits. The error reply is counted as failed although the
    // exit code is 0.
    EXPECT_NE(run.errors.find("\r\033[K2/2 files, 1 matched, 1 failed, 0:0"), std::string::npos) << run.errors;
    // The line is cleared before the summary.
    EXPECT_NE(run.errors.find("\r\033[K2 files in "), std::string::npos) << run.errors;
}

TEST_F(BatchRunTest, HelpAndWrongCommandLines) {
    const ProcessResult help = RunClient({"--help"}, socket);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output, kBatchUsage);
    // One case each for a value out of range, an unknown option and a missing file name.
    for (const auto& args : {std::vector<std::string>{"--jobs", "0", "x.mp3"}, {"--json", "--bogus", "x.mp3"},
                             {"--apply"}}) {
        const ProcessResult wrong = RunClient(args, socket);
        EXPECT_EQ(wrong.exitCode, 2);
        // Help that was asked for goes to standard output with exit code 0. After a wrong command
        // line the usage goes to standard error, so a program reading standard output gets
        // nothing.
        EXPECT_EQ(wrong.output, "");
        EXPECT_EQ(wrong.errors.rfind("MelvaneClientCMD: ", 0), 0u) << wrong.errors;
        EXPECT_NE(wrong.errors.find(kBatchUsage), std::string::npos);
    }
    // Covers the help call and the wrong command lines together: each ends before the client
    // contacts the server.
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace melvane::client
