/*
 * Tests the file and cover work behind tag saving: the large work buffer, temporary files, copying
 * in chunks with progress reports, replacing a target, and reading picture sizes from header
 * bytes. The fixture gives each test its own folder and handler, and collects progress calls in a
 * list. Covers gather in the handler until they are cleared, so tests address them by the order in
 * which they were added. The last test runs a whole ID3v2 save that breaks off midway.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "platform/exception.h"
#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_advanced_id3_unit.h"
#include "tags/tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

// One progress call. The defaulted comparison lets whole lists of reports be compared at once.
struct Report {
    std::int32_t ges, done;
    std::string inf;
    bool operator==(const Report&) const = default;
};

// The recorder's callback keeps a pointer to the fixture and appends to its list, so it must not
// outlive the test, and the list has to be cleared between two copies that are checked separately.
class DatahandlerTest : public ::testing::Test {
protected:
    TempDir dir;
    TAdvancedDatahandler handler;
    std::vector<Report> reports;
    PcbTagUserProcess recorder()
    {
        return [this](std::int32_t ges, std::int32_t done, const std::string& inf) {
            reports.push_back({ges, done, inf});
        };
    }
};

TEST_F(DatahandlerTest, WorkBufferIsZeroAfterZeroFill)
{
    ASSERT_EQ(handler.bufRW.size(), 5242881u);
    EXPECT_EQ(handler.bufRW[0], 0);
    EXPECT_EQ(handler.bufRW[5242880], 0);
    // Marks the first byte, one inside and the very last, so that a fill which skips pages or
    // stops one byte short is noticed.
    handler.bufRW[0] = 1;
    handler.bufRW[4096 * 3 + 5] = 2;
    handler.bufRW[5242880] = 3;
    handler.bufRW.zeroFill();
    const auto span = handler.bufRW.span();
    EXPECT_TRUE(std::all_of(span.begin(), span.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(DatahandlerTest, TemporaryNameReplacesExtension)
{
    // The folder name holds a dot as well, so the extension must be looked for in the file name
    // only. In the second call, which has no extension, a plain search for the last dot would cut
    // the path inside the folder.
    const std::regex stamped("/music\\.v1/song\\.20\\d{15}\\.melvane-" + std::to_string(getpid()) +
                             "-\\d+\\.tmp");
    EXPECT_TRUE(std::regex_match(handler.FIO_createtmpfilename("/music.v1/song.mp3"), stamped));
    EXPECT_TRUE(std::regex_match(handler.FIO_createtmpfilename("/music.v1/song"), stamped));
    // Two names in a row differ, also within one millisecond.
    EXPECT_NE(handler.FIO_createtmpfilename("/x/song.mp3"), handler.FIO_createtmpfilename("/x/song.mp3"));
}

TEST_F(DatahandlerTest, TemporaryStreamStartsEmpty)
{
    const std::string name = dir.file("x.tmp");
    writeFile(name, bytesOf("leftover"));
    // The file already holds eight bytes; without emptying it, writing three would leave
    // "newtover".
    TTagFileStream stream = handler.FIO_createtmpfilestream(name);
    stream.writeBuffer("new", 3);
    stream.close();
    EXPECT_EQ(readFile(name), bytesOf("new"));
}

TEST_F(DatahandlerTest, CopyReportsEveryChunk)
{
    const std::string source = dir.file("big.bin");
    const Bytes content = audioBytes(12000000, 5);
    writeFile(source, content);
    TTagFileStream in = TTagFileStream::openRead(source);
    TTagFileStream out = TTagFileStream::create(dir.file("copy.bin"));
    ASSERT_TRUE(handler.FIO_copyfiledata(in, out, "step", recorder(), 0, 0));
    out.close();
    // The first report comes with a total of 0, the second with the real size. After that the
    // count grows by one buffer of 5242881 bytes: twice that is 10485762, and the last 1514238
    // bytes get no report of their own.
    EXPECT_EQ(reports, (std::vector<Report>{{0, 0, "step"},
                                            {12000000, 0, "step"},
                                            {12000000, 5242881, "step"},
                                            {12000000, 10485762, "step"}}));
    EXPECT_EQ(readFile(dir.file("copy.bin")), content);

    reports.clear();
    TTagFileStream out2 = TTagFileStream::create(dir.file("copy2.bin"));
    // The input was read to its end by the first copy, so the copy has to place it at the given
    // start itself. The skipped 1000 bytes count as done from the beginning.
    ASSERT_TRUE(handler.FIO_copyfiledata(in, out2, "s", recorder(), 1000, 0));
    EXPECT_EQ(reports[1], (Report{12000000, 1000, "s"}));
    EXPECT_EQ(out2.size(), 12000000 - 1000);

    reports.clear();
    TTagFileStream out3 = TTagFileStream::create(dir.file("copy3.bin"));
    // A start equal to the size is no error: the copy succeeds, writes nothing and reports
    // everything as done.
    ASSERT_TRUE(handler.FIO_copyfiledata(in, out3, "e", recorder(), 12000000, 0));
    EXPECT_EQ(reports, (std::vector<Report>{{0, 0, "e"}, {12000000, 12000000, "e"}}));
    EXPECT_EQ(out3.size(), 0);

    reports.clear();
    TTagFileStream out4 = TTagFileStream::create(dir.file("copy4.bin"));
    // The last argument limits the number of bytes, here 100 from offset 10; the 0 in the earlier
    // calls means up to the end.
    ASSERT_TRUE(handler.FIO_copyfiledata(in, out4, "n", recorder(), 10, 100));
    out4.close();
    EXPECT_EQ(readFile(dir.file("copy4.bin")), Bytes(content.begin() + 10, content.begin() + 110));
}

TEST_F(DatahandlerTest, MoveReplacesTargetAndKeepsItsPermissions)
{
    const std::string target = dir.file("song.mp3");
    const std::string source = dir.file("song.tmp");
    writeFile(target, bytesOf("old"));
    // A mode that a newly created file would not usually get. A bare rename would bring along the
    // mode of the source, so the target's must be carried over.
    chmod(target.c_str(), 0640);
    writeFile(source, bytesOf("new"));
    ASSERT_TRUE(handler.FIO_movefile(source, target));
    EXPECT_EQ(readFile(target), bytesOf("new"));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // One name is left, so the source is gone after the move.
    EXPECT_EQ(dir.names().size(), 1u);
}

TEST_F(DatahandlerTest, MoveFailures)
{
    const std::string source = dir.file("a.tmp");
    writeFile(source, bytesOf("new"));
    // Turns the exception into its text; the fixed answer at the end makes a missing exception
    // fail the comparison.
    auto failure = [&](const std::string& from, const std::string& to) -> std::string {
        try {
            handler.FIO_movefile(from, to);
        } catch (const Exception& e) {
            return e.what();
        }
        return "no failure";
    };
    EXPECT_EQ(failure("", dir.file("b")), "Fehler beim Copy/Move");
    EXPECT_EQ(failure(source, ""), "Fehler beim Copy/Move");
    EXPECT_EQ(failure(dir.file("missing"), dir.file("b")), "Datei existiert nicht");
    // A target that cannot be replaced (a folder that is not empty).
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    writeFile(folder + "/inside", bytesOf("x"));
    EXPECT_EQ(failure(source, folder),
              folder + " Fehler beim entfernen/überschreiben der Datei " + source + " !");
    // The source must survive a failed move, as it holds the only copy of the new content.
    EXPECT_EQ(readFile(source), bytesOf("new"));
}

TEST_F(DatahandlerTest, CoverFromFile)
{
    const std::string png = dir.file("c.PNG");
    writeFile(png, bytesOf("pngbytes"));
    // The upper-case extension shows that the MIME type is chosen without regard to case.
    ASSERT_TRUE(handler.SetCoverFromFile(png, 3));
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(handler.fCovers[0].CoverMime, "image/png");
    EXPECT_EQ(handler.fCovers[0].CoverTypeText, "Cover (front)");
    EXPECT_EQ(*handler.fCovers[0].CoverStream, bytesOf("pngbytes"));

    const std::string gif = dir.file("c.gif");
    writeFile(gif, bytesOf("GIF89a"));
    // Type 25 has no text of its own here and falls back to "Other", and a .gif name leaves the
    // MIME type empty.
    ASSERT_TRUE(handler.SetCoverFromFile(gif, 25));
    EXPECT_EQ(handler.fCovers[1].CoverMime, "");
    EXPECT_EQ(handler.fCovers[1].CoverTypeText, "Other");

    EXPECT_THROW(handler.SetCoverFromFile(dir.file("missing.jpg"), 3), Exception);
    // The exception does not take the entry back: a third cover with an empty stream remains,
    // which a caller that catches it has to expect.
    ASSERT_EQ(handler.fCovers.size(), 3u);
    EXPECT_TRUE(handler.fCovers[2].CoverStream->empty());
    EXPECT_EQ(handler.fCovers[2].CoverMime, "");

    handler.ClearCovers();
    EXPECT_TRUE(handler.fCovers.empty());
}

// Minimal picture headers.
Bytes jpegHeader(std::uint16_t width, std::uint16_t height, std::uint8_t components)
{
    Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    // The segment length counts its own two bytes, the sample precision, height, width and
    // component count, 8 in all, plus three for each component: 17 for a colour picture. Height
    // comes before width.
    Bytes sof{0xFF, 0xC0, 0x00, static_cast<std::uint8_t>(8 + 3 * components), 8,
              static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
              static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), components};
    for (std::uint8_t c = 1; c <= components; ++c)
        sof = sof + Bytes{c, 0x11, 0};
    return b + sof + Bytes{0xFF, 0xD9};
}
// The 13 is the length of the header data: two sizes of four bytes and five single bytes. The four
// bytes after it are the checksum, left at zero, so these pictures decode only as long as the
// reader does not verify it.
Bytes pngHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth)
{
    return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + be32(13) + bytesOf("IHDR") + be32(width) +
           be32(height) + Bytes{depth, 2, 0, 0, 0} + Bytes{0, 0, 0, 0};
}
// The data offset 54 is the 14-byte file header plus the 40-byte info header. A negative height,
// which marks rows stored from the top down, goes in as two's complement.
Bytes bmpHeader(std::int32_t width, std::int32_t height, std::uint16_t bits)
{
    // Writes the low byte first, so 54 in four bytes is 36 00 00 00.
    auto le = [](std::uint32_t v, int n) {
        Bytes b;
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return b;
    };
    return bytesOf("BM") + le(54, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(width, 4) +
           le(static_cast<std::uint32_t>(height), 4) + le(1, 2) + le(bits, 2) + le(0, 4) + Bytes(20, 0);
}

TEST_F(DatahandlerTest, DecodedPictures)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::string mime;
        bool decoded;
        TCoverPictureKind kind;
        std::int32_t width, height, depth;
    };
    // Size and depth come from the bytes, while the kind also needs a matching label: a JPEG
    // labelled as PNG decodes but is Other. JPEG depth is eight bits for each component, so 24 or
    // 8. A 16-bit bitmap without compression uses five bits for each colour, hence 15, and the
    // height -7 is reported as 7.
    const Case cases[] = {
        {"jpeg", jpegHeader(640, 480, 3), "image/jpeg", true, TCoverPictureKind::Jpeg, 640, 480, 24},
        {"grey jpeg", jpegHeader(10, 20, 1), "image/jpg", true, TCoverPictureKind::Jpeg, 10, 20, 8},
        {"jpeg labelled png", jpegHeader(33, 44, 3), "image/png", true, TCoverPictureKind::Other, 33, 44, 24},
        {"png", pngHeader(300, 200, 8), "IMAGE/PNG", true, TCoverPictureKind::Png, 300, 200, 8},
        {"bmp", bmpHeader(5, -7, 24), "image/x-ms-bmp", true, TCoverPictureKind::Bitmap, 5, 7, 24},
        {"bmp 16", bmpHeader(5, 7, 16), "image/bmp", true, TCoverPictureKind::Bitmap, 5, 7, 15},
        {"garbage", bytesOf("not a picture at all"), "image/jpeg", false, {}, 0, 0, 0},
        {"cut jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, "image/jpeg", false, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        handler.ClearCovers();
        // The cover is added directly, because SetCoverFromFile would derive the label from the
        // file name and could not pair bytes with a wrong one.
        handler.fCovers.push_back(RCover{3, "", std::make_shared<TBytes>(c.bytes), c.mime});
        const auto picture = handler.GetNewCoverInstance(0);
        ASSERT_EQ(picture != nullptr, c.decoded) << c.what;
        if (!picture)
            continue;
        EXPECT_EQ(picture->kind, c.kind) << c.what;
        EXPECT_EQ(picture->width, c.width) << c.what;
        EXPECT_EQ(picture->height, c.height) << c.what;
        EXPECT_EQ(picture->colourDepth, c.depth) << c.what;
    }
    // One cover is left from the loop, so 1 is the first index past the end.
    EXPECT_EQ(handler.GetNewCoverInstance(1), nullptr);
    EXPECT_EQ(handler.GetNewCoverInstance(-1), nullptr);
}

// A save that fails half-way (the disk full: the file size limit is hit while writing the
// temporary file) leaves the original file as it was and no temporary file behind.
TEST_F(DatahandlerTest, FailedSaveLeavesFileByteIdentical)
{
    const std::string path = dir.file("song.mp3");
    const Bytes original = id3Tag(3, frame23("TIT2", latin1Text("Old"))) + audioBytes(300000, 9);
    writeFile(path, original);
    // The size limit holds for a whole process and cannot be raised again without privilege, so it
    // is set in a child and the test program stays unaffected.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit normally kills the process by this signal; when it is ignored, the
        // write fails with an error that the save has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // The 300000 audio bytes exceed the limit of 100000, so the temporary file cannot be
        // completed.
        rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        TAdvancedID3 id3(handler);
        handler.fTags.Title = "New";
        const bool saved = id3.savetofile_id3v2(path, false, nullptr, true);
        const bool expectedText = handler.fError.rfind("savtofileid3v2: Stream write error", 0) == 0;
        // Leaves without running destructors, since the child's copy of the fixture would
        // otherwise delete the folder that the parent still checks.
        _exit(saved ? 1 : (expectedText ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Separates a child that crashed from one that ended with a code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: save reported success, 2: unexpected error text";
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"song.mp3"});
}

}  // namespace
}  // namespace melvane
