// Seeding the store from tagged files: an untagged copy is then identified with their tags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "afp/afpdecode_unit.h"
#include "service_fixture.h"
#include "webservice/webservice_import.h"

namespace melvane {
namespace {

using servicetest::TempFolder;
namespace fs = std::filesystem;

// The command runs through the shell, so callers put file names in single quotes. Its output is
// dropped, and anything but exit status 0 counts as failure.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A WAV whose loudness and brightness change over time, so that its fingerprint is plausible.
bool MakeSignal(const std::string& wav, int variant) {
    // One variant is a rising sine and the other a falling square wave, so that the two files do
    // not match each other and the import finds two entries.
    const std::string sweep = variant == 0 ? "sine 200-3000" : "square 2000-150";
    const std::string tremolo = variant == 0 ? "tremolo 0.4 90" : "tremolo 0.7 80";
    return Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 24 " + sweep + " synth 24 pinknoise amod 0.2 " + tremolo);
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without these tools
        // reports a skip and not a failure.
        if (!Shell("command -v sox") || !Shell("command -v lame")) GTEST_SKIP() << "sox and lame are needed";
        fs::create_directories(temp / "library/sub");
        fs::create_directories(temp / "elsewhere");
        ASSERT_TRUE(MakeSignal(temp / "one.wav", 0));
        ASSERT_TRUE(MakeSignal(temp / "two.wav", 1));
        ASSERT_TRUE(Shell("lame --quiet -b 128 --tt 'Erster Titel' --ta 'Die Band' --tl 'Das Album' --tn 4 --ty 2001 '" +
                        temp / "one.wav" + "' '" + temp / "library/one.mp3" + "'"));
        // This file lies one folder deeper, so the import only reaches its count of two if it
        // descends into subfolders.
        ASSERT_TRUE(Shell("lame --quiet -b 128 --tt 'Zweiter Titel' --ta 'Andere' '" + temp / "two.wav" + "' '" +
                        temp / "library/sub/two.mp3" + "'"));
        // The same audio without any tag.
        ASSERT_TRUE(Shell("lame --quiet -b 128 '" + temp / "one.wav" + "' '" + temp / "elsewhere/copy.mp3" + "'"));
    }

    TempFolder temp;
};

TEST_F(ImportTest, ReadsTheLocalTagsLikeTheIdentification) {
    const TWebAPI_Tag tag = ReadLocalTag(temp / "library/one.mp3");
    EXPECT_EQ(tag.Title, "Erster Titel");
    EXPECT_EQ(tag.Artist, "Die Band");
    EXPECT_EQ(tag.Album, "Das Album");
    EXPECT_EQ(tag.Track, 4);
    EXPECT_EQ(tag.Year, 2001);
    // A file without tags reads as a default tag and is not treated as an error.
    EXPECT_EQ(ReadLocalTag(temp / "elsewhere/copy.mp3"), TWebAPI_Tag());
}

TEST_F(ImportTest, AnUntaggedCopyIsIdentifiedWithTheImportedTags) {
    servicetest::RunningService running(temp.path());
    std::ostringstream log;
    // Only the library is imported. The untagged copy in "elsewhere" stays unknown to the store
    // until the client offers it.
    const TImportSummary summary = ImportFolders(running.service(), {temp / "library"}, log);
    EXPECT_EQ(summary.files, 2) << log.str();
    EXPECT_EQ(summary.added, 2) << log.str();
    EXPECT_EQ(summary.failed, 0) << log.str();
    EXPECT_EQ(running.store().FingerprintCount(), 2);

    // The client's add of the untagged copy answers the imported entry and its tags.
    TAFPDecoder decoder;
    RAFP copy;
    ASSERT_TRUE(decoder.AFPDecode(temp / "elsewhere/copy.mp3", copy)) << decoder.LastError();
    // The offered tag is empty, so the title and artist checked below can only come from the
    // import.
    const auto added = servicetest::ClientAdd(copy, TWebAPI_Tag());
    ASSERT_TRUE(added.ok);
    EXPECT_EQ(added.tag.Title, "Erster Titel");
    EXPECT_EQ(added.tag.Artist, "Die Band");
    // Still two: the copy was matched to the stored entry and made none of its own.
    EXPECT_EQ(running.store().FingerprintCount(), 2);

    // Importing again adds nothing.
    std::ostringstream again;
    const TImportSummary second = ImportFolders(running.service(), {temp / "library"}, again);
    // Each file now finds its own entry from the first run, so both move from added to matched.
    EXPECT_EQ(second.added, 0) << again.str();
    EXPECT_EQ(second.matched, 2) << again.str();
}

}  // namespace
}  // namespace melvane
