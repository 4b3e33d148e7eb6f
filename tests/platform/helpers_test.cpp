/*
 * Tests random UUID text, folder listings by mask, the three-letter system language and the heap
 * statistics. Masks and locale names run through tables, while listings work on a real temporary
 * folder. The language tests replace environment variables within a block, and the memory test
 * compares readings taken around one large malloc.
 */
#include "platform/dirlist.h"
#include "platform/memory_stats.h"
#include "platform/random_uuid.h"
#include "platform/system_language.h"

#include "platform/platform_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace melvane {
namespace {

using testing::kSanitizedHeap;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// --- UUID ------------------------------------------------------------------------------------------

TEST(RandomUUID, VersionFourLowerCaseAndDistinct) {
    // A set drops duplicates, so a repeated UUID would leave fewer than 200 entries.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = NewRandomUUID();
        // Ends the test on a wrong length, so the fixed positions 14 and 19 below stay in range.
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t p = 0; p < uuid.size(); ++p) {
            // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(uuid[p], '-') << uuid;
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(uuid[p]), std::string::npos) << uuid;
            }
        }
        // Position 14 opens the third group and holds the version. Position 19 opens the fourth,
        // where the top two bits are 10, leaving 8, 9, a or b.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// --- directory listings ------------------------------------------------------------------------------

TEST(FileMask, WindowsStyleWildcards) {
    struct Case {
        const char* name;
        const char* mask;
        bool matches;
    };
    // The mask must cover the whole name, and letter case is ignored. A star may match nothing and
    // must be able to grow again after a false start: in "abcabd" against "*abd" the first "ab" is
    // followed by "c", so the match has to move on to the second. "?" takes one UTF-8 character,
    // not one byte, and "*.*" accepts a name without a dot.
    const Case cases[] = {
        {"afp0001.afpbin", "afp*.afpbin", true},
        {"afp.afpbin", "afp*.afpbin", true},
        {"AFP0001.AFPBIN", "afp*.afpbin", true},
        {"afp0001.afpbin.part", "afp*.afpbin", false},
        {"xafp1.afpbin", "afp*.afpbin", false},
        {"afp1.afpbi", "afp*.afpbin", false},
        {"afp1.afpbin.afpbin", "afp*.afpbin", true},
        {"a.txt", "?.txt", true},
        {"ab.txt", "?.txt", false},
        {"\xC3\xA4.txt", "?.txt", true},
        {"noext", "*.*", true},
        {"noext", "*", true},
        {"abcabd", "*abd", true},
        {"abc", "a*b*c*", true},
        {"abc", "a*d", false},
        {"", "*", true},
        {"x", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
}

TEST(ListFilesSorted, ByteOrderAndFilters) {
    TempFolder temp;
    for (const char* name : {"afp10.afpbin", "afp2.afpbin", "AFP3.afpbin", "afp_1.afpbin", "afp1.afpbin",
                             "afp\xC3\xA4.afpbin", "other.txt", "afpZ.afpbin"}) {
        WriteFile(temp.path() / name, "x");
    }
    // The folder and the link to it also match the mask, so only the check of the entry type keeps
    // them out of the default listing.
    fs::create_directory(temp.path() / "afpdir.afpbin");
    fs::create_symlink(temp.path() / "afp1.afpbin", temp.path() / "afp9link.afpbin");
    fs::create_directory_symlink(temp.path() / "afpdir.afpbin", temp.path() / "afpdirlink.afpbin");

    // Order goes by byte value, although matching ignores case: "A" sorts before "a", "afp10"
    // before "afp2" because "1" is below "2", and "Z" (5A) before "_" (5F) before the umlaut (C3).
    EXPECT_EQ(ListFilesSorted(temp.str(), "afp*.afpbin"),
              (std::vector<std::string>{"AFP3.afpbin", "afp1.afpbin", "afp10.afpbin", "afp2.afpbin",
                                        "afp9link.afpbin", "afpZ.afpbin", "afp_1.afpbin", "afp\xC3\xA4.afpbin"}));
    EXPECT_EQ(ListFilesSorted(temp.str(), "*", DirEntryFilter::Folders),
              (std::vector<std::string>{"afpdir.afpbin", "afpdirlink.afpbin"}));
    EXPECT_EQ(ListFilesSorted(temp.str(), "*.txt", DirEntryFilter::All), (std::vector<std::string>{"other.txt"}));
    // Eight files, one folder and two links make 11, so "." and ".." are not reported.
    EXPECT_EQ(ListFilesSorted(temp.str(), "*.*", DirEntryFilter::All).size(), 11u);
    EXPECT_TRUE(ListFilesSorted(temp.str() + "/missing", "*").empty());
}

// --- language ------------------------------------------------------------------------------------------

TEST(SystemLanguage, LocaleNamesToThreeLetterCodes) {
    // Only the language part before "_", "." or "@" counts, in either case. Names without a known
    // language, including "C" and empty text, fall back to English.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE", "deu"},       {"de_DE.UTF-8", "deu"}, {"de_AT@euro", "deu"}, {"en_US.UTF-8", "eng"},
        {"fr_CA", "fra"},       {"es", "spa"},          {"pt_BR.utf8", "por"}, {"nl_NL", "nld"},
        {"zh_CN.GB18030", "zho"}, {"nb_NO", "nob"},     {"fil_PH", "fil"},     {"C", "eng"},
        {"C.UTF-8", "eng"},     {"POSIX", "eng"},       {"", "eng"},           {"xx_YY", "eng"},
        {"DE_de", "deu"},
    };
    for (const auto& [locale, code] : cases) EXPECT_EQ(LanguageCode3FromLocale(locale), code) << locale;
}

TEST(SystemLanguage, LcAllBeforeLang) {
    {
        ScopedEnv all("LC_ALL", "it_IT.UTF-8");
        ScopedEnv lang("LANG", "de_DE.UTF-8");
        EXPECT_EQ(SystemLanguageCode3(), "ita");
    }
    {
        // An LC_ALL that is set but empty does not hide LANG.
        ScopedEnv all("LC_ALL", "");
        ScopedEnv lang("LANG", "de_DE.UTF-8");
        EXPECT_EQ(SystemLanguageCode3(), "deu");
    }
    {
        ScopedEnv all("LC_ALL", std::nullopt);
        ScopedEnv lang("LANG", std::nullopt);
        EXPECT_EQ(SystemLanguageCode3(), "eng");
    }
}

// --- memory --------------------------------------------------------------------------------------------

TEST(MemoryStats, LargeAllocationShowsAsMappedBlock) {
    if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
    const MemoryStats before = ReadMemoryStats();
    // 64 MiB lies above the highest mapping threshold that glibc reaches by its own adjustment, so
    // this block gets a mapping of its own instead of arena space.
    constexpr std::size_t kLarge = 64 * 1024 * 1024;
    // Kept in a volatile pointer so the compiler cannot drop the allocation.
    char* volatile block = static_cast<char*>(std::malloc(kLarge));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    block[kLarge - 1] = 1;
    const MemoryStats during = ReadMemoryStats();
    EXPECT_EQ(during.largeBlockCount, before.largeBlockCount + 1);
    // At least, not exactly: a mapping is rounded up to whole pages and also holds the allocator's
    // header.
    EXPECT_GE(during.largeAllocatedBytes, before.largeAllocatedBytes + kLarge);
    EXPECT_EQ(during.largeReservedBytes, during.largeAllocatedBytes);
    EXPECT_GT(during.mediumReservedBytes, 0u);
    EXPECT_GE(during.mediumReservedBytes, during.mediumAllocatedBytes);
    std::free(block);
    EXPECT_EQ(ReadMemoryStats().largeBlockCount, before.largeBlockCount);
}

}  // namespace
}  // namespace melvane
