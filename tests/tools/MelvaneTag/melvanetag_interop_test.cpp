// MelvaneTag against files tagged by other programs, and files it writes read by other programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "melvanetag_process.h"

namespace {

using namespace melvanetagtest;
using nlohmann::json;


// Works with two folders: sourceDir is made once for the suite and holds the untagged originals,
// while dir is new for each test. Tests change copies in dir, so no test sees the tags written by
// another.
class MelvaneTagTest : public ::testing::Test {
protected:
    static std::filesystem::path sourceDir;

    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/melvanetag-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        sourceDir = mkdtemp(pattern);
        // Without ffmpeg the source folder stays empty. SetUp then skips each test, so nothing
        // tries to copy from it.
        if (!haveTool("ffmpeg"))
            return;
        // Two seconds of a tone, without any tag, and a small cover picture.
        run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
             "-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0",
             (sourceDir / "plain.mp3").string()});
        run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v",
             "1", (sourceDir / "cover.jpg").string()});
        // The FLAC test looks for this width and height of 32 in the picture block, so the size
        // must change there too.
        run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=32x32", "-frames:v",
             "1", (sourceDir / "cover.png").string()});
        if (haveTool("flac"))
            run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=2",
                 "-c:a", "flac", (sourceDir / "plain.flac").string()});
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(sourceDir); }

    void SetUp() override
    {
        if (!haveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        char pattern[] = "/tmp/melvanetag-case-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp has skipped the test. dir is then still an empty path and
        // there is nothing to remove.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // copy_file throws if the target exists, so a test has to use a new name for each copy.
    std::string copyOf(const std::string& source, const std::string& name)
    {
        const auto target = dir / name;
        std::filesystem::copy_file(sourceDir / source, target);
        return target.string();
    }
    // A 440 Hz tone made by ffmpeg in this case's folder; format: ffmpeg's output options.
    std::string tone(const std::string& name, int seconds, const std::vector<std::string>& format)
    {
        const std::string file = (dir / name).string();
        std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=" + std::to_string(seconds)};
        // ffmpeg applies options to the file that follows them, so the output options must stand
        // after the input and before the file name.
        args.insert(args.end(), format.begin(), format.end());
        args.push_back(file);
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return file;
    }
    std::string cover(const std::string& name = "cover.jpg") const { return (sourceDir / name).string(); }

    // Returns the parsed output of the tool's show command for one file, which is a single JSON
    // object. Output that is not JSON makes parse throw, which fails the test. EXPECT is used
    // since ASSERT needs a function that returns void.
    json show(const std::string& file, bool id3v1 = false)
    {
        std::vector<std::string> args{kTool, "show"};
        if (id3v1)
            args.push_back("--id3v1");
        args.push_back(file);
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out);
    }
    // options begins with the file, followed by the settings to write. The tool's error text is
    // shown if the save fails.
    void set(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{kTool, "set"};
        args.insert(args.end(), options.begin(), options.end());
        const Result r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // The decoded audio, as ffmpeg sees it.
    std::string audioMd5(const std::string& file)
    {
        // Only the audio streams are mapped, because ffmpeg presents an embedded cover as a video
        // stream. Without -map 0:a a new cover would change the sum even though the audio stayed
        // the same.
        const Result r = run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-f", "md5", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    // Runs a Python script with mutagen; the file is sys.argv[1].
    json mutagen(const std::string& script, const std::string& file)
    {
        // With -c, Python puts "-c" into sys.argv[0], which is why the script finds the file in
        // sys.argv[1]. The script must print one JSON document.
        const Result r = run({kPython, "-c", script, file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out);
    }
    void requireTool(const std::string& name)
    {
        if (!haveTool(name))
            GTEST_SKIP() << name << " is not installed";
    }

    std::filesystem::path dir;
};

std::filesystem::path MelvaneTagTest::sourceDir;

// A script that reads the ID3 frames that MelvaneTag writes, as mutagen sees them.
const char kMutagenRead[] = R"PY(
import sys, json, hashlib
from mutagen.id3 import ID3
t = ID3(sys.argv[1], translate=False)
out = {"version": "%d.%d" % t.version[:2]}
for fid in ["TIT2", "TPE1", "TALB", "TYER", "TCON", "TRCK", "TOPE", "TCOM", "TCOP", "TENC", "TBPM"]:
    if fid in t: out[fid] = str(t[fid].text[0])
woar = t.getall("WOAR")
if woar: out["WOAR"] = woar[0].url
comm = t.getall("COMM")
if comm: out["COMM"] = {"text": comm[0].text[0], "desc": comm[0].desc, "lang": comm[0].lang}
popm = t.getall("POPM")
if popm: out["POPM"] = {"email": popm[0].email, "rating": popm[0].rating}
pics = t.getall("APIC")
out["APIC"] = [{"type": int(p.type), "mime": p.mime, "md5": hashlib.md5(p.data).hexdigest()} for p in pics]
print(json.dumps(out))
)PY";

// md5sum prints 32 hex digits followed by the file name. The digits alone have the same form as
// hexdigest() in the Python scripts, so the two can be compared directly.
std::string md5Of(const std::string& file)
{
    const Result r = run({"md5sum", file});
    return r.out.substr(0, 32);
}

TEST_F(MelvaneTagTest, ReadsTagsOfId3v2Tool)
{
    requireTool("id3v2");
    const std::string file = copyOf("plain.mp3", "id3v2.mp3");
    ASSERT_EQ(run({"id3v2", "-t", "Titel", "-a", "K\xC3\xBCnstler", "-A", "Album", "-y", "2001", "-T",
                   "3/9", "-g", "17", "-c", "Kommentar", file})
                  .exitCode,
              0);
    const json shown = show(file);
    EXPECT_EQ(shown["TagTyp"], "id3v2");
    EXPECT_EQ(shown["TagVers"], 3);
    EXPECT_EQ(shown["TagPresent"], true);
    EXPECT_EQ(shown["Title"], "Titel");
    EXPECT_EQ(shown["Artist"], "K\xC3\xBCnstler");
    EXPECT_EQ(shown["Album"], "Album");
    EXPECT_EQ(shown["Year"], "2001");
    EXPECT_EQ(shown["Track"], "3/9");
    // The tag was written with the genre number 17; the tool must turn it into the name.
    EXPECT_EQ(shown["Genre"], "Rock");
    EXPECT_EQ(shown["Comment"], "Kommentar");
    // The ID3v1 block that the tool writes as well.
    const json v1 = show(file, true);
    EXPECT_EQ(v1["TagPresent"], true);
    EXPECT_EQ(v1["Title"], "Titel");
    // The ID3v1 output spells this key in lower case, unlike "Genre" of the ID3v2 output above.
    EXPECT_EQ(v1["genre"], "Rock");
    // ID3v1 keeps the track in a single byte and has no room for a total, so "3/9" comes back as
    // "3".
    EXPECT_EQ(v1["Track"], "3");
}

// The comments of an ID3v2 tag and its title, as mutagen and eyeD3 see them.
const char kCommentsSeen[] = R"PY(
import sys, json, io, contextlib
from mutagen.id3 import ID3
t = ID3(sys.argv[1])
out = {"mutagen": [c.text[0] for c in t.getall("COMM")], "title": str(t.get("TIT2", ""))}
import eyed3
with contextlib.redirect_stderr(io.StringIO()):
    tag = eyed3.load(sys.argv[1]).tag
out["eyeD3"] = [c.text for c in tag.comments]
print(json.dumps(out))
)PY";

// lame writes a UTF-16 comment with an empty description that has no byte-order mark.
TEST_F(MelvaneTagTest, CommentsOfLameAreShownAndWrittenBackAsText)
{
    requireTool("lame");
    requireTool("eyeD3");
    const std::string wav = tone("tone.wav", 2, {"-ac", "1"});
    struct Case {
        bool utf16;
        std::string comment;
    };
    // The first comment contains a euro sign, which Latin-1 cannot hold, so it needs the UTF-16
    // option. The second is plain ASCII and goes through lame's default path.
    for (const Case& c : {Case{true, "Kommentar \xC3\xB6\xE2\x82\xAC"}, Case{false, "Kommentar"}}) {
        const std::string file = (dir / (c.utf16 ? "lame16.mp3" : "lame.mp3")).string();
        // --id3v2-only leaves out the ID3v1 block, so the comment can only come from the ID3v2
        // tag.
        std::vector<std::string> args{"lame", "--quiet", "--id3v2-only", "--tt", "Alt", "--tc", c.comment};
        if (c.utf16)
            args.push_back("--id3v2-utf16");
        args.insert(args.end(), {wav, file});
        ASSERT_EQ(run(args).exitCode, 0);
        EXPECT_EQ(show(file)["Comment"], c.comment) << c.utf16;
        set({file, "--title", "Neu"});
        // Only the title was set, but saving writes the tag again. The comment must come through
        // that unchanged, in the tool's own view and in those of the two readers below.
        EXPECT_EQ(show(file)["Comment"], c.comment) << c.utf16;
        const json seen = mutagen(kCommentsSeen, file);
        EXPECT_EQ(seen["title"], "Neu");
        // The whole list is compared, so a second comment frame left beside the rewritten one
        // would fail here as well.
        EXPECT_EQ(seen["mutagen"], json::array({c.comment})) << seen.dump();
        EXPECT_EQ(seen["eyeD3"], json::array({c.comment})) << seen.dump();
    }
}

TEST_F(MelvaneTagTest, ReadsTagsOfEyeD3InBothVersions)
{
    requireTool("eyeD3");
    for (const std::string version : {"2.3", "2.4"}) {
        const std::string file = copyOf("plain.mp3", "eyed3-" + version + ".mp3");
        const Result r = run({"eyeD3", "-Q", "--to-v" + version, "-t", "Titel \xC3\xA4", "-a", "Artist",
                              "-A", "Album", "-n", "3", "-N", "9", "-G", "Rock", "--recording-date", "2001", "-c",
                              "Ein Kommentar", "--bpm", "120", "--url-frame",
                              "WOAR:http://example.org/x", "--add-image",
                              cover() + ":FRONT_COVER:Beschreibung", file});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json shown = show(file);
        // The tag version shown is the number behind the dot: 3 for ID3v2.3 and 4 for ID3v2.4.
        EXPECT_EQ(shown["TagVers"], version == "2.3" ? 3 : 4);
        EXPECT_EQ(shown["Title"], "Titel \xC3\xA4") << version;
        EXPECT_EQ(shown["Artist"], "Artist") << version;
        EXPECT_EQ(shown["Album"], "Album") << version;
        EXPECT_EQ(shown["Track"], "03/09") << version;  // eyeD3 writes two digits
        EXPECT_EQ(shown["Genre"], "Rock") << version;
        EXPECT_EQ(shown["Comment"], "Ein Kommentar") << version;
        EXPECT_EQ(shown["Bpm"], "120") << version;
        EXPECT_EQ(shown["Url"], "http://example.org/x") << version;
        EXPECT_EQ(shown["Year"], "2001") << version;  // TYER in 2.3, TDRC in 2.4
        ASSERT_EQ(shown["Covers"].size(), 1u) << version;
        // Type 3 is the front cover in the ID3 picture types, matching FRONT_COVER given to eyeD3
        // above.
        EXPECT_EQ(shown["Covers"][0]["CoverType"], 3);
        EXPECT_EQ(shown["Covers"][0]["CoverMime"], "image/jpeg");
        // The size shown is that of the picture data alone, so it must equal the length of the
        // JPEG file without frame header, MIME type or description.
        EXPECT_EQ(shown["Covers"][0]["Size"], std::filesystem::file_size(cover())) << version;
    }
}

TEST_F(MelvaneTagTest, ReadsTagsOfMutagen)
{
    const std::string file = copyOf("plain.mp3", "mutagen.mp3");
    // 2.4 with UTF-16 texts, a long comment, a picture with a UTF-16 description, rating.
    const char script[] = R"PY(
import sys
from mutagen.id3 import ID3, TIT2, TPE1, COMM, APIC, WOAR, POPM, TBPM, TCON, TXXX
t = ID3()
t.add(TIT2(encoding=1, text="Titel \u00e4\u20ac"))
t.add(TPE1(encoding=3, text="K\u00fcnstler"))
t.add(TCON(encoding=0, text="(17)"))
t.add(COMM(encoding=1, lang="deu", desc="", text="x" * 300))
t.add(APIC(encoding=1, mime="image/jpeg", type=4, desc="R\u00fcckseite", data=open(sys.argv[2], "rb").read()))
t.add(WOAR(url="http://example.org/w"))
t.add(POPM(email="Windows Media Player 9 Series", rating=196))
t.add(TBPM(encoding=0, text="98"))
t.add(TXXX(encoding=3, desc="own", text="value"))
t.save(sys.argv[1], v2_version=4)
)PY";
    // The cover goes in as sys.argv[2], from which the script reads the picture data.
    ASSERT_EQ(run({kPython, "-c", script, file, cover()}).exitCode, 0);
    const json shown = show(file);
    EXPECT_EQ(shown["TagVers"], 4);
    EXPECT_EQ(shown["Title"], "Titel \xC3\xA4\xE2\x82\xAC");
    EXPECT_EQ(shown["Artist"], "K\xC3\xBCnstler");
    // The script stored "(17)", the ID3 notation for a genre number, and the tool shows the name.
    EXPECT_EQ(shown["Genre"], "Rock");
    EXPECT_EQ(shown["Comment"], std::string(300, 'x'));
    EXPECT_EQ(shown["Url"], "http://example.org/w");
    // The POPM byte 196 stands for four stars. The writing test further down checks the other
    // direction, where --rating 4 gives 196 again.
    EXPECT_EQ(shown["v_rating"], 4);
    EXPECT_EQ(shown["Bpm"], "98");
    ASSERT_EQ(shown["Covers"].size(), 1u);
    // Type 4 is the back cover, as set in the script; a reader that took each picture for a front
    // cover would show 3.
    EXPECT_EQ(shown["Covers"][0]["CoverType"], 4);
    EXPECT_EQ(shown["Covers"][0]["Size"], std::filesystem::file_size(cover()));
    // A TXXX frame has no field of its own in the output. It is looked for in the moretags list,
    // where its position does not matter.
    bool txxx = false;
    for (const auto& item : shown["moretags"])
        txxx = txxx || item["framename"] == "TXXX";
    EXPECT_TRUE(txxx);

    // Saved again, the picture is the same picture.
    set({file, "--title", "Neu"});
    const json back = mutagen(kMutagenRead, file);
    ASSERT_EQ(back["APIC"].size(), 1u);
    // Equal sums show that the picture data passed through reading and writing byte for byte,
    // although only the title was set.
    EXPECT_EQ(back["APIC"][0]["md5"], md5Of(cover()));
    EXPECT_EQ(back["TIT2"], "Neu");
}

TEST_F(MelvaneTagTest, ReadsTagsOfFfmpeg)
{
    for (const std::string version : {"3", "4"}) {
        const std::string file = (dir / ("ffmpeg" + version + ".mp3")).string();
        // -c copy takes the audio over without encoding it again, so the files of the two versions
        // differ in their tags and not in their sound.
        const Result r = run({"ffmpeg", "-v", "error", "-y", "-i", (sourceDir / "plain.mp3").string(),
                              "-c", "copy", "-id3v2_version", version, "-metadata", "title=Titel \xC3\xB6",
                              "-metadata", "artist=Artist", "-metadata", "album=Album", "-metadata",
                              "track=5", "-metadata", "date=1999", "-metadata", "genre=Jazz",
                              "-metadata", "comment=Kommentar", "-metadata", "composer=Komponist",
                              "-metadata", "copyright=(c) X", file});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json shown = show(file);
        EXPECT_EQ(shown["TagVers"], std::stoi(version));
        EXPECT_EQ(shown["Title"], "Titel \xC3\xB6") << version;
        EXPECT_EQ(shown["Artist"], "Artist") << version;
        EXPECT_EQ(shown["Album"], "Album") << version;
        EXPECT_EQ(shown["Track"], "5") << version;
        EXPECT_EQ(shown["Genre"], "Jazz") << version;
        // ffmpeg puts the comment into a user text frame, which is kept.
        EXPECT_EQ(shown["Comment"], "") << version;
        bool txxx = false;
        // The frame name alone is not enough, because ffmpeg can write other TXXX frames too. The
        // text must be in the same frame as the name.
        for (const auto& item : shown["moretags"])
            txxx = txxx || (item["framename"] == "TXXX" &&
                            item["framewertString"].get<std::string>().find("Kommentar") != std::string::npos);
        EXPECT_TRUE(txxx) << shown.dump();
        EXPECT_EQ(shown["Composer"], "Komponist") << version;
        EXPECT_EQ(shown["Copyright"], "(c) X") << version;
        EXPECT_EQ(shown["Year"], "1999") << version;
    }
}

// What the readers see of a 2.3 tag: its version, its frame IDs, and the year each reader shows.
const char kYearsSeen[] = R"PY(
import sys, json, io, contextlib
from mutagen.id3 import ID3
raw = ID3(sys.argv[1], translate=False)
out = {"version": "%d.%d" % raw.version[:2], "frames": sorted(set(k[:4] for k in raw.keys()))}
out["mutagen"] = str(ID3(sys.argv[1]).get("TDRC", ""))
import eyed3
with contextlib.redirect_stderr(io.StringIO()):
    tag = eyed3.load(sys.argv[1]).tag
out["eyeD3"] = str(tag.recording_date.year) if tag.recording_date else ""
print(json.dumps(out))
)PY";

// The nw and nk options drop the section lines and the key, so only the value is printed. The
// first line is returned without its line break, and a tag that is absent gives an empty string.
std::string ffprobeTag(const std::string& file, const std::string& name)
{
    const Result r = run({"ffprobe", "-v", "error", "-show_entries", "format_tags=" + name, "-of",
                          "default=nw=1:nk=1", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.find('\n'));
}

TEST_F(MelvaneTagTest, Id3v24FilesShowTheirYearAndEveryReaderSeesTheYearSet)
{
    requireTool("eyeD3");
    requireTool("ffprobe");
    const char mutagenWriter[] = R"PY(
import sys
from mutagen.id3 import ID3, TIT2, TDRC, TDOR, TIPL, TMCL, TSOP, TPE2, RVA2
t = ID3()
t.add(TIT2(encoding=3, text="Titel"))
t.add(TDRC(encoding=3, text="2001-05-03T12:30"))
t.add(TDOR(encoding=3, text="1987"))
t.add(TIPL(encoding=3, people=[["producer", "P"]]))
t.add(TMCL(encoding=3, people=[["piano", "M"]]))
t.add(TSOP(encoding=3, text="Sortiert"))
t.add(TPE2(encoding=3, text=["Band \u00e4", "Zwei"]))
t.add(RVA2(desc="track", channel=1, gain=-2.0, peak=0.5))
t.save(sys.argv[1], v2_version=4)
)PY";
    struct Writer {
        // The name goes into the file name and into the messages, and also selects the expected
        // date at the end of the test.
        std::string name;
        std::vector<std::string> command;  // the file is appended
    };
    const std::vector<Writer> writers = {
        {"eyeD3", {"eyeD3", "-Q", "--to-v2.4", "-t", "Titel", "--recording-date", "2001-05-03"}},
        {"mutagen", {kPython, "-c", mutagenWriter}},
    };
    // Frame IDs that belong to ID3v2.4 and not to 2.3. The tool saves as 2.3, so none of them may
    // be left in the file, including those the mutagen script adds on purpose, such as TIPL, TSOP
    // and RVA2.
    const std::vector<std::string> only24 = {"ASPI", "EQU2", "RVA2", "SEEK", "SIGN", "TDEN", "TDOR", "TDRC", "TDRL",
                                             "TDTG", "TIPL", "TMCL", "TMOO", "TPRO", "TSOA", "TSOP", "TSOT", "TSST"};
    for (const Writer& writer : writers) {
        // Each writer gets two files, one where the year is replaced and one where only the title
        // changes. The second shows that the old year also survives the step from 2.4 down to 2.3.
        for (const bool changeYear : {true, false}) {
            const std::string file = copyOf("plain.mp3", writer.name + (changeYear ? "-new.mp3" : "-same.mp3"));
            std::vector<std::string> command = writer.command;
            command.push_back(file);
            const Result written = run(command);
            ASSERT_EQ(written.exitCode, 0) << written.err;
            const json before = show(file);
            EXPECT_EQ(before["TagVers"], 4) << writer.name;
            // Both writers stored a full date, and the mutagen one a time as well; Year shows just
            // the first four digits.
            EXPECT_EQ(before["Year"], "2001") << writer.name;

            if (changeYear)
                set({file, "--year", "2020"});
            else
                set({file, "--title", "Neu"});
            const std::string year = changeYear ? "2020" : "2001";
            // The script loads the file twice: untranslated for the frame IDs that are really
            // stored, and translated for the year that mutagen gives a normal caller.
            const json seen = mutagen(kYearsSeen, file);
            EXPECT_EQ(seen["version"], "2.3") << writer.name;
            // The script cuts each key to four characters, so a key such as "RVA2:track" is
            // compared as "RVA2".
            for (const json& id : seen["frames"])
                EXPECT_EQ(std::find(only24.begin(), only24.end(), id.get<std::string>()), only24.end())
                    << writer.name << " " << id;
            // Just the first four characters are compared, since mutagen may return a longer date:
            // "2001-05-03 12:30:00" gives "2001".
            EXPECT_EQ(seen["mutagen"].get<std::string>().substr(0, 4), year) << writer.name;
            EXPECT_EQ(seen["eyeD3"], year) << writer.name;
            EXPECT_EQ(ffprobeTag(file, "date").substr(0, 4), year) << writer.name;
            EXPECT_EQ(show(file)["Year"], year) << writer.name;
            if (!changeYear) {  // the date and time of the recording stay beside their year
                // ID3v2.3 keeps year, day and time in separate frames, and mutagen joins them into
                // one value. It adds zero seconds, so 12:30 becomes 12:30:00. The eyeD3 file was
                // given no time and shows the date alone.
                EXPECT_EQ(seen["mutagen"], writer.name == "mutagen" ? "2001-05-03 12:30:00" : "2001-05-03")
                    << writer.name;
            }
        }
    }
}

// MP4 items as mutagen sees them (pictures as their MD5).
const char kMutagenMp4[] = R"PY(
import sys, json, hashlib
from mutagen.mp4 import MP4
f = MP4(sys.argv[1])
out = {}
for key, values in (f.tags or {}).items():
    if key == "covr":
        out[key] = [hashlib.md5(bytes(v)).hexdigest() for v in values]
    elif key.startswith("----"):
        out[key] = [bytes(v).decode("utf-8") for v in values]
    else:
        out[key] = [list(v) if isinstance(v, tuple) else v for v in values]
print(json.dumps(out))
)PY";

// Three programs write the same title, artist, year, track and genre in their own ways, so one set
// of checks serves them all. The tool then changes most of the values, and mutagen, ffprobe and
// AtomicParsley read the result.
TEST_F(MelvaneTagTest, Mp4FilesOfOtherWritersAreReadAndWrittenAsMp4)
{
    requireTool("ffprobe");
    requireTool("AtomicParsley");
    const std::string plain = tone("plain.m4a", 2, {"-c:a", "aac", "-b:a", "64k"});
    struct Writer {
        std::string name;
        std::vector<std::string> command;  // "IN" and "OUT" stand for the files
    };
    // The file names reach the commands differently: Python sees them as sys.argv[1] and
    // sys.argv[2], while bash -c counts from $0, so there IN is $0 and OUT is $1.
    const std::vector<Writer> writers = {
        {"ffmpeg", {"ffmpeg", "-v", "error", "-y", "-i", "IN", "-c", "copy", "-metadata", "title=Alt \xC3\xA4", "-metadata",
                    "artist=Artist", "-metadata", "date=2001", "-metadata", "track=3/9", "-metadata", "genre=Jazz",
                    "OUT"}},
        {"mutagen", {kPython, "-c",
                     "import sys, shutil\nfrom mutagen.mp4 import MP4\nshutil.copy(sys.argv[1], sys.argv[2])\n"
                     "f = MP4(sys.argv[2])\nf['\\xa9nam'] = ['Alt \\xe4']\nf['\\xa9ART'] = ['Artist']\n"
                     "f['\\xa9day'] = ['2001']\nf['trkn'] = [(3, 9)]\nf['\\xa9gen'] = ['Jazz']\n"
                     "f['aART'] = ['Album Artist']\nf.save()\n",
                     "IN", "OUT"}},
        {"AtomicParsley", {"bash", "-c", "cp \"$0\" \"$1\" && AtomicParsley \"$1\" --title 'Alt \xC3\xA4' --artist Artist "
                                          "--year 2001 --tracknum 3/9 --genre Jazz --overWrite >/dev/null",
                           "IN", "OUT"}},
    };
    for (const Writer& writer : writers) {
        const std::string file = (dir / (writer.name + ".m4a")).string();
        std::vector<std::string> command;
        // Only arguments that are exactly "IN" or "OUT" are replaced, so the same letters inside a
        // script or a title would be left alone.
        for (const std::string& arg : writer.command)
            command.push_back(arg == "IN" ? plain : arg == "OUT" ? file : arg);
        const Result written = run(command);
        ASSERT_EQ(written.exitCode, 0) << writer.name << written.err;
        const json before = show(file);
        EXPECT_EQ(before["TagTyp"], "mp4") << writer.name;
        EXPECT_EQ(before["Title"], "Alt \xC3\xA4") << writer.name;
        EXPECT_EQ(before["Artist"], "Artist") << writer.name;
        EXPECT_EQ(before["Year"], "2001") << writer.name;
        EXPECT_EQ(before["Track"], "3/9") << writer.name;
        EXPECT_EQ(before["Genre"], "Jazz") << writer.name;
        // Taken after the other program has written its file, so the later comparison covers the
        // tool's save alone.
        const std::string audioBefore = audioMd5(file);

        set({file, "--title", "Neu \xC3\xB6", "--year", "2020", "--track", "5/12", "--genre", "Rock", "--rating", "4",
             "--cover", cover() + ":3"});
        const Bytes saved = readFile(file);
        // An MP4 file starts with four bytes of box size and then the box type. Finding "ftyp" at
        // bytes 4 to 7 shows that no ID3 tag was put in front.
        EXPECT_EQ(std::string(saved.begin() + 4, saved.begin() + 8), "ftyp") << writer.name;
        // A tag of another size can move the audio data within the file. If the stored offsets no
        // longer led to it, the decoded audio would differ here.
        EXPECT_EQ(audioMd5(file), audioBefore) << writer.name;
        const json m = mutagen(kMutagenMp4, file);
        EXPECT_EQ(m["\xC2\xA9nam"], json::array({"Neu \xC3\xB6"})) << writer.name << m.dump();
        // The literal is split because a hex escape takes in all hex digits that follow: "\xA9day"
        // would swallow the d and the a. The names starting with n and g need no split.
        EXPECT_EQ(m["\xC2\xA9" "day"], json::array({"2020"})) << writer.name;
        // mutagen holds the track as a tuple of number and total, and the script turns it into a
        // list for JSON. "5/12" is thus a list with the one pair [5, 12].
        EXPECT_EQ(m["trkn"], json::parse("[[5, 12]]")) << writer.name;
        EXPECT_EQ(m["\xC2\xA9gen"], json::array({"Rock"})) << writer.name;
        // Exactly one picture with the sum of the source file is expected, so both its data and
        // the number of covers are checked.
        EXPECT_EQ(m["covr"], json::array({md5Of(cover())})) << writer.name;
        // The rating goes into a free-form item, whose key mutagen builds from "----", the domain
        // and the name. Its value is text, hence "4" and not 4.
        EXPECT_EQ(m["----:com.apple.iTunes:RATING"], json::array({"4"})) << writer.name;
        EXPECT_EQ(m["\xC2\xA9" "ART"], json::array({"Artist"})) << writer.name;
        // Only the mutagen script sets an album artist, and the tool was not asked to change it.
        // The item must still be there after the save.
        if (writer.name == "mutagen") {
            EXPECT_EQ(m["aART"], json::array({"Album Artist"})) << "kept";
        }
        EXPECT_EQ(ffprobeTag(file, "title"), "Neu \xC3\xB6") << writer.name;
        EXPECT_EQ(ffprobeTag(file, "date"), "2020") << writer.name;
        EXPECT_EQ(ffprobeTag(file, "track"), "5/12") << writer.name;
        EXPECT_EQ(ffprobeTag(file, "genre"), "Rock") << writer.name;
        EXPECT_EQ(ffprobeTag(file, "RATING"), "4") << writer.name;
        const Result parsley = run({"AtomicParsley", file, "-t"});
        EXPECT_NE(parsley.out.find("Atom \"\xC2\xA9nam\" contains: Neu \xC3\xB6"), std::string::npos) << parsley.out;
        // AtomicParsley counts the pictures itself, which confirms that the cover can be found by
        // a reader other than mutagen.
        EXPECT_NE(parsley.out.find("Atom \"covr\" contains: 1 piece of artwork"), std::string::npos) << parsley.out;
        const json after = show(file);
        EXPECT_EQ(after["v_rating"], 4);
        ASSERT_EQ(after["Covers"].size(), 1u);
    }
}

// Opus comments as mutagen sees them (pictures as the MD5 of their data).
const char kMutagenOpus[] = R"PY(
import sys, json, hashlib, base64
from mutagen.oggopus import OggOpus
from mutagen.flac import Picture
f = OggOpus(sys.argv[1])
out = {k: v for k, v in f.tags.items() if k != "metadata_block_picture"}
out["pictures"] = [hashlib.md5(Picture(base64.b64decode(p)).data).hexdigest()
                   for p in f.tags.get("metadata_block_picture", [])]
print(json.dumps(out))
)PY";

// Starts from files by opusenc and ffmpeg, changes them with the tool, and has mutagen, ffprobe
// and opusinfo read the outcome. A field the tool was not asked about, MOOD, must be kept.
TEST_F(MelvaneTagTest, OpusFilesOfOtherWritersAreReadAndWritten)
{
    requireTool("opusenc");
    requireTool("opusinfo");
    requireTool("ffprobe");
    const std::string wave = tone("tone.wav", 3, {"-ar", "48000"});
    struct Writer {
        // Holds the path of the output file here, not a program name; the loop uses it directly as
        // the file to test.
        std::string name;
        std::vector<std::string> command;
    };
    const std::string opusenc = (dir / "opusenc.opus").string(), ffmpeg = (dir / "ffmpeg.opus").string();
    const std::vector<Writer> writers = {
        {opusenc, {"opusenc", "--quiet", "--title", "Alt \xC3\xA4", "--artist", "Artist", "--date", "2001",
                   "--comment", "TRACKNUMBER=3", "--comment", "MOOD=calm", "--picture", cover(), wave, opusenc}},
        {ffmpeg, {"ffmpeg", "-v", "error", "-y", "-i", wave, "-c:a", "libopus", "-metadata", "title=Alt \xC3\xA4",
                  "-metadata", "artist=Artist", "-metadata", "date=2001", "-metadata", "track=3", "-metadata",
                  "MOOD=calm", ffmpeg}},
    };
    for (const Writer& writer : writers) {
        const std::string& file = writer.name;
        const Result written = run(writer.command);
        ASSERT_EQ(written.exitCode, 0) << written.err;
        const json before = show(file);
        EXPECT_EQ(before["TagTyp"], "opus") << file;
        EXPECT_EQ(before["Title"], "Alt \xC3\xA4") << file;
        EXPECT_EQ(before["Artist"], "Artist") << file;
        EXPECT_EQ(before["Year"], "2001") << file;
        EXPECT_EQ(before["Track"], "3") << file;
        // Only the opusenc command embeds a picture, so the file made by ffmpeg has to show none.
        EXPECT_EQ(before["Covers"].size(), file == opusenc ? 1u : 0u) << file;
        const std::string audioBefore = audioMd5(file);

        // (A JPEG: for PNG pictures the colour depth written is the header's bit depth, which
        // opusinfo would flag as it expects bits per pixel.)
        set({file, "--title", "Neu \xC3\xB6", "--year", "2020", "--track", "5", "--genre", "Rock", "--cover",
             cover() + ":3"});
        EXPECT_EQ(audioMd5(file), audioBefore) << file;
        const Bytes saved = readFile(file);
        // The header of an Ogg page has 27 bytes, followed by one length byte for a short single
        // packet. The first packet therefore begins at byte 28, and its eight bytes up to 35 read
        // "OpusHead".
        EXPECT_EQ(std::string(saved.begin() + 28, saved.begin() + 36), "OpusHead") << file;
        const json m = mutagen(kMutagenOpus, file);
        EXPECT_EQ(m["title"], json::array({"Neu \xC3\xB6"})) << file << m.dump();
        EXPECT_EQ(m["date"], json::array({"2020"})) << file;
        // The scripts see field names in lower case, so TRACKNUMBER is looked up as "tracknumber".
        EXPECT_EQ(m["tracknumber"], json::array({"5"})) << file;
        EXPECT_EQ(m["genre"], json::array({"Rock"})) << file;
        EXPECT_EQ(m["mood"], json::array({"calm"})) << file;
        // The opusenc file had a cover already. A list with one entry shows that --cover replaced
        // it and did not add a second.
        EXPECT_EQ(m["pictures"], json::array({md5Of(cover())})) << file;
        // In an Ogg file the tags belong to the stream, so stream_tags is asked for here and
        // ffprobeTag, which reads format_tags, does not fit.
        const Result probe = run({"ffprobe", "-v", "error", "-show_entries", "stream_tags=title,date,genre", "-of",
                                  "default=nw=1", file});
        // Each expected line ends with its line break, so a value with something behind it, such
        // as "2020-05", would not match.
        for (const char* line : {"TAG:TITLE=Neu \xC3\xB6\n", "TAG:DATE=2020\n", "TAG:GENRE=Rock\n"})
            EXPECT_NE(probe.out.find(line), std::string::npos) << file << ": " << probe.out;
        const Result info = run({"opusinfo", file});
        EXPECT_EQ(info.exitCode, 0) << info.out;
        // opusinfo checks the structure of the file as well as its comments, so its warnings count
        // as failures too.
        EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    }
}

TEST_F(MelvaneTagTest, WrittenTagsReadBackWithMutagenAndAudioIsUnchanged)
{
    // Runs the same values once with and once without --ansi. The accented letters all exist in
    // Latin-1, so the readers must see identical text in both passes.
    for (const bool ansi : {false, true}) {
        const std::string file = copyOf("plain.mp3", ansi ? "ansi.mp3" : "unicode.mp3");
        const std::string audioBefore = audioMd5(file);
        // The list is kept in a variable because the second save further down has to use exactly
        // the same settings.
        std::vector<std::string> options{file, "--title", "Titel \xC3\xA4\xC3\xB6\xC3\xBC", "--artist", "Artist",
                                         "--album", "Album", "--track", "4/10", "--year", "2003",
                                         "--genre", "Pop", "--bpm", "128", "--synpos", "1500",
                                         "--comment", "Kommentar \xC3\x9F", "--composer", "Komponist",
                                         "--orgartist", "Original", "--url", "http://example.org/u",
                                         "--copyright", "(c) 2003", "--encoder", "enc", "--rating", "4",
                                         "--groups", "A,B", "--cover", cover() + ":3"};
        if (ansi)
            options.push_back("--ansi");
        set(options);
        EXPECT_EQ(audioMd5(file), audioBefore) << "ansi " << ansi;

        const json m = mutagen(kMutagenRead, file);
        EXPECT_EQ(m["version"], "2.3");
        EXPECT_EQ(m["TIT2"], "Titel \xC3\xA4\xC3\xB6\xC3\xBC");
        EXPECT_EQ(m["TPE1"], "Artist");
        EXPECT_EQ(m["TALB"], "Album");
        EXPECT_EQ(m["TRCK"], "4/10");
        EXPECT_EQ(m["TYER"], "2003");
        EXPECT_EQ(m["TCON"], "Pop");
        EXPECT_EQ(m["TBPM"], "128");
        EXPECT_EQ(m["TCOM"], "Komponist");
        EXPECT_EQ(m["TOPE"], "Original");
        EXPECT_EQ(m["TCOP"], "(c) 2003");
        EXPECT_EQ(m["TENC"], "enc");
        EXPECT_EQ(m["WOAR"], "http://example.org/u");
        EXPECT_EQ(m["COMM"]["text"], "Kommentar \xC3\x9F");
        EXPECT_EQ(m["COMM"]["desc"], "");
        EXPECT_EQ(m["POPM"]["email"], "Windows Media Player 9 Series");
        // Four stars are written as 196 under this e-mail text, the pair that the mutagen reading
        // test uses as its input.
        EXPECT_EQ(m["POPM"]["rating"], 196);
        ASSERT_EQ(m["APIC"].size(), 1u);
        EXPECT_EQ(m["APIC"][0]["type"], 3);
        EXPECT_EQ(m["APIC"][0]["mime"], "image/jpeg");
        EXPECT_EQ(m["APIC"][0]["md5"], md5Of(cover()));

        const json shown = show(file);
        // The mutagen script does not report the sync position or the groups, so these are checked
        // through the tool's own output.
        EXPECT_EQ(shown["v_synchpos"], 1500);
        EXPECT_EQ(shown["v_rating"], 4);
        EXPECT_EQ(shown["v_groups"], "A,B");

        // Saving again with the same values gives the same file.
        const Bytes first = readFile(file);
        set(options);
        // A byte comparison also catches changes the readers would not report, such as padding
        // that grows or frames that change order with each save.
        EXPECT_EQ(readFile(file), first) << "ansi " << ansi;
        // Both passes share one folder: after the first it holds unicode.mp3, after the second
        // ansi.mp3 as well. The cover is in sourceDir and is not counted.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), ansi ? 2 : 1)
            << "no temporary file stays behind";
    }
}

TEST_F(MelvaneTagTest, FailedSaveLeavesFileByteIdentical)
{
    const std::string file = copyOf("plain.mp3", "full.mp3");
    set({file, "--title", "Vorher"});
    const Bytes before = readFile(file);
    // The file must be clearly larger than the 8 KiB limit, or the save could succeed. Two seconds
    // at 64 kbit/s give about 16000 bytes, above the 12288 required here.
    ASSERT_GT(before.size(), 12u * 1024);
    // The disk "fills up" after 8 KiB of the temporary file.
    const Result r = run({kTool, "set", file, "--title", "Nachher", "--cover", cover() + ":3"}, "ulimit -f 8; ");
    EXPECT_EQ(r.exitCode, 1);
    // The message must name the save step, so that a failure for some other reason, such as an
    // unreadable cover, does not pass as the expected one.
    EXPECT_NE(r.err.find("savtofileid3v2: "), std::string::npos) << r.err;
    // The first title was saved before, so the comparison shows that the old tag is intact along
    // with the audio.
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "the temporary file is removed";
}

TEST_F(MelvaneTagTest, KillRemovesTags)
{
    const std::string file = copyOf("plain.mp3", "kill.mp3");
    const Bytes plain = readFile(file);
    set({file, "--title", "T", "--cover", cover() + ":3"});
    // Makes sure that a tag was really written; otherwise the comparison after the kill would
    // succeed without proving anything.
    ASSERT_NE(readFile(file), plain);
    ASSERT_EQ(run({kTool, "kill", file}).exitCode, 0);
    // The source has no tag at all, so removing one must give back exactly its bytes, with no
    // padding left in front.
    EXPECT_EQ(readFile(file), plain);

    // With --id3v1 the result is different: the file gets an empty ID3v1 block. The tag is then
    // reported as present with an empty title, and the file is 128 bytes longer, the fixed size of
    // that block.
    const Result v1 = run({kTool, "kill", "--id3v1", file});
    ASSERT_EQ(v1.exitCode, 0) << v1.err;
    const json shown = show(file, true);
    EXPECT_EQ(shown["TagPresent"], true);
    EXPECT_EQ(shown["Title"], "");
    EXPECT_EQ(readFile(file).size(), plain.size() + 128);
}

TEST_F(MelvaneTagTest, SeveralFilesAndErrors)
{
    const std::string a = copyOf("plain.mp3", "a.mp3");
    const std::string b = copyOf("plain.mp3", "b.mp3");
    set({a, "--title", "A"});
    Result r = run({kTool, "show", a, b});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json both = json::parse(r.out);
    // Several files give an array in the order of the command line, whereas a single file gives a
    // plain object, as show() relies on.
    ASSERT_TRUE(both.is_array());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["Title"], "A");
    // A file without a tag is not an error: it has its own entry with TagPresent false, and the
    // exit code stays 0.
    EXPECT_EQ(both[1]["TagPresent"], false);
    EXPECT_EQ(both[1]["file"], b);

    const std::string missing = (dir / "missing.mp3").string();
    r = run({kTool, "show", missing});
    EXPECT_EQ(r.exitCode, 1);
    // The message appears twice, on standard error with a line break and in the JSON under "Error"
    // without one.
    EXPECT_EQ(r.err, missing + " Datei wurde nicht gefunden\n");
    EXPECT_EQ(json::parse(r.out)["Error"], missing + " Datei wurde nicht gefunden");

    const std::string text = (dir / "notes.txt").string();
    // The stream is a temporary object, so the file is written and closed at the end of this
    // statement, before the tool opens it.
    std::ofstream(text) << std::string(1000, 'x');
    r = run({kTool, "set", text, "--title", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.err.empty());

    // A rating out of range and an unknown command are mistakes in the call and give 2, while a
    // file that cannot be handled gives 1.
    EXPECT_EQ(run({kTool, "set", a, "--rating", "9"}).exitCode, 2);
    EXPECT_EQ(run({kTool, "frobnicate"}).exitCode, 2);
}

// Writes a PNG cover into a FLAC file and lets metaflac confirm the picture's type, format,
// dimensions and length, then checks the text fields and the tool's own view.
TEST_F(MelvaneTagTest, FlacWithPictureRoundTrip)
{
    requireTool("metaflac");
    const std::string file = copyOf("plain.flac", "song.flac");
    const std::string audioBefore = audioMd5(file);
    set({file, "--title", "Flac Titel \xC3\xA4", "--artist", "Artist", "--composer", "Komponist",
         "--cover", cover("cover.png") + ":3"});
    EXPECT_EQ(audioMd5(file), audioBefore);
    Result r = run({"metaflac", "--list", "--block-type=PICTURE", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("type: 3 (Cover (front))"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MIME type: image/png"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("width: 32"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("height: 32"), std::string::npos) << r.out;
    // The length must be that of the PNG file itself, so the picture was stored without being
    // converted.
    EXPECT_NE(r.out.find("data length: " + std::to_string(std::filesystem::file_size(cover("cover.png")))),
              std::string::npos)
        << r.out;
    r = run({"metaflac", "--show-tag=TITLE", "--show-tag=COMPOSER", "--show-tag=ORGANIZATION", file});
    // The composer was given once but is expected in two fields, COMPOSER and ORGANIZATION. A
    // change to how the tool writes the composer has to keep both.
    EXPECT_EQ(r.out, "TITLE=Flac Titel \xC3\xA4\nCOMPOSER=Komponist\nORGANIZATION=Komponist\n");
    const json shown = show(file);
    EXPECT_EQ(shown["TagTyp"], "flac");
    EXPECT_EQ(shown["Title"], "Flac Titel \xC3\xA4");
    ASSERT_EQ(shown["Covers"].size(), 1u);
    EXPECT_EQ(shown["Covers"][0]["CoverMime"], "image/png");
}

}  // namespace
