// Writing a reply's metadata into real files: MP3s made by lame, FLACs made by sox and tagged
// by metaflac, saved by the tag library and read back by mutagen and metaflac.
#include "clients/communitytags_apply_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unprivileged.h"
#include "service/socket_test_support.h"

namespace melvane::client {
namespace {

using test::TempFolder;

// An absolute path, so the mutagen import check in SetUp and the scripts run later use the same
// interpreter, whatever PATH says.
constexpr char kPython[] = "/usr/bin/python3";

// Makes one shell word of any text. Inside single quotes the shell takes everything literally,
// even the line breaks of a Python script, except the quote itself: that one closes the string,
// adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command through the shell; its exit status, its standard output in `output`.
int Shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    // Differs from 0, so callers, which compare with 0, see a failed start as a failed command.
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Output nobody asked for is still read to its end, because a command with a full or
        // closed pipe could not finish normally.
        if (output) output->append(buffer, n);
    }
    // This is the wait status from pclose, where exit code 1 reads as 256 on Linux, so compare it
    // only with 0.
    return ::pclose(pipe);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call looks at it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// "KEY=value" lines to a map.
std::map<std::string, std::string> Pairs(const std::string& lines) {
    std::map<std::string, std::string> pairs;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        // The split is at the first equals sign, so a value may contain more of them. A line
        // without one is skipped, and a repeated key keeps its last value.
        if (equals != std::string::npos) pairs[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return pairs;
}

// The ID3v2 frames mutagen finds (without merging the ID3v1 block), the number and bytes of the
// pictures, and the title and genre byte of the ID3v1 block at the end.
std::map<std::string, std::string> Mp3TagsByMutagen(const std::string& path) {
    // With translate=False mutagen leaves the frames as stored; otherwise it would turn TYER into
    // the ID3v2.4 date frame and the lookup would miss it. The comment is the first COMM frame of
    // any language, printed under the bare key COMM. The V1 keys appear only if the last 128 bytes
    // start with TAG; the title takes bytes 3 to 32 and the genre is byte 127.
    const char* script =
        "import sys, hashlib, mutagen.id3 as m\n"
        "t = m.ID3(sys.argv[1], translate=False, load_v1=False)\n"
        "for k in ('TIT2','TPE1','TALB','TRCK','TYER','TCON','TBPM','COMM::eng'):\n"
        "    f = t.get(k) if k != 'COMM::eng' else (t.getall('COMM') or [None])[0]\n"
        "    if f is not None: print(k.split(':')[0] + '=' + str(f.text[0]))\n"
        "if t.get('POSS'): print('POSS=%d' % t.get('POSS').position)\n"
        "pics = t.getall('APIC')\n"
        "print('APIC=%d' % len(pics))\n"
        "for p in pics: print('APICDATA=' + hashlib.sha1(p.data).hexdigest())\n"
        "d = open(sys.argv[1], 'rb').read()[-128:]\n"
        "if d[:3] == b'TAG':\n"
        "    print('V1TITLE=' + d[3:33].rstrip(b'\\0').decode('latin-1'))\n"
        "    print('V1GENRE=%d' % d[127])\n";
    std::string output;
    // A failed script gives an empty map, so the caller's value checks fail instead of this
    // function.
    if (Shell(std::string(kPython) + " -c " + Quote(script) + " " + Quote(path), &output) != 0) return {};
    return Pairs(output);
}

std::map<std::string, std::string> FlacTagsByMetaflac(const std::string& path) {
    std::string output;
    if (Shell("metaflac --export-tags-to=- " + Quote(path), &output) != 0) return {};
    return Pairs(output);
}

}  // namespace

// GoogleTest finds PrintTo through argument-dependent lookup, which does not look into an unnamed
// namespace, so this function stands between the two. A failed comparison then prints changes such
// as YEAR: "1999" -> "2001" instead of raw bytes.
void PrintTo(const TTagChange& change, std::ostream* out) {
    *out << change.field << ": \"" << change.oldValue << "\" -> \"" << change.newValue << "\"";
}

namespace {

// Builds a successful reply by hand, in the element order of a server document. FILENAME holds a
// path no test uses: the file to change comes from the separate path argument.
TClientApiResponse Reply(const std::string& title, const std::string& artist,
                         const std::string& album, const std::string& track,
                         const std::string& year, const std::string& genre,
                         const std::string& bpm, const std::string& synPos) {
    TClientApiResponse reply;
    reply.elements = {{"FILENAME", "/ignored"}, {"TITLE", title}, {"ARTIST", artist},
                      {"ALBUM", album},         {"TRACK", track}, {"YEAR", year},
                      {"GENRE", genre},         {"BPM", bpm},     {"SYNPOS", synPos}};
    return reply;
}

class ApplyCommunityTagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool skips the test instead of failing it; GTEST_SKIP returns from SetUp and
        // the test body does not run.
        for (const char* tool : {"sox", "lame", "metaflac", kPython}) {
            if (Shell(std::string("command -v ") + tool) != 0) GTEST_SKIP() << tool << " missing";
        }
        if (Shell(std::string(kPython) + " -c 'import mutagen'") != 0) GTEST_SKIP() << "mutagen missing";
        source = folder.file("source.wav");
        // One second of a 440 Hz tone, mono, is enough for the encoders and keeps the test files
        // small.
        ASSERT_EQ(Shell("sox -n -r 22050 -c 1 " + Quote(source) + " synth 1 sine 440"), 0);
    }

    // An MP3 with an ID3v2.3 tag (lame's fields, a Latin-1 comment and a picture added by
    // mutagen) and an ID3v1 block.
    std::string TaggedMp3(const std::string& name) {
        const std::string path = folder.file(name);
        // The helper returns a string, so it must use EXPECT; the ASSERT macros work only in
        // functions that return void.
        EXPECT_EQ(Shell("lame --quiet -b 32 --tt Alt --ta 'Alter Künstler' --tl 'Altes Album' "
                        "--ty 1999 --tn 7 --tg Rock " +
                        Quote(source) + " " + Quote(path)),
                  0);
        // Saving with v2_version=3 keeps the tag at ID3v2.3, and v1=1 updates an ID3v1 block that
        // is present but adds none. The picture is 4 + 200 = 204 bytes and no complete PNG, which
        // is enough because only its hash is compared.
        EXPECT_EQ(Shell(std::string(kPython) + " -c " +
                        Quote("import sys, mutagen.id3 as m\n"
                              "t = m.ID3(sys.argv[1], translate=False, load_v1=False)\n"
                              "t.add(m.COMM(encoding=0, lang='deu', desc='', text='Kommentar'))\n"
                              "t.add(m.APIC(encoding=0, mime='image/png', type=3, desc='',"
                              " data=b'\\x89PNG' + bytes(range(200))))\n"
                              "t.save(sys.argv[1], v2_version=3, v1=1)\n") +
                        " " + Quote(path)),
                  0);
        return path;
    }

    // Contains source.wav from SetUp on, so a test that counts the folder's entries must include
    // it.
    TempFolder folder;
    std::string source;
};

TEST_F(ApplyCommunityTagsTest, Mp3TakesTheReplyValuesAndKeepsTheRest) {
    const std::string mp3 = TaggedMp3("song.mp3");
    // The picture must survive the save.
    const std::string pictureBefore = Mp3TagsByMutagen(mp3)["APICDATA"];
    // Without this check a file with no picture would pass as well, since two missing hashes
    // compare equal at the end.
    ASSERT_FALSE(pictureBefore.empty());

    // TRACK empty and ALBUM empty keep the file's values; YEAR "2001" is written.
    const TApplyOutcome outcome = ApplyCommunityTags(
        mp3, Reply("Neu & <x>", "Künstlerin", "", "", "2001", "Jazz", "128", "1500"));
    EXPECT_EQ(outcome.result, TApplyResult::Written);
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_TRUE(outcome.simpleTagCleared);
    // The list has the order of the reply. ALBUM and TRACK are absent because their reply values
    // are empty, and a field the file did not have yet, such as BPM, shows an empty old value.
    const std::vector<TTagChange> changes = {{"TITLE", "Alt", "Neu & <x>"},
                                             {"ARTIST", "Alter Künstler", "Künstlerin"},
                                             {"YEAR", "1999", "2001"},
                                             {"GENRE", "Rock", "Jazz"},
                                             {"BPM", "", "128"},
                                             {"SYNPOS", "", "1500"}};
    EXPECT_EQ(outcome.changes, changes);

    auto tags = Mp3TagsByMutagen(mp3);
    EXPECT_EQ(tags["TIT2"], "Neu & <x>");
    EXPECT_EQ(tags["TPE1"], "Künstlerin");
    EXPECT_EQ(tags["TALB"], "Altes Album");
    // Comes from the track number given to lame, since the reply has none.
    EXPECT_EQ(tags["TRCK"], "7");
    EXPECT_EQ(tags["TYER"], "2001");
    EXPECT_EQ(tags["TCON"], "Jazz");
    EXPECT_EQ(tags["TBPM"], "128");
    EXPECT_EQ(tags["POSS"], "1500");
    EXPECT_EQ(tags["COMM"], "Kommentar");
    EXPECT_EQ(tags["APIC"], "1");
    EXPECT_EQ(tags["APICDATA"], pictureBefore);
    // The old ID3v1 block is emptied, so no reader falls back to its old title.
    EXPECT_EQ(tags.count("V1TITLE"), 1u);
    // Looking up a missing key in the map also gives an empty string, so the count above is needed
    // to show that the block is still there and only its title is gone.
    EXPECT_EQ(tags["V1TITLE"], "");
}

TEST_F(ApplyCommunityTagsTest, EmptyAndZeroValuesKeepEveryField) {
    const std::string mp3 = TaggedMp3("song.mp3");
    const auto before = Mp3TagsByMutagen(mp3);
    // Reply values that are empty, 0, negative or no number at all.
    const TApplyOutcome outcome =
        ApplyCommunityTags(mp3, Reply("", "", "", "0", "-1", "", "x12", ""));
    // Written is the result even though no field changes, so callers have to look at the change
    // list to learn whether anything is different.
    EXPECT_EQ(outcome.result, TApplyResult::Written);
    EXPECT_TRUE(outcome.changes.empty());
    auto after = Mp3TagsByMutagen(mp3);
    for (const char* frame : {"TIT2", "TPE1", "TALB", "TRCK", "TYER", "TCON", "COMM"}) {
        // The at() call throws if a frame was missing from the start, so two absent frames cannot
        // pass as equal.
        EXPECT_EQ(after[frame], before.at(frame)) << frame;
    }
    // Fields the file lacked are not created with empty or zero values either.
    EXPECT_EQ(after.count("TBPM"), 0u);
    EXPECT_EQ(after.count("POSS"), 0u);
}

TEST_F(ApplyCommunityTagsTest, FlacIsWrittenAsVorbisComments) {
    const std::string flac = folder.file("song.flac");
    ASSERT_EQ(Shell("sox " + Quote(source) + " " + Quote(flac)), 0);
    // TITLE is there to be replaced, and TRACKNUMBER and ALBUM are there to be kept. ARTIST and
    // DATE are left out, so the apply has to add them.
    ASSERT_EQ(Shell("metaflac --set-tag=TITLE=Alt --set-tag=TRACKNUMBER=3 --set-tag=ALBUM=Platte " +
                    Quote(flac)),
              0);
    const TApplyOutcome outcome =
        ApplyCommunityTags(flac, Reply("Titel", "Band", "", "", "2001", "", "", ""));
    EXPECT_EQ(outcome.result, TApplyResult::Written);
    EXPECT_FALSE(outcome.simpleTagCleared);  // FLAC files carry no ID3v1 block
    auto tags = FlacTagsByMetaflac(flac);
    EXPECT_EQ(tags["TITLE"], "Titel");
    EXPECT_EQ(tags["ARTIST"], "Band");
    EXPECT_EQ(tags["ALBUM"], "Platte");
    EXPECT_EQ(tags["TRACKNUMBER"], "3");
    // The reply's YEAR is stored in the DATE comment, whereas the MP3 test finds it in TYER.
    EXPECT_EQ(tags["DATE"], "2001");
    // Still a FLAC stream that the reference tools decode.
    EXPECT_EQ(Shell("flac -t -s " + Quote(flac)), 0);
}

TEST_F(ApplyCommunityTagsTest, TypesTheFacadeCannotWriteStayUntouched) {
    // Bytes only: for these types nothing may even be opened for writing. The AIFF file ends in
    // an ID3v1 block, which must survive as well.
    std::string id3v1 = "TAG" + std::string("Alter Titel") + std::string(19, '\0');
    // So far the block has 3 bytes for TAG and 11 + 19 = 30 for the title, which makes 33; zeros
    // fill it up to the fixed ID3v1 length of 128.
    id3v1.resize(128, '\0');
    const std::string audio(4000, '\x55');
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first three contents start with the signature of their container and the last two have
    // none. The same bytes serve for a foreign extension and for no extension at all.
    const Case cases[] = {
        {"song.ogg", "OggS" + audio},
        {"song.wav", "RIFF" + audio},
        {"song.aiff", "FORM" + audio + id3v1},
        {"notes.txt", audio},
        {"noextension", audio},
    };
    for (const Case& c : cases) {
        const std::string path = folder.file(c.name);
        WriteBytes(path, c.bytes);
        const TApplyOutcome outcome =
            ApplyCommunityTags(path, Reply("Neu", "Neu", "Neu", "1", "2001", "Pop", "90", "5"));
        EXPECT_EQ(outcome.result, TApplyResult::NotWritable) << c.name;
        // A type that cannot be written is reported through the result alone, without a message
        // for the user.
        EXPECT_TRUE(outcome.messages.empty()) << c.name;
        // A full byte comparison also covers the ID3v1 block at the end of the AIFF case.
        EXPECT_EQ(ReadBytes(path), c.bytes) << c.name;
    }
}

TEST_F(ApplyCommunityTagsTest, DryRunListsTheChangesAndWritesNothing) {
    const std::string mp3 = TaggedMp3("song.mp3");
    const std::string bytes = ReadBytes(mp3);
    const TApplyOutcome outcome =
        ApplyCommunityTags(mp3, Reply("Alt", "Neuer Künstler", "", "8", "", "", "", ""), true);
    EXPECT_EQ(outcome.result, TApplyResult::DryRun);
    // TITLE is missing from the list because the reply value "Alt" equals the one in the file;
    // ALBUM is missing because its reply value is empty.
    const std::vector<TTagChange> changes = {{"ARTIST", "Alter Künstler", "Neuer Künstler"},
                                             {"TRACK", "7", "8"}};
    EXPECT_EQ(outcome.changes, changes);
    // In a dry run this flag tells what a real run would do; the comparison below shows that the
    // block was not touched.
    EXPECT_TRUE(outcome.simpleTagCleared);
    EXPECT_EQ(ReadBytes(mp3), bytes);
}

TEST_F(ApplyCommunityTagsTest, UnreadableFileGivesTheLoadMessageAndStaysAsItWas) {
    const std::string mp3 = TaggedMp3("song.mp3");
    const std::string bytes = ReadBytes(mp3);
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(mp3.c_str(), 0);
    // Root could read the file despite mode 0, so the call runs as an ordinary user, who needs the
    // folder opened to 0755 to reach it. The outcome comes back as text in the form
    // result|detail|message.
    const std::optional<std::string> text = test::RunAsOrdinaryUser([&] {
        const TApplyOutcome outcome = ApplyCommunityTags(mp3, Reply("Neu", "", "", "", "", "", "", ""));
        // Only the presence of a detail is recorded, not its wording.
        std::string lines = std::to_string(static_cast<int>(outcome.result)) + "|" + (outcome.detail.empty() ? "" : "detail");
        for (const std::string& message : outcome.messages) lines += "|" + message;
        return lines;
    });
    ::chmod(mp3.c_str(), 0600);
    // An optional without a value is unequal to any string, so the test also fails if the call
    // could not be run as that user.
    EXPECT_EQ(text, std::to_string(static_cast<int>(TApplyResult::LoadFailed)) + "|detail|" + kLoadMetadataFailedText);
    EXPECT_EQ(ReadBytes(mp3), bytes);
}

// Runs the apply as a user who may write the file but not its folder, so the tag library
// cannot create its temporary file.
TApplyOutcome ApplyWithoutFolderWriteAccess(const TempFolder& folder, const std::string& path,
                                            const TClientApiResponse& reply) {
    // As root, the file is given to another user while the folder keeps its owner and mode 0755,
    // so that user can enter it but create nothing there. Otherwise the current user's own write
    // permission on the folder is taken away with 0555.
    if (test::RunsAsRoot()) {
        ::chmod(folder.path().c_str(), 0755);
        const std::optional<test::UnprivilegedUser> user = test::FindUnprivilegedUser();
        EXPECT_TRUE(user.has_value());
        if (user) test::GiveTo(*user, {path});
    } else {
        ::chmod(folder.path().c_str(), 0555);
    }
    // The result number goes on the first line and one message on each further line, so a message
    // must not contain a line break if it is to come back whole.
    const std::optional<std::string> text = test::RunAsOrdinaryUser([&] {
        const TApplyOutcome outcome = ApplyCommunityTags(path, reply);
        std::string lines = std::to_string(static_cast<int>(outcome.result));
        for (const std::string& message : outcome.messages) lines += "\n" + message;
        return lines;
    });
    ::chmod(folder.path().c_str(), 0700);
    EXPECT_TRUE(text.has_value());
    // Only the result and the messages are restored from the text. The other members keep their
    // defaults, so callers must not draw conclusions from them.
    TApplyOutcome outcome;
    std::istringstream lines(text.value_or(""));
    std::string line;
    // Converting an empty line with stoi would throw; the check leaves the default result if no
    // text came back.
    if (std::getline(lines, line) && !line.empty()) outcome.result = static_cast<TApplyResult>(std::stoi(line));
    while (std::getline(lines, line)) outcome.messages.push_back(line);
    return outcome;
}

TEST_F(ApplyCommunityTagsTest, UnwritableFileStaysByteIdentical) {
    const std::string mp3 = TaggedMp3("song.mp3");
    const std::string bytes = ReadBytes(mp3);
    const TApplyOutcome outcome = ApplyWithoutFolderWriteAccess(
        folder, mp3, Reply("Neu", "Neu", "Neu", "1", "2001", "Pop", "90", "5"));
    EXPECT_EQ(outcome.result, TApplyResult::SaveFailed);
    // The ID3v1 block could have been emptied (the file itself is writable), but that happens
    // only after a successful save.
    EXPECT_EQ(outcome.messages, std::vector<std::string>{kSaveMetadataFailedText});
    EXPECT_EQ(ReadBytes(mp3), bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              2);  // source.wav and song.mp3: no temporary file left behind
}

}  // namespace
}  // namespace melvane::client
