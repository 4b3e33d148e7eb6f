// Items of MP4-family files, through the facade.
#include <gtest/gtest.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <algorithm>
#include <string>

#include "tags/filetype_unit.h"
#include "tags/mp4_box_format.h"
#include "tags/tag_advanced_mp4_unit.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"
#include "format_tools.h"
#include "tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

// The size field counts its own eight header bytes, so a payload of 20 bytes gives a box of size
// 28 and an empty payload one of size 8. The type has to be four bytes long, since nothing here
// pads or checks it; a different length would shift the payload against the size.
Bytes Box(const std::string& type, const Bytes& payload)
{
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + bytesOf(type) + payload;
}

// The smallest file TagLib takes for MP4: ftyp, a movie box with its header, media data.
Bytes Mp4File(const Bytes& media)
{
    // The movie box stands in front of the media data. Items added to it later make it grow and
    // move the media data towards the end, so a test has to search a saved file for the media
    // bytes and can't expect them at a fixed offset.
    return Box("ftyp", bytesOf("M4A ") + Bytes{0, 0, 2, 0} + bytesOf("M4A isom")) +
           Box("moov", Box("mvhd", Bytes(100, 0))) + Box("mdat", media);
}

// A small JPEG as the picture reader and the MP4 type take it.
Bytes Jpeg() { return Bytes{0xFF, 0xD8, 0xFF, 0xE0} + audioBytes(300, 4) + Bytes{0xFF, 0xD9}; }

bool Contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Each test gets a fresh directory and a fresh tag object. Within one test the tag object is
// reused, so edits made between a load and a save live in it and are still there for the next save
// unless another load replaces them.
class Mp4Test : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    TempDir dir;
    TAdvancedTag tag;
    // Kept as a member so that a test can look for exactly these bytes after a save.
    Bytes media = audioBytes(3000, 8);

    // Writes the small MP4 file anew on each call, so calling it twice with the same name throws
    // away the items the first file had gained.
    std::string file(const std::string& name = "song.m4a")
    {
        const std::string path = dir.file(name);
        writeFile(path, Mp4File(media));
        return path;
    }
    // Sets items as other programs do, through TagLib itself.
    void setItems(const std::string& path, const std::function<void(TagLib::MP4::Tag&)>& edit)
    {
        // The false skips the audio properties, which this small file has no real data for. The
        // file object is closed when the helper returns, before the facade opens the same path.
        TagLib::MP4::File mp4(path.c_str(), false);
        // A failed ASSERT in a helper returns from the helper alone. The calling test runs on, and
        // its later expectations fail as well.
        ASSERT_TRUE(mp4.isValid());
        edit(*mp4.tag());
        ASSERT_TRUE(mp4.save());
    }
    // A file whose boxes do not fit into each other: neither loaded nor saved, left as it is.
    void expectRefused(const std::string& path, const Bytes& content)
    {
        // Needs a directory that holds no file but this one, because the last check counts the
        // names in it. A count of one also shows that the refused save left no temporary file
        // behind.
        writeFile(path, content);
        EXPECT_FALSE(tag.loadfromfile(path, true));
        EXPECT_EQ(tag.Error(), path + ": MP4 box sizes do not fit into each other (loadfromfile_mp4)");
        // Gives the save something to write, so that the refusal can't be mistaken for a save with
        // nothing to do.
        tag.setTitle("x");
        EXPECT_FALSE(tag.savetofile(path, nullptr, true));
        EXPECT_EQ(tag.Error(), "savtofilemp4: " + path + ": MP4 box sizes do not fit into each other");
        EXPECT_EQ(readFile(path), content);
        EXPECT_EQ(dir.names().size(), 1u);
    }
    TagLib::MP4::Item itemOf(const std::string& path, const std::string& key)
    {
        TagLib::MP4::File mp4(path.c_str(), false);
        return mp4.tag()->item(TagLib::String(key, TagLib::String::UTF8));
    }
};

TEST_F(Mp4Test, AllFieldsAndAPictureRoundTripWithoutAnId3Tag)
{
    // The four names cover the extensions and an upper case one. Each makes a file of its own,
    // which is why the directory has to hold four names at the end.
    for (const std::string name : {"song.m4a", "book.m4b", "film.mp4", "UPPER.M4A"}) {
        const std::string path = file(name);
        ASSERT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
        EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_mp4);
        EXPECT_FALSE(tag.TagPresent());
        RAdvancedTags fields;
        fields.Title = "Titel \xC3\xA4";
        fields.Artist = "Artist";
        fields.Album = "Album";
        // Number and total share one text here, while the file keeps them as a pair of integers;
        // the check of "trkn" further down expects 5 as the first of them.
        fields.Track = "5/12";
        fields.Year = "2020";
        fields.genre = "Rock";
        fields.comment = "Kommentar";
        fields.orgartist = "Original";
        fields.composer = "Komponist";
        fields.url = "http://example.org/";
        fields.copyright = "(c) 2020";
        fields.encoder = "enc";
        fields.bpm = "128";
        fields.v_groups = "A,B";
        fields.v_rating = 4;
        fields.v_synchpos = 1500;
        tag.setsupportedtags(fields);
        // The cover is added after the load, and each round expects exactly one cover. A load that
        // left the covers of the round before in place would make it two from the second file on.
        tag.dataHandler().fCovers.push_back(RCover{3, "Cover (front)", std::make_shared<TBytes>(Jpeg()), "image/jpeg"});
        ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();

        const Bytes saved = readFile(path);
        // Bytes 4 to 7 hold the type of the first box. An ID3v2 tag put in front of the file would
        // push "ftyp" away from there.
        EXPECT_EQ(std::string(saved.begin() + 4, saved.begin() + 8), "ftyp") << name;
        EXPECT_TRUE(Contains(saved, media)) << name;
        ASSERT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
        EXPECT_TRUE(tag.TagPresent());
        EXPECT_EQ(tag.supportedtags(), fields) << name;
        ASSERT_EQ(tag.Covers().size(), 1u);
        EXPECT_EQ(*tag.Covers()[0].CoverStream, Jpeg());
        EXPECT_EQ(tag.Covers()[0].CoverMime, "image/jpeg");
        // Every item the save wrote must be claimed by a field or a cover on reading. One that
        // wasn't would turn up in this list and be handled twice.
        EXPECT_TRUE(tag.moretags().empty());
        // The facade is bypassed here: a field written and read back under the same wrong name
        // would pass the comparison above, but not a look at the items themselves. The rating is
        // stored as text, track and tempo as integers.
        EXPECT_EQ(itemOf(path, "----:com.apple.iTunes:RATING").toStringList().toString().to8Bit(), "4");
        EXPECT_EQ(itemOf(path, "trkn").toIntPair().first, 5);
        EXPECT_EQ(itemOf(path, "tmpo").toInt(), 128);
    }
    EXPECT_EQ(dir.names().size(), 4u);
}

TEST_F(Mp4Test, OtherItemsAreKeptUnlessTheCallerDropsThem)
{
    const std::string path = file();
    setItems(path, [](TagLib::MP4::Tag& mp4) {
        mp4.setItem("aART", TagLib::StringList("Album Artist"));
        mp4.setItem(TagLib::String("\251lyr", TagLib::String::Latin1), TagLib::StringList("la la"));
        mp4.setItem("disk", TagLib::MP4::Item(1, 2));
        mp4.setItem("----:com.apple.iTunes:MusicBrainz Track Id", TagLib::StringList("abc"));
    });
    ASSERT_TRUE(tag.loadfromfile(path, true));
    std::vector<std::string> kept;
    for (const RAdvancedRawTag& item : tag.moretags()) {
        EXPECT_EQ(item.frametype, RTagtyp::tt_mp4);
        kept.push_back(item.framename + "=" + item.framewertString);
    }
    // Sorting makes the check independent of the order in which the items are read. Strings
    // compare by unsigned bytes, so the name starting with C2 comes last, after the ones starting
    // with a hyphen, "a" and "d".
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"----:com.apple.iTunes:MusicBrainz Track Id=abc",
                                              "aART=Album Artist", "disk=1/2", "\xC2\xA9lyr=la la"}));

    // Changing one field must not cost the file the items the facade has no field for.
    tag.setTitle("T");
    ASSERT_TRUE(tag.savetofile(path, nullptr, true));
    EXPECT_EQ(itemOf(path, "aART").toStringList().toString().to8Bit(), "Album Artist");
    EXPECT_EQ(itemOf(path, "disk").toIntPair().second, 2);

    // The list is what the next save goes by: an entry erased from it is removed from the file,
    // and the disk item, still listed, stays. There is no load between the two saves, so the list
    // must also survive the first one.
    auto& items = tag.dataHandler().fMoreTags;
    std::erase_if(items, [](const RAdvancedRawTag& item) { return item.framename == "aART"; });
    ASSERT_TRUE(tag.savetofile(path, nullptr, true));
    EXPECT_FALSE(itemOf(path, "aART").isValid());
    EXPECT_TRUE(itemOf(path, "disk").isValid());

    // Unlike the save before, this removes the items the list still names, the disk item among
    // them. The load that follows is what shows it, as the expectations read the tag object.
    ASSERT_TRUE(tag.kill(path, nullptr)) << tag.Error();
    ASSERT_TRUE(tag.loadfromfile(path, true));
    EXPECT_FALSE(tag.TagPresent());
    EXPECT_TRUE(tag.moretags().empty());
    EXPECT_EQ(tag.Title(), "");
}

TEST_F(Mp4Test, TrackYearAndBpmTexts)
{
    const std::string path = file();
    // A total of 0 means that none is known, so the pair 3 and 0 reads as "3" and not as "3/0". Of
    // the timestamp the year field shows the first four digits.
    setItems(path, [](TagLib::MP4::Tag& mp4) {
        mp4.setItem(TagLib::String("\251day", TagLib::String::Latin1), TagLib::StringList("2001-05-03T12:00:00Z"));
        mp4.setItem("trkn", TagLib::MP4::Item(3, 0));
    });
    ASSERT_TRUE(tag.loadfromfile(path, true));
    EXPECT_EQ(tag.Year(), "2001");
    EXPECT_EQ(tag.Track(), "3");

    // In the three number columns -1 stands for an item that must not be in the file, which keeps
    // it apart from a stored 0 such as the missing total of track "7".
    struct Case {
        std::string track, bpm, year;
        int trackNumber, trackTotal, tempo;
        std::string day;
    };
    // The rows build on each other and can't be reordered. The second replaces the date, because
    // 2020 is not the year of the stored timestamp, and leaves 8, 10 and 100; the third expects
    // just these values to survive its texts without numbers.
    const Case cases[] = {
        {"7", "99", "2001", 7, 0, 99, "2001-05-03T12:00:00Z"},  // the date stays beside its year
        {" 8 / 10 ", "100", "2020", 8, 10, 100, "2020"},
        {"Seite A", "fast", "2020", 8, 10, 100, "2020"},  // no numbers: the items stay as they are
        {"", "", "", -1, -1, -1, ""},                      // empty: the items go
    };
    for (const Case& c : cases) {
        tag.setTrack(c.track);
        tag.setBpm(c.bpm);
        tag.setYear(c.year);
        ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();
        const auto track = itemOf(path, "trkn"), tempo = itemOf(path, "tmpo");
        // The literal is split because a hex escape takes in every hex digit that follows: in one
        // piece, the "d" and "a" of "day" would become part of it.
        const auto day = itemOf(path, "\xC2\xA9" "day");
        EXPECT_EQ(track.isValid() ? track.toIntPair().first : -1, c.trackNumber) << c.track;
        EXPECT_EQ(track.isValid() ? track.toIntPair().second : -1, c.trackTotal) << c.track;
        EXPECT_EQ(tempo.isValid() ? tempo.toInt() : -1, c.tempo) << c.bpm;
        EXPECT_EQ(day.isValid() ? day.toStringList().toString().to8Bit(true) : "", c.day) << c.year;
        // Brings the fields back in line with the file, so that the next row starts from what was
        // stored and not from the texts set here.
        ASSERT_TRUE(tag.loadfromfile(path, true));
    }
}

TEST_F(Mp4Test, PicturesOnlyWhenAskedForAndOfKindsMp4Names)
{
    const std::string path = file();
    ASSERT_TRUE(tag.loadfromfile(path, true));
    auto& covers = tag.dataHandler().fCovers;
    covers.push_back(RCover{3, "", std::make_shared<TBytes>(Jpeg()), "image/jpeg"});
    // With the MIME type left empty, the kind has to come from the first bytes of the picture; the
    // check below expects "image/png" for it.
    covers.push_back(RCover{4, "", std::make_shared<TBytes>(Bytes{0x89, 'P', 'N', 'G'} + audioBytes(50)), ""});
    // A picture of a kind MP4 has no code for is left out, and the save still reports success. Two
    // of the three covers come back.
    covers.push_back(RCover{3, "", std::make_shared<TBytes>(audioBytes(60)), "image/tiff"});  // no MP4 kind
    ASSERT_TRUE(tag.savetofile(path, nullptr, true));
    ASSERT_TRUE(tag.loadfromfile(path, true));
    ASSERT_EQ(tag.Covers().size(), 2u);
    EXPECT_EQ(tag.Covers()[1].CoverMime, "image/png") << "the kind told by the picture itself";

    // Also shows that a load without pictures clears the two left by the load before it.
    ASSERT_TRUE(tag.loadfromfile(path, false));
    EXPECT_TRUE(tag.Covers().empty());
}

TEST_F(Mp4Test, Id3v1WritesNothingIntoMp4Files)
{
    const std::string path = file();
    const Bytes before = readFile(path);
    // Both start as true, so the false values below can only come from the call.
    bool read = true, write = true;
    TSimpleTag::tagsupport(path, read, write);
    EXPECT_FALSE(read);
    EXPECT_FALSE(write);
    TSimpleTag simple;
    simple.setTitle("v1");
    EXPECT_FALSE(simple.savetofile(path));
    EXPECT_FALSE(simple.kill(path));
    EXPECT_EQ(readFile(path), before);
    // An .m4a without the MP4 signature is what it was before: an ID3 carrier.
    TSimpleTag::tagsupport(dir.file("missing.m4a"), read, write);
    // The call before left this false, so the true is set by this call. The file does not exist,
    // which leaves no signature to find.
    EXPECT_TRUE(write);
}

TEST(Mp4Boxes, SizesMustFitIntoEachOther)
{
    const Bytes ftyp = Box("ftyp", bytesOf("M4A ")), mvhd = Box("mvhd", Bytes(20, 0));
    // The boxes are counted from the inside out: 9 bytes of data make a box of 17, the name box
    // around it has 25 and the list 33.
    const Bytes ilst = Box("ilst", Box("\xA9nam", Box("data", Bytes{0, 0, 0, 1, 0, 0, 0, 0, 'T'})));
    // A size of 1 says that the real size follows the type as a 64-bit number. The 24 covers 8
    // bytes of normal header, 8 of long size and 8 of data.
    Bytes large = be32(1) + bytesOf("mdat") + be32(0) + be32(24) + Bytes(8, 7);  // 64-bit size
    // The box is 36 bytes long, 8 of its own and 28 of its child. With 40 added it claims 76. The
    // sum stays below 256, so changing the lowest size byte is enough.
    Bytes lying = Box("moov", mvhd);
    lying[3] += 40;  // the movie box claims more than the file holds
    // Bytes 8 to 11 are the size of the inner box. It goes from 36 to 40, while only 36 bytes are
    // left in the movie box behind its header.
    Bytes child = Box("moov", Box("udta", mvhd));
    child[11] += 4;  // its child claims more than the movie box holds
    struct Case {
        const char* what;
        Bytes file;
        bool consistent;
    };
    // Size 0 means "to the end of the file" and is accepted at the top level only. A chunk offset
    // table has 4 bytes of version and flags, a count, then the entries: 8 bytes hold two entries
    // of "stco", so a count of 3 is refused, and one of "co64", so a count of 2 is refused. Seven
    // bytes of padding are too few for a box header and may follow the last box.
    const Case cases[] = {
        {"plain", ftyp + Box("moov", mvhd) + Box("mdat", Bytes(30, 1)), true},
        {"items with an ISO meta box", ftyp + Box("moov", Box("udta", Box("meta", Bytes(4, 0) + ilst))), true},
        {"QuickTime meta box", ftyp + Box("moov", Box("udta", Box("meta", ilst))), true},
        {"media data to the end", ftyp + Box("moov", mvhd) + be32(0) + bytesOf("mdat") + Bytes(50, 2), true},
        {"64-bit size", ftyp + Box("moov", mvhd) + large, true},
        {"padding after the last box", ftyp + Box("moov", mvhd) + Bytes(7, 0), true},
        {"ID3v1 block after the movie", ftyp + Box("moov", mvhd) + bytesOf("TAG") + Bytes(125, 'x'), true},
        {"box larger than the file", ftyp + lying, false},
        {"child larger than its parent", ftyp + child, false},
        {"size below the header", ftyp + be32(4) + bytesOf("moov") + Bytes(20, 0), false},
        {"garbage before the movie", ftyp + bytesOf("garbage that is no box") + Box("moov", mvhd), false},
        {"chunk offsets as counted", ftyp + Box("moov", Box("trak", Box("stco", Bytes(4, 0) + be32(2) + Bytes(8, 1)))), true},
        {"chunk offsets counted beyond the table",
         ftyp + Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl", Box("stco", Bytes(4, 0) + be32(3) + Bytes(8, 1))))))),
         false},
        {"64-bit chunk offsets counted beyond the table", ftyp + Box("moov", Box("trak", Box("co64", Bytes(4, 0) + be32(2) + Bytes(8, 1)))), false},
        {"size 0 inside a container", ftyp + Box("moov", mvhd + be32(0) + bytesOf("free") + Bytes(8, 0)), false},
        {"meta child larger than the meta box",
         ftyp + Box("moov", Box("udta", Box("meta", Bytes(4, 0) + ilst + be32(500) + bytesOf("free") + Bytes(8, 0)))),
         false},
    };
    for (const Case& c : cases) {
        // The reader contract: copy what there is and return the number of bytes copied, fewer
        // than asked for near the end and 0 behind it. The offset is compared first because the
        // unsigned subtraction would wrap around otherwise.
        const mp4::BytesAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            const std::size_t n = offset < c.file.size() ? std::min(out.size(), c.file.size() - offset) : 0;
            std::copy_n(c.file.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
            return n;
        };
        EXPECT_EQ(mp4::BoxesConsistent(c.file.size(), read), c.consistent) << c.what;
    }
}

// A meta box whose children read as boxes both with and without the 4 bytes of version and
// flags: the walk with them finds a meta box (size at 4, type at 8) around the nested box, the
// walk without them a box of 24 bytes (size at 0) and then the nested box. Junk after it fails
// both walks, so each level walks what it holds twice.
Bytes AmbiguousMeta(const Bytes& nested)
{
    constexpr std::uint32_t kFirstBoxSize = 24;
    // This box starts at 4 and has to end where the nested box ends, at 24 plus its size. For a
    // nested box of 100 bytes that makes 120, as 4 + 120 = 124 = 24 + 100. Both walks then arrive
    // at the same junk.
    const auto innerMetaSize = static_cast<std::uint32_t>(kFirstBoxSize + nested.size() - 4);
    const Bytes body = be32(kFirstBoxSize) + be32(innerMetaSize) + bytesOf("meta") + Bytes(4, 0) +
                       Box("free", {}) + nested + be32(0xFFFFFFFF) +
                       bytesOf("junk");
    return Box("meta", body);
}

TEST(Mp4Boxes, MetaBoxesReadTwoWaysStayWithinTheBoxLimit)
{
    const Bytes freeBox = Box("free", {});
    Bytes nested;
    for (int i = 0; i < 20000; ++i)
        nested.insert(nested.end(), freeBox.begin(), freeBox.end());
    nested = Box("meta", nested);
    // Each level is walked in two ways and each way walks the level below again, so four levels
    // reach the innermost box 2 * 2 * 2 * 2 = 16 times. With its 20000 children that would be
    // 320000 headers from a file of little more than 160000 bytes if nothing bounded the walk.
    for (int level = 0; level < 4; ++level)
        nested = AmbiguousMeta(nested);
    const Bytes file = Box("ftyp", bytesOf("M4A ")) + Box("moov", Box("udta", nested));
    std::size_t reads = 0;
    const mp4::BytesAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        ++reads;
        const std::size_t n = offset < file.size() ? std::min(out.size(), file.size() - offset) : 0;
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        return n;
    };
    // The junk alone makes the answer false, so this line says nothing about the limit. The number
    // of reads below does.
    EXPECT_FALSE(mp4::BoxesConsistent(file.size(), read));
    // Every box header is one read; the limit on boxes holds for all ways of reading them.
    EXPECT_LE(reads, mp4::kMaxBoxes + 1);
}

TEST_F(Mp4Test, BrokenFilesFailAndStayUnchanged)
{
    const std::string path = dir.file("broken.m4a");
    // The box is 116 bytes long, 0x74. With 0x10 in the third size byte it claims 0x1074, that is
    // 4212 bytes, while 716 are left in the file from its start.
    Bytes lying = Box("moov", Box("mvhd", Bytes(100, 0)));
    lying[2] = 0x10;  // claims 1 MB more than there is: TagLib would take it at its word
    for (const Bytes& broken : {Box("ftyp", bytesOf("M4A ")) + bytesOf("garbage that is no box at all") + audioBytes(600),
                                Box("ftyp", bytesOf("M4A ")) + lying + audioBytes(600)})
        expectRefused(path, broken);
    // Boxes that fit but make no MP4 file TagLib reads.
    const Bytes noMovie = Box("ftyp", bytesOf("M4A ")) + Box("mdat", audioBytes(600));
    // The sizes fit here, so the box check passes and the failure comes from opening the file. The
    // messages differ from those of the box check, which tells the two reasons apart.
    writeFile(path, noMovie);
    EXPECT_FALSE(tag.loadfromfile(path, true));
    EXPECT_EQ(tag.Error(), path + " konnte nicht geöffnet werden! (loadfromfile_mp4)");
    tag.setTitle("x");
    EXPECT_FALSE(tag.savetofile(path, nullptr, true));
    EXPECT_EQ(tag.Error(), "savtofilemp4: " + path + " konnte nicht geöffnet werden!");
    EXPECT_EQ(readFile(path), noMovie);
    EXPECT_EQ(dir.names().size(), 1u);
}

TEST_F(Mp4Test, ChunkOffsetTableCountingMoreThanItHoldsIsRefused)
{
    if (!HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    // A chunk offset table claiming millions of entries: TagLib's save would run through them
    // for minutes and write boxes that do not fit into each other.
    const std::string path = dir.file("odd.m4a");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.2 -c:a aac -metadata title=T " +
                       Quote(path)),
              0);
    Bytes bytes = readFile(path);
    const Bytes stco = bytesOf("stco");
    const auto at = std::search(bytes.begin(), bytes.end(), stco.begin(), stco.end());
    ASSERT_NE(at, bytes.end());
    // The file must load before it is changed. Only then does the refusal below come from the one
    // byte altered and not from something else in the file. The search has to hit the box type
    // itself, as the offsets below count from there.
    ASSERT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
    *(at + 4 + 4 + 1) = 0x25;  // behind the version and flags, the entry count's second byte
    // With 0x25 in that byte the count is at least 0x250000, or 2424832 entries, in a table made
    // for a fraction of a second of sound.
    expectRefused(path, bytes);
}

}  // namespace
}  // namespace melvane
