// Files tagged by other programs are read right, and FLAC files written here are read right by
// other programs, with their audio unchanged. The tools make the audio at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_tools.h"
#include "tag_test_files.h"
#include "tags/flac_metadata_format.h"
#include "tags/tag_advanced_vorbis_unit.h"
#include "tags/tag_advanced_wav_unit.h"

namespace melvane {
namespace {

using tagtest::Quote;
using tagtest::RunShell;

// The absolute path picks the system interpreter that has mutagen, whatever python3 stands first
// in PATH.
constexpr char kPython[] = "/usr/bin/python3";

struct InteropFixture : testing::Test {
    tagtest::TempDir dir;
    // vorbis is built on handler, so handler has to be declared first. Loads leave their results
    // in handler, where the tests read them.
    TAdvancedDatahandler handler;
    TAdvancedVORBIS vorbis{handler};

    void requireTools(std::initializer_list<const char*> tools) {
        for (const char* tool : tools)
            if (!tagtest::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    }
    // Empties the results of earlier loads, so that an expectation can't pass on a value left from
    // the step before.
    void clear() {
        handler.fTags = {};
        handler.fMoreTags.clear();
        handler.ClearCovers();
    }
    // ASSERT_EQ needs a function returning void; output() returns a string and so uses EXPECT_EQ.
    void run(const std::string& command) { ASSERT_EQ(RunShell(command), 0) << command; }
    std::string output(const std::string& command) {
        std::string out;
        EXPECT_EQ(RunShell(command, &out), 0) << command;
        return out;
    }
    // One second of a stereo tone as WAV.
    std::string wave() {
        std::string name = dir.file("tone.wav");
        run("sox -n -r 44100 -c 2 -b 16 " + Quote(name) + " synth 1 sine 440");
        return name;
    }
    std::string png() {
        // The size 6x4 comes back as width and height in the mutagen output checked further down,
        // so change both together.
        std::string name = dir.file("cover.png");
        run("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=red:s=6x4 -frames:v 1 " +
            Quote(name));
        return name;
    }
    std::string flacFile() {
        // song.flac and cover.png are fixed names: the script in FlacTaggedByMutagenAndFfmpeg
        // finds the cover by replacing one with the other in its path.
        std::string name = dir.file("song.flac");
        run("flac -s -f " + Quote(wave()) + " -o " + Quote(name));
        return name;
    }
    // The decoded audio only: an attached picture would count as a video stream.
    std::string audioMd5(const std::string& name) {
        return output("ffmpeg -nostdin -loglevel error -i " + Quote(name) + " -map 0:a -f md5 -");
    }
    // The script is passed with -c, so the file name reaches it as sys.argv[1].
    std::string mutagen(const std::string& script, const std::string& name) {
        return output(std::string(kPython) + " -c " + Quote(script) + " " + Quote(name));
    }
    std::string keptValue(const std::string& upperName) const {
        for (const RAdvancedRawTag& raw : handler.fMoreTags)
            if (raw.framename == upperName) return raw.framewertString;
        return "<none>";
    }
};

TEST_F(InteropFixture, FlacTaggedByMetaflac) {
    requireTools({"sox", "flac", "metaflac", "ffmpeg"});
    std::string name = flacFile(), cover = png();
    // The lower-case tracknumber must still reach the Track field. In the picture argument 3 is
    // the front cover, and the empty parts between the bars let metaflac take MIME type and size
    // from the file.
    run("metaflac --set-tag=TITLE=Hällo --set-tag=ARTIST=Art --set-tag=tracknumber=4 "
        "--set-tag=DATE=2020 --set-tag=COMPOSER=Comp --set-tag=MOOD=calm "
        "--import-picture-from=" + Quote("3||||" + cover) + " " + Quote(name));
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_flac)) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.fTags.Title, "Hällo");
    EXPECT_EQ(handler.fTags.Artist, "Art");
    EXPECT_EQ(handler.fTags.Track, "4");
    EXPECT_EQ(handler.fTags.Year, "2020");
    EXPECT_EQ(handler.fTags.composer, "Comp");
    EXPECT_EQ(keptValue("MOOD"), "calm");
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(handler.fCovers[0].CoverType, 3);
    EXPECT_EQ(handler.fCovers[0].CoverMime, "image/png");
    EXPECT_EQ(*handler.fCovers[0].CoverStream, tagtest::readFile(cover));
}

TEST_F(InteropFixture, FlacWrittenHereReadByOthersWithTheAudioUnchanged) {
    requireTools({"sox", "flac", "metaflac", "ffmpeg"});
    std::string name = flacFile(), cover = png();
    run("metaflac --set-tag=TITLE=Old --set-tag=MOOD=calm " + Quote(name));
    // Two measures of the audio: a hash of what ffmpeg decodes, and the MD5 stored in the FLAC
    // header. The assertion below keeps two empty results from counting as equal.
    const std::string md5Before = audioMd5(name);
    const std::string streamMd5 = output("metaflac --show-md5sum " + Quote(name));
    ASSERT_FALSE(md5Before.empty());

    clear();
    // Loading first brings MOOD into handler: no line here sets it, yet it is expected in the
    // saved file.
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_flac));
    handler.fTags.Title = "Neuer Titel ä";
    handler.fTags.Artist = "Art";
    handler.fTags.composer = "Comp";
    handler.fTags.Track = "3";
    ASSERT_TRUE(handler.SetCoverFromFile(cover, 3));
    ASSERT_TRUE(vorbis.savetofile_vorbis(name, false, RTagtyp::tt_flac, {})) << handler.fError;

    EXPECT_EQ(audioMd5(name), md5Before);
    EXPECT_EQ(output("metaflac --show-md5sum " + Quote(name)), streamMd5);
    // flac -t decodes the whole file and compares the result with the stored MD5.
    EXPECT_EQ(RunShell("flac -s -t " + Quote(name)), 0);
    std::string list = output("metaflac --list " + Quote(name));
    EXPECT_NE(list.find("vendor string: reference tag_advanced_vorbis"), std::string::npos) << list;
    EXPECT_NE(list.find("comment[0]: TITLE=Neuer Titel ä"), std::string::npos) << list;
    EXPECT_NE(list.find("MIME type: image/png"), std::string::npos) << list;
    // The whole list is compared, so a leftover TITLE=Old would fail. The one composer field gives
    // two comments, ORGANIZATION and COMPOSER, and the kept MOOD comes after the fields.
    EXPECT_EQ(output("metaflac --export-tags-to=- " + Quote(name)),
              "TITLE=Neuer Titel ä\nARTIST=Art\nTRACKNUMBER=3\nORGANIZATION=Comp\n"
              "COMPOSER=Comp\nMOOD=calm\n");

    std::string seen = mutagen(
        "import sys, mutagen.flac\n"
        "f = mutagen.flac.FLAC(sys.argv[1])\n"
        "print(f['title'][0], f['artist'][0], f['composer'][0], f['mood'][0])\n"
        "p = f.pictures[0]\n"
        "print(p.type, p.mime, p.width, p.height, p.depth, len(p.data))\n",
        name);
    // 3 is the cover type given to SetCoverFromFile, 6 and 4 are the size from png(), and the last
    // number shows that the picture was embedded whole.
    EXPECT_EQ(seen, "Neuer Titel ä Art Comp calm\n3 image/png 6 4 8 " +
                        std::to_string(tagtest::readFile(cover).size()) + "\n");

    // Saving again gives the same file.
    tagtest::Bytes first = tagtest::readFile(name);
    // Nothing is changed between this load and save, so equal bytes show that ORGANIZATION and
    // COMPOSER, written from one field, don't pile up with a second round.
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_flac));
    ASSERT_TRUE(vorbis.savetofile_vorbis(name, false, RTagtyp::tt_flac, {}));
    EXPECT_EQ(tagtest::readFile(name), first);
}

TEST_F(InteropFixture, FlacTaggedByMutagenAndFfmpeg) {
    requireTools({"sox", "flac", "ffmpeg"});
    std::string name = flacFile(), cover = png();
    // Cover type 4 differs from the 3 used in the other tests, so a reader that assumed the front
    // cover would be caught. The script sets no width or height.
    mutagen("import sys, mutagen.flac\n"
            "f = mutagen.flac.FLAC(sys.argv[1])\n"
            "f['TITLE'] = 'Mutagen Title'\n"
            "f['album'] = 'Alb'\n"
            "f['ENCODER'] = 'enc'\n"
            "p = mutagen.flac.Picture()\n"
            "p.type = 4\n"
            "p.mime = 'image/png'\n"
            "p.data = open(sys.argv[1].replace('song.flac', 'cover.png'), 'rb').read()\n"
            "f.add_picture(p)\n"
            "f.save()\n",
            name);
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_flac));
    EXPECT_EQ(handler.fTags.Title, "Mutagen Title");
    EXPECT_EQ(handler.fTags.Album, "Alb");
    EXPECT_EQ(handler.fTags.encoder, "enc");
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(handler.fCovers[0].CoverType, 4);
    EXPECT_EQ(*handler.fCovers[0].CoverStream, tagtest::readFile(cover));

    std::string fromFfmpeg = dir.file("ff.flac");
    run("ffmpeg -nostdin -loglevel error -i " + Quote(wave()) +
        " -metadata title='FF Title' -metadata artist=FFArt -metadata genre=Jazz " +
        Quote(fromFfmpeg));
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(fromFfmpeg, RTagtyp::tt_flac));
    EXPECT_EQ(handler.fTags.Title, "FF Title");
    EXPECT_EQ(handler.fTags.Artist, "FFArt");
    EXPECT_EQ(handler.fTags.genre, "Jazz");
    // ffmpeg writes its own name and version here; rfind at position 0 tests the beginning alone,
    // so the version doesn't matter.
    EXPECT_EQ(handler.fTags.encoder.rfind("Lavf", 0), 0u) << handler.fTags.encoder;
}

TEST_F(InteropFixture, OggTaggedByOggencVorbiscommentMutagenAndFfmpeg) {
    requireTools({"sox", "oggenc", "vorbiscomment", "ffmpeg"});
    std::string name = dir.file("song.ogg");
    run("oggenc -Q -t 'Ogg Title' -a 'Ogg Artist' -c 'XYZ=1' -c 'COMMENT=Hi' -o " + Quote(name) +
        " " + Quote(wave()));
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_vorbis)) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.fTags.Title, "Ogg Title");
    EXPECT_EQ(handler.fTags.Artist, "Ogg Artist");
    EXPECT_EQ(handler.fTags.comment, "Hi");
    EXPECT_EQ(keptValue("XYZ"), "1");

    // A comment longer than one Ogg page: the items behind the page border are read right.
    std::string longText(70000, 'd');
    // An Ogg page holds at most 255 * 255 = 65025 bytes of data, so 70000 letters must run over a
    // border, with TITLE and ARTIST behind them. popen passes the command to the shell as one
    // argument, which Linux limits in length, so the text can't be made much longer.
    run("vorbiscomment -w -t " + Quote("DESCRIPTION=" + longText) + " -t 'TITLE=Behind' -t "
        "'ARTIST=Pages' " + Quote(name));
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_vorbis));
    EXPECT_EQ(handler.fTags.Title, "Behind");
    EXPECT_EQ(handler.fTags.Artist, "Pages");
    EXPECT_EQ(keptValue("DESCRIPTION"), longText);

    // f.delete() drops the comments of the step before, so ARTIST=Pages must be gone and Artist
    // stay empty after the load.
    mutagen("import sys, mutagen.oggvorbis\n"
            "f = mutagen.oggvorbis.OggVorbis(sys.argv[1])\n"
            "f.delete()\n"
            "f['title'] = 'Mutagen Ögg'\n"
            "f['date'] = '1999'\n"
            "f.save()\n",
            name);
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(name, RTagtyp::tt_vorbis));
    EXPECT_EQ(handler.fTags.Title, "Mutagen Ögg");
    EXPECT_EQ(handler.fTags.Year, "1999");
    EXPECT_EQ(handler.fTags.Artist, "");

    std::string fromFfmpeg = dir.file("ff.ogg");
    run("ffmpeg -nostdin -loglevel error -i " + Quote(wave()) +
        " -c:a libvorbis -metadata title='FF Ogg' -metadata album=FFAlb " + Quote(fromFfmpeg));
    clear();
    ASSERT_TRUE(vorbis.loadfromfile_vorbis(fromFfmpeg, RTagtyp::tt_vorbis));
    EXPECT_EQ(handler.fTags.Title, "FF Ogg");
    EXPECT_EQ(handler.fTags.Album, "FFAlb");
}

TEST_F(InteropFixture, WavInfoWrittenByFfmpeg) {
    requireTools({"sox", "ffmpeg"});
    TAdvancedWav wav(handler);
    std::string name = dir.file("info.wav");
    // Values of odd and even lengths: ffmpeg pads each to an even size.
    run("ffmpeg -nostdin -loglevel error -i " + Quote(wave()) +
        " -metadata title='Odd Title' -metadata artist=Even -metadata comment='Grüße' "
        "-metadata genre=Pop -metadata copyright='(c) 2024' " + Quote(name));
    clear();
    ASSERT_TRUE(wav.loadfromfile_wav(name, RTagtyp::tt_wav)) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    // Odd Title has 9 bytes, Even 4 and Grüße 7 in UTF-8. If a pad byte were not skipped, the
    // items behind it would be read from the wrong place.
    EXPECT_EQ(handler.fTags.Title, "Odd Title");
    EXPECT_EQ(handler.fTags.Artist, "Even");
    EXPECT_EQ(handler.fTags.comment, "Grüße");
    EXPECT_EQ(handler.fTags.genre, "Pop");
    EXPECT_EQ(handler.fTags.encoder.rfind("Lavf", 0), 0u) << handler.fTags.encoder;
}

}  // namespace
}  // namespace melvane
