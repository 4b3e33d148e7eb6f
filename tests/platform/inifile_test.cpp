/*
 * Exercises TIniFile on real files: lookup and conversion of values, writing, deleting, and the
 * exact text that is left behind. Tests put raw text in place with WriteFile or let TIniFile
 * create it, then compare single values or the whole file. Section and key names match without
 * regard to case, and an edit must leave unrelated lines as they were, down to their spaces. An
 * object made before a write sees the new value, so the file itself is the state that readers and
 * writers share.
 */
#include "platform/inifile.h"

#include "platform/platform_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace melvane {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
protected:
    // Only names the file. A test that needs content has to write it first, which lets others
    // start with no file at all.
    std::string path() const { return temp_.str() + "/Melvane.ini"; }
    TempFolder temp_;
};

TEST_F(IniFileTest, MissingFileReadsAsEmpty) {
    // Every read falls back to the default it is given, and the last check shows that neither
    // construction nor reading creates the file.
    const TIniFile ini(path());
    EXPECT_EQ(ini.ReadString("KONFIG", "userid", "none"), "none");
    EXPECT_EQ(ini.ReadInteger("KONFIG", "UCOUNT", 7), 7);
    EXPECT_TRUE(ini.ReadBool("KONFIG", "debugstart", true));
    EXPECT_FALSE(ini.SectionExists("KONFIG"));
    EXPECT_FALSE(ini.ValueExists("KONFIG", "userid"));
    EXPECT_TRUE(ini.ReadSection("KONFIG").empty());
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(IniFileTest, ReadsTrimmedValuesCaseInsensitively) {
    // Holds the awkward layouts together: a repeated key, a section name with inner spaces, a
    // second section of the same name, quotes, and a line without "=".
    WriteFile(path(),
              "; leading comment\r\n"
              "[KONFIG]\r\n"
              "  UserID  =  ABCDEF  \r\n"
              "empty=\r\n"
              "url = http://host/a=b\r\n"
              "quoted = \"  in quotes  \"\r\n"
              "single='x'\r\n"
              "half=\"open\r\n"
              "noequals line\r\n"
              "; userid=commented\r\n"
              "userid=second occurrence\r\n"
              "\r\n"
              "[ Decoder ]\r\n"
              "ExtDecoderCMD=ffmpeg.exe -i #%i# -f wav #%o#\r\n"
              "[konfig]\r\n"
              "extra=in second section of the same name\r\n");
    const TIniFile ini(path());
    // The first occurrence wins; the later "userid" line is ignored.
    EXPECT_EQ(ini.ReadString("konfig", "USERID", "?"), "ABCDEF");
    EXPECT_EQ(ini.ReadString("KONFIG", "empty", "default"), "");
    // The line is split at its first "=", so later ones belong to the value.
    EXPECT_EQ(ini.ReadString("KONFIG", "url", ""), "http://host/a=b");
    // A matching pair of quotes is removed after trimming, which lets a value keep its outer
    // spaces. An unpaired quote remains part of the text.
    EXPECT_EQ(ini.ReadString("KONFIG", "quoted", ""), "  in quotes  ");
    EXPECT_EQ(ini.ReadString("KONFIG", "single", ""), "x");
    EXPECT_EQ(ini.ReadString("KONFIG", "half", ""), "\"open");
    EXPECT_EQ(ini.ReadString("KONFIG", "noequals line", "missing"), "missing");
    EXPECT_EQ(ini.ReadString("DECODER", "extdecodercmd", ""), "ffmpeg.exe -i #%i# -f wav #%o#");
    // Sections of the same name are not merged: reads stop at the first one.
    EXPECT_EQ(ini.ReadString("KONFIG", "extra", "only first section counts"), "only first section counts");
    // Keys come in file order and in the file's spelling. "UserID" is listed once despite its
    // second line, and comments and the line without "=" are left out.
    EXPECT_EQ(ini.ReadSection("Konfig"), (std::vector<std::string>{"UserID", "empty", "url", "quoted", "single", "half"}));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"KONFIG", "Decoder"}));
    EXPECT_TRUE(ini.ValueExists("KONFIG", "EMPTY"));
    EXPECT_FALSE(ini.ValueExists("KONFIG", "noequals line"));
    EXPECT_TRUE(ini.SectionExists("decoder"));
}

TEST_F(IniFileTest, IntegersAndBooleans) {
    WriteFile(path(),
              "[N]\n"
              "dec=42\nneg=-17\nplus=+5\nhex=$1F\nhex0x=0x10\nhexall=$FFFFFFFF\nmax=2147483647\nmin=-2147483648\n"
              "over=2147483648\nwords=12abc\nblank=\nspace=1 2\ntrue=true\nzero=0\ntwo=2\n");
    const TIniFile ini(path());
    // 99 appears nowhere in the file, so it marks the default. Hexadecimal text fills all 32 bits,
    // which makes $FFFFFFFF read as -1, while decimal text must fit the signed range: 2147483648
    // is refused, yet -2147483648 is accepted.
    const std::pair<const char*, int32_t> cases[] = {
        {"dec", 42},       {"neg", -17},       {"plus", 5},       {"hex", 31},  {"hex0x", 16},
        {"hexall", -1},    {"max", INT32_MAX}, {"min", INT32_MIN}, {"over", 99}, {"words", 99},
        {"blank", 99},     {"space", 99},      {"true", 99},      {"missing", 99},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(ini.ReadInteger("N", key, 99), expected) << key;
    EXPECT_FALSE(ini.ReadBool("N", "zero", true));
    EXPECT_TRUE(ini.ReadBool("N", "two", false));
    // Asking twice with opposite defaults shows that the word itself has no influence on the
    // result.
    EXPECT_FALSE(ini.ReadBool("N", "true", false)) << "a word is no integer and gives the default";
    EXPECT_TRUE(ini.ReadBool("N", "true", true));
}

TEST_F(IniFileTest, WritesGoToTheFileAtOnceAndKeepEverythingElse) {
    const std::string original =
        "; Melvane settings\n"
        "[KONFIG]\n"
        "INSTDATUM=45000\n"
        "userid = OLDID\n"
        "\n"
        "[VERZEICHNISAUTOMATIK]\n"
        "verz1=/music\n"
        "# note\n"
        "verz2 = /more music\n"
        "\n"
        "[Unknown]\n"
        "Key=Value with spaces   \n";
    WriteFile(path(), original);
    TIniFile writer(path());
    // Created before the writes on purpose: it can only see them by going back to the file.
    const TIniFile reader(path());

    // The existing line is replaced in place. The key keeps the file's spelling, not the caller's,
    // and the spaces around "=" go: "userid = OLDID" becomes "userid=NEWID".
    ASSERT_TRUE(writer.WriteString("konfig", "USERID", "NEWID"));
    EXPECT_EQ(reader.ReadString("KONFIG", "userid", ""), "NEWID");
    // A new key goes after the last key of its section, ahead of the blank line that separates the
    // next one. A new section goes to the end of the file, after a blank line.
    ASSERT_TRUE(writer.WriteInteger("KONFIG", "UCOUNT", 1));
    ASSERT_TRUE(writer.WriteBool("KONFIG", "DebugStart", true));
    ASSERT_TRUE(writer.WriteString("DECODER", "ExtDecoderCMD", "ffmpeg -i #%i#"));

    EXPECT_EQ(ReadFile(path()),
              "; Melvane settings\n"
              "[KONFIG]\n"
              "INSTDATUM=45000\n"
              "userid=NEWID\n"
              "UCOUNT=1\n"
              "DebugStart=1\n"
              "\n"
              "[VERZEICHNISAUTOMATIK]\n"
              "verz1=/music\n"
              "# note\n"
              "verz2 = /more music\n"
              "\n"
              "[Unknown]\n"
              "Key=Value with spaces   \n"
              "\n"
              "[DECODER]\n"
              "ExtDecoderCMD=ffmpeg -i #%i#\n");
    EXPECT_EQ(reader.ReadInteger("KONFIG", "ucount", 0), 1);
    EXPECT_TRUE(reader.ReadBool("KONFIG", "debugstart", false));
}

TEST_F(IniFileTest, KeepsCrLfBomAndMissingLastLineEnd) {
    // The byte order mark must not count as part of "[A]", or the section would not be found. The
    // last line has no line end, so one has to be added before "y=2", or the two keys would run
    // together; new lines take the CR LF already in use.
    WriteFile(path(), "\xEF\xBB\xBF[A]\r\nx=1");
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadInteger("A", "x", 0), 1);
    ASSERT_TRUE(ini.WriteString("A", "y", "2"));
    ASSERT_TRUE(ini.WriteString("B", "z", "3"));
    EXPECT_EQ(ReadFile(path()), "\xEF\xBB\xBF[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
}

TEST_F(IniFileTest, NewFileIsCreatedWithLfLines) {
    TIniFile ini(path());
    ASSERT_TRUE(ini.WriteString("KONFIG", "PROGVERS", "1.00"));
    ASSERT_TRUE(ini.WriteString("KONFIG", "UserId", ""));
    EXPECT_EQ(ReadFile(path()), "[KONFIG]\nPROGVERS=1.00\nUserId=\n");
    // A key with an empty value is present, so the default is not used.
    EXPECT_EQ(ini.ReadString("KONFIG", "userid", "default"), "");
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
    WriteFile(path(),
              "[KONFIG]\nINSTDATUM=1\n\n"
              "[FORM_Mainform]\nTOP=10\nLEFT=20\n; comment of the section\n\n"
              "[Other]\nA=1\n"
              "[form_mainform]\nHEIGHT=5\n");
    TIniFile ini(path());
    ASSERT_TRUE(ini.SectionExists("FORM_MAINFORM"));
    // Removes both sections of that name, with their comments, although reads look only at the
    // first. If the second stayed, it would become the first, and the section would seem to exist
    // again.
    ASSERT_TRUE(ini.EraseSection("Form_MainForm"));
    EXPECT_FALSE(ini.SectionExists("FORM_Mainform"));
    EXPECT_EQ(ReadFile(path()), "[KONFIG]\nINSTDATUM=1\n\n[Other]\nA=1\n");
    // Erasing what is not there counts as success and leaves the text unchanged.
    EXPECT_TRUE(ini.EraseSection("NotThere"));
    EXPECT_EQ(ReadFile(path()), "[KONFIG]\nINSTDATUM=1\n\n[Other]\nA=1\n");

    ASSERT_TRUE(ini.DeleteKey("other", "a"));
    EXPECT_FALSE(ini.ValueExists("Other", "A"));
    EXPECT_FALSE(ini.SectionExists("Other")) << "a section without keys counts as missing";
    // The header line stays in the file; SectionExists is false above because it looks for keys.
    EXPECT_EQ(ReadFile(path()), "[KONFIG]\nINSTDATUM=1\n\n[Other]\n");
    EXPECT_TRUE(ini.DeleteKey("KONFIG", "nothere"));
    EXPECT_EQ(ini.ReadInteger("KONFIG", "INSTDATUM", 0), 1);
}

TEST_F(IniFileTest, RefusesNamesAndValuesThatWouldBreakTheLayout) {
    TIniFile ini(path());
    ASSERT_TRUE(ini.WriteString("S", "k", "v"));
    const std::string before = ReadFile(path());
    // Written as it stands, this value would come back as a new section with a key of its own. The
    // names below would likewise change meaning when read: "=" moves the split, "]" ends the
    // header early, and ";" starts a comment.
    EXPECT_FALSE(ini.WriteString("S", "k", "line1\n[Injected]\nx=1"));
    EXPECT_FALSE(ini.WriteString("S", "k", "carriage\rreturn"));
    EXPECT_FALSE(ini.WriteString("S", "a=b", "v"));
    EXPECT_FALSE(ini.WriteString("S]x", "k", "v"));
    EXPECT_FALSE(ini.WriteString("S", "", "v"));
    EXPECT_FALSE(ini.WriteString("", "k", "v"));
    EXPECT_FALSE(ini.WriteString("S", ";k", "v"));
    EXPECT_EQ(ReadFile(path()), before);
    // "=" and quotes inside a value are fine.
    ASSERT_TRUE(ini.WriteString("S", "k", "a=b \"c\""));
    // The quotes do not enclose the whole value, so reading leaves them alone.
    EXPECT_EQ(ini.ReadString("S", "k", ""), "a=b \"c\"");
}

TEST_F(IniFileTest, WriteIntoMissingFolderFailsQuietly) {
    // A write does not create missing folders; it returns false, and reads keep giving the
    // default.
    TIniFile ini(temp_.str() + "/missing/Melvane.ini");
    EXPECT_FALSE(ini.WriteString("S", "k", "v"));
    EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
}

TEST_F(IniFileTest, AtomicWriteKeepsModeAndLeavesNoTemporaryFiles) {
    WriteFile(path(), "[S]\nk=1\n");
    ::chmod(path().c_str(), 0640);
    TIniFile ini(path());
    ASSERT_TRUE(ini.WriteInteger("S", "k", 2));
    // Replacing a file by renaming a new one over it would bring in the new file's mode, so the
    // old permissions have to be carried over.
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    std::size_t files = 0;
    // A temporary file left beside the settings would fail both the name check and the count.
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "Melvane.ini");
    }
    EXPECT_EQ(files, 1u);

    // A link to the settings stays a link; its target gets the content.
    const std::string link = temp_.str() + "/link.ini";
    // A rename onto the link's own path would replace the link by a file, so the write has to
    // reach the target; the read through the first path proves that it did.
    fs::create_symlink(path(), link);
    TIniFile viaLink(link);
    ASSERT_TRUE(viaLink.WriteInteger("S", "k", 3));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ini.ReadInteger("S", "k", 0), 3);
}

TEST_F(IniFileTest, ConcurrentWritersInOneProcessLoseNothing) {
    // Each thread has its own TIniFile on the same path, so a lock inside one object would not be
    // enough. If two writers changed the same old text, the later one would wipe out the other's
    // key; all 4 x 12 = 48 keys must survive.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            TIniFile ini(path());
            for (int i = 0; i < 12; ++i) ini.WriteInteger("T" + std::to_string(t), "k" + std::to_string(i), i);
        });
    }
    for (auto& writer : writers) writer.join();
    const TIniFile ini(path());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ini.ReadSection("T" + std::to_string(t)).size(), 12u) << t;
}

}  // namespace
}  // namespace melvane
