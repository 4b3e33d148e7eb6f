/*
 * Tests the small helpers for paths, integer text, byte order, descriptor writes and casing, and
 * the UniqueFd owner. Most tests push a table of inputs and expected results through one helper
 * and name the failing row in the message. Those about files and descriptors use real ones, from a
 * temporary folder or a pipe, and ask the kernel for the outcome. The rows concentrate on edges
 * such as empty text, dangling links, overflow and bytes outside ASCII.
 */
#include "platform/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/platform_test_support.h"
#include "platform/unique_fd.h"

namespace melvane {
namespace {

using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// --- paths -----------------------------------------------------------------------------------

TEST(PathKinds, EachTestSeesWhatItNames) {
    // Creates one entry of each kind. "missing" is never created, which is what makes the
    // "dangling" link dangle.
    TempFolder temp;
    const fs::path root = temp.path();
    WriteFile(root / "file", "x");
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "file", root / "link-to-file");
    fs::create_symlink(root / "folder", root / "link-to-folder");
    fs::create_symlink(root / "missing", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    // Links are followed, so a link is judged by its target and a dangling one does not exist. The
    // FIFO is the row that separates FileExists from RegularFileExists: it is there and is no
    // folder, yet it is not a regular file. "file/below" treats a file as a folder, which the
    // system reports with a different error than a missing name; the answer must still be a plain
    // false.
    const struct {
        std::string path;
        bool exists, file, regular, folder;
    } cases[] = {
        {(root / "file").string(), true, true, true, false},
        {(root / "folder").string(), true, false, false, true},
        {(root / "link-to-file").string(), true, true, true, false},
        {(root / "link-to-folder").string(), true, false, false, true},
        {(root / "dangling").string(), false, false, false, false},
        {(root / "fifo").string(), true, true, false, false},
        {(root / "missing").string(), false, false, false, false},
        {(root / "file" / "below").string(), false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PathExists(c.path), c.exists);
        EXPECT_EQ(FileExists(c.path), c.file);
        EXPECT_EQ(RegularFileExists(c.path), c.regular);
        EXPECT_EQ(FolderExists(c.path), c.folder);
    }
}

TEST(PathParts, FolderOfAndTrailingSlash) {
    // A name without a slash gives ".", which can still be opened as a folder, and a file directly
    // below the root gives "/" rather than an empty string.
    const struct {
        const char* path;
        const char* folder;
    } folders[] = {
        {"/a/b/c.txt", "/a/b"}, {"/c.txt", "/"}, {"c.txt", "."}, {"a/", "a"}, {"", "."},
    };
    for (const auto& c : folders) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;

    // The slash is added only when missing. Empty text becomes "/", which means the root.
    const struct {
        const char* folder;
        const char* withSlash;
    } slashes[] = {{"/a/b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"", "/"}, {"/", "/"}};
    for (const auto& c : slashes) EXPECT_EQ(WithTrailingSlash(c.folder), c.withSlash) << c.folder;

    // All trailing slashes go, but a path made only of slashes keeps one, since removing it would
    // turn the root into an empty path. Empty text stays empty.
    const struct {
        const char* folder;
        const char* withoutSlash;
    } withouts[] = {{"/a/b//", "/a/b"}, {"/a/b", "/a/b"}, {"///", "/"}, {"/", "/"}, {"", ""}};
    for (const auto& c : withouts)
        EXPECT_EQ(WithoutTrailingSlashes(c.folder), c.withoutSlash) << c.folder;
}

TEST(PlainText, IntegerTextAsDelphiReadsIt) {
    // The sign is kept apart from an unsigned 32-bit magnitude, so "-17" is 17 plus a flag and the
    // caller decides which range fits. 4294967295 is 2^32 - 1, the largest magnitude; one more
    // gives no value instead of wrapping to 0. Spaces, a second sign, trailing letters and a
    // prefix without digits are refused as well.
    const struct {
        const char* text;
        bool ok, negative, hexadecimal;
        std::uint32_t magnitude;
    } cases[] = {
        {"0", true, false, false, 0},           {"+17", true, false, false, 17},
        {"-17", true, true, false, 17},         {"4294967295", true, false, false, 0xFFFFFFFF},
        {"4294967296", false, false, false, 0}, {"$fF", true, false, true, 0xFF},
        {"-0X10", true, true, true, 0x10},      {"$FFFFFFFF", true, false, true, 0xFFFFFFFF},
        {"$100000000", false, false, false, 0}, {"", false, false, false, 0},
        {"-", false, false, false, 0},          {"$", false, false, false, 0},
        {"0x", false, false, false, 0},         {" 1", false, false, false, 0},
        {"1 ", false, false, false, 0},         {"1a", false, false, false, 0},
        {"+-1", false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseIntegerText(c.text);
        // Stops here on a mismatch, because the lines below dereference the optional and must not
        // do so when it is empty.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->negative, c.negative);
        EXPECT_EQ(parsed->hexadecimal, c.hexadecimal);
        EXPECT_EQ(parsed->magnitude, c.magnitude);
    }
}

// --- integers --------------------------------------------------------------------------------

TEST(WriteAll, WritesEveryByteAndReportsAFailure) {
    TempFolder temp;
    const fs::path file = temp.path() / "out";
    std::string content(300000, 'x');  // more than one pipe or short write may take
    // A different last byte shows up a lost or misplaced tail.
    content[299999] = 'y';
    {
        // The inner block closes the descriptor before the file is read back.
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        EXPECT_TRUE(WriteAll(fd.get(), content));
        // An empty write succeeds and adds nothing, so the comparison below still holds.
        EXPECT_TRUE(WriteAll(fd.get(), ""));
    }
    EXPECT_EQ(testing::ReadFile(file), content);
    // Writing to a descriptor opened for reading fails at once, which gives a write error without
    // having to fill a disk.
    UniqueFd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(WriteAll(readOnly.get(), "a"));
}

TEST(ByteOrder, ReadsBothOrdersAndWritesLittleEndian) {
    // 0x82 and 0xF4 have the top bit set, so a reader that went through a signed char would extend
    // the sign and spoil the result.
    const std::uint8_t bytes[] = {0x01, 0x82, 0x03, 0xF4};
    EXPECT_EQ(ReadU16LE(bytes), 0x8201u);
    EXPECT_EQ(ReadU16BE(bytes), 0x0182u);
    EXPECT_EQ(ReadU24BE(bytes), 0x018203u);
    EXPECT_EQ(ReadU32LE(bytes), 0xF4038201u);
    EXPECT_EQ(ReadU32BE(bytes), 0x018203F4u);

    // The third byte is a guard: it must keep 0xAA, as only two bytes may be written. 0x12345 cut
    // to 16 bits is 0x2345, stored as 0x45, then 0x23.
    std::uint8_t out[3] = {0xAA, 0xAA, 0xAA};
    WriteU16LE(out, 0x12345);  // only the low 16 bits
    EXPECT_EQ(out[0], 0x45);
    EXPECT_EQ(out[1], 0x23);
    EXPECT_EQ(out[2], 0xAA);
}

// --- text ------------------------------------------------------------------------------------

TEST(PlainText, TrimAndCasing) {
    // The length is given because the text starts with a NUL, which would end a C string at once.
    // The "a" is written as \x61 since a plain one would be read as another digit of the escape
    // before it.
    EXPECT_EQ(Trim(std::string("\0 \t\x1F\x61 b\r\n\x20", 10)), "a b");
    EXPECT_EQ(Trim(" \xC3\xA4 "), "\xC3\xA4");
    EXPECT_EQ(Trim("\x7F\x61"), "\x7F\x61");  // DEL is above 32
    EXPECT_EQ(Trim("  "), "");

    // UpperCase and LowerCase touch ASCII letters only. UpperCaseDE also maps the umlauts, where
    // only the byte after C3 changes: A4 becomes 84. The sharp s, C3 9F, stays as it is.
    const std::string mixed = "aZ\xC3\xA4\xC3\x84\xC3\x9F\xC3\xBC\xC3\xB6-1";  // aZäÄßüö-1
    EXPECT_EQ(UpperCase(mixed), "AZ\xC3\xA4\xC3\x84\xC3\x9F\xC3\xBC\xC3\xB6-1");
    EXPECT_EQ(LowerCase(mixed), "az\xC3\xA4\xC3\x84\xC3\x9F\xC3\xBC\xC3\xB6-1");
    EXPECT_EQ(UpperCaseDE(mixed), "AZ\xC3\x84\xC3\x84\xC3\x9F\xC3\x9C\xC3\x96-1");
    // A lone C3 at the end and other C3 letters (é) stay.
    EXPECT_EQ(UpperCaseDE("\xC3\xA9\xC3"), "\xC3\xA9\xC3");
}

TEST(PlainText, WithTextReplacesTheFirstPlaceholderOnly) {
    struct Case {
        const char* pattern;
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {"Pfad %s existiert nicht!", "/tmp/a", "Pfad /tmp/a existiert nicht!"},
        {"%s", "", ""},
        {"ohne Platzhalter", "x", "ohne Platzhalter"},
        {"%s und %s", "a", "a und %s"},
        {"%s!", "50%s %d", "50%s %d!"},  // the text is not read as a pattern
        {"100 %% %s", "x", "100 %% x"},  // no printf rules
    };
    for (const Case& c : cases) EXPECT_EQ(WithText(c.pattern, c.text), c.expected) << c.pattern;
    const std::string longText(5000, 'x');  // longer than any fixed buffer would hold
    EXPECT_EQ(WithText("<%s>", longText), "<" + longText + ">");
}

// --- descriptor owner ------------------------------------------------------------------------

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The kernel hands out the lowest free descriptor number again, so each IsOpen check of a closed
// number holds only while nothing else has been opened since.
TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        UniqueFd read(fds[0]);
        UniqueFd write(fds[1]);
        // The source must end up empty; otherwise both destructors would close the same number.
        UniqueFd moved(std::move(read));
        EXPECT_FALSE(read.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        write = std::move(moved);  // closes the write end, takes the read end
        EXPECT_FALSE(IsOpen(fds[1]));
        EXPECT_TRUE(IsOpen(fds[0]));
        EXPECT_EQ(write.get(), fds[0]);
    }
    EXPECT_FALSE(IsOpen(fds[0]));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndResetClosesIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int released = -1;
    {
        UniqueFd owner(fds[0]);
        // After release the owner's destructor has nothing to close, so the descriptor outlives
        // the block and a new owner takes it over below.
        released = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(released, fds[0]);
    EXPECT_TRUE(IsOpen(fds[0]));
    UniqueFd owner(fds[0]);
    owner.reset(fds[1]);
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
    owner.reset();
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(owner.get(), -1);
}

}  // namespace
}  // namespace melvane
