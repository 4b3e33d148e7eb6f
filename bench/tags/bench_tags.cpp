// Tag reading of a mixed corpus through the facade against TagLib's FileRef (without audio
// properties), and saving a 10 MB MP3 with a new title against copying the file.
// The fixtures are made at start-up with ffmpeg in a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/wavfile.h>

#include "tags/filetype_unit.h"
#include "tags/tag_advanced_unit.h"

namespace {

namespace fs = std::filesystem;

// `ready` becomes true only after every step has worked. `folder` is set before the first of them,
// so main can clean up after a failed start too.
struct Corpus {
    fs::path folder;
    std::vector<std::string> files;  // MP3 with picture, FLAC with picture, Ogg, WAV
    std::string bigMp3;              // about 10 MB
    bool ready = false;
};

// True only for exit status 0. The command is passed to the shell unquoted, so paths in it must
// hold no blanks; the mkdtemp folder meets this.
bool shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void writeCover(const fs::path& path)
{
    // A 60 KB picture: a JPEG start followed by filler, as a stand-in for a typical cover.
    std::ofstream out(path, std::ios::binary);
    const unsigned char start[] = {0xFF, 0xD8, 0xFF, 0xE0};
    out.write(reinterpret_cast<const char*>(start), sizeof start);
    // The pattern repeats every 256 bytes; with the start the file has 60,004 bytes.
    for (int i = 0; i < 60000; ++i)
        out.put(static_cast<char>(i * 31));
}

// Any failing step returns early with `ready` still false, and the benchmarks then report an error
// instead of running.
Corpus makeCorpus()
{
    Corpus corpus;
    char pattern[] = "/tmp/melvane-bench-tags-XXXXXX";
    corpus.folder = mkdtemp(pattern);
    const std::string f = corpus.folder.string() + "/";
    const std::string tone = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=30 ";
    // Used for Ogg and WAV only. MP3 and FLAC also need a picture and get their tags from the
    // facade further down, with the same values.
    const std::string meta = " -metadata title=Titel -metadata artist=Artist -metadata album=Album "
                             "-metadata track=3 -metadata date=2001 -metadata genre=Rock ";
    // `-id3v2_version 0` makes ffmpeg leave out the ID3v2 tag. The big file gets its size from 640
    // s * 128000 / 8 = 10,240,000 bytes.
    if (!shell(tone + "-c:a libmp3lame -b:a 128k -id3v2_version 0 " + f + "song.mp3") ||
        !shell(tone + "-c:a flac " + f + "song.flac") ||
        !shell(tone + "-c:a libvorbis" + meta + f + "song.ogg") ||
        !shell(tone + "-c:a pcm_s16le" + meta + f + "song.wav") ||
        !shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=640 -c:a libmp3lame "
               "-b:a 128k -id3v2_version 0 " + f + "big.mp3"))
        return corpus;
    writeCover(f + "cover.jpg");
    // The benchmarks use TAdvancedTag only after asking corpus(), so this has run before any of
    // their reads.
    melvane::InitFileTypes("", "", "");
    melvane::TAdvancedTag tag;
    // The title set here must stay the same as in `meta`, since the read benchmarks check all four
    // files for "Titel".
    for (const std::string name : {"song.mp3", "song.flac"}) {
        if (!tag.loadfromfile(f + name, true))
            return corpus;
        tag.setTitle("Titel");
        tag.setArtist("Artist");
        tag.setAlbum("Album");
        tag.setTrack("3");
        tag.setYear("2001");
        tag.setGenre("Rock");
        tag.SetCoverFromFile(f + "cover.jpg", 3);
        if (!tag.savetofile(f + name, nullptr, true))
            return corpus;
    }
    // The order is fixed: BM_ReadOne_* take their argument as an index into this list.
    corpus.files = {f + "song.mp3", f + "song.flac", f + "song.ogg", f + "song.wav"};
    corpus.bigMp3 = f + "big.mp3";
    corpus.ready = true;
    return corpus;
}

// Made on the first call. Each benchmark asks for it ahead of its loop, so the ffmpeg runs are not
// timed.
Corpus& corpus()
{
    static Corpus instance = makeCorpus();
    return instance;
}

void BM_ReadCorpus_Facade(benchmark::State& state)
{
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    melvane::TAdvancedTag tag;
    for (auto _ : state) {
        for (const std::string& file : corpus().files) {
            // The title is checked so that a read that finds nothing cannot pass as a fast one.
            if (!tag.loadfromfile(file, true) || tag.Title() != "Titel") {
                state.SkipWithError(("facade read failed: " + file + " " + tag.Error()).c_str());
                return;
            }
            benchmark::DoNotOptimize(tag.Covers().size());
        }
    }
    // Counts files, four per iteration, so the rate is files per second.
    state.SetItemsProcessed(state.iterations() * corpus().files.size());
}

void BM_ReadCorpus_TagLib(benchmark::State& state)
{
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    for (auto _ : state) {
        for (const std::string& file : corpus().files) {
            // A file that TagLib cannot open gives a null ref, which has to be ruled out before
            // file() and tag() are used.
            TagLib::FileRef ref(file.c_str(), false);
            // TagLib's WAV tag is the ID3v2 chunk; the RIFF INFO list is a tag of its own.
            auto* wav = ref.isNull() ? nullptr : dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file());
            // ffmpeg puts WAV metadata into the INFO list, so the title would be missing from the
            // ID3v2 tag. The cast gives null for the other formats, which take the general tag.
            const TagLib::Tag* tag = wav != nullptr ? static_cast<TagLib::Tag*>(wav->InfoTag())
                                                    : (ref.isNull() ? nullptr : ref.tag());
            if (tag == nullptr || tag->title() != "Titel") {
                state.SkipWithError(("TagLib read failed: " + file).c_str());
                return;
            }
            benchmark::DoNotOptimize(tag->artist());
        }
    }
    state.SetItemsProcessed(state.iterations() * corpus().files.size());
}

void BM_SaveBigMp3_Facade(benchmark::State& state)
{
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    melvane::TAdvancedTag tag;
    int round = 0;
    for (auto _ : state) {
        // Loading is left out of the time, so the figure covers setting the title and saving, to
        // match the copy baselines.
        state.PauseTiming();
        tag.loadfromfile(corpus().bigMp3, true);
        state.ResumeTiming();
        // Alternates between "Titel 1" and "Titel 0", so each save has a real change to write
        // while the title keeps its length.
        tag.setTitle("Titel " + std::to_string(++round % 2));
        if (!tag.savetofile(corpus().bigMp3, nullptr, true)) {
            state.SkipWithError(tag.Error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(corpus().bigMp3)));
}

// Copying the file: what any rewrite of the file costs at least.
void BM_SaveBigMp3_CopyBaseline(benchmark::State& state)
{
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    // Lies in the same folder as the source, so copy and save work on the same file system; it is
    // removed together with the corpus.
    const fs::path copy = corpus().folder / "copy.mp3";
    for (auto _ : state)
        fs::copy_file(corpus().bigMp3, copy, fs::copy_options::overwrite_existing);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(corpus().bigMp3)));
}

// The same copy, flushed to the disk as a safe save must be.
void BM_SaveBigMp3_CopyFsyncBaseline(benchmark::State& state)
{
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    const fs::path copy = corpus().folder / "copy.mp3";
    for (auto _ : state) {
        fs::copy_file(corpus().bigMp3, copy, fs::copy_options::overwrite_existing);
        // A read-only descriptor is enough: fsync flushes the file's data whichever descriptor
        // wrote it.
        const int fd = ::open(copy.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(corpus().bigMp3)));
}

// One file of the corpus at a time (0 MP3, 1 FLAC, 2 Ogg, 3 WAV), to see where the time goes.
void BM_ReadOne_Facade(benchmark::State& state)
{
    // Has to come before the indexing below, because `files` is empty when the corpus could not be
    // made.
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    melvane::TAdvancedTag tag;
    const std::string& file = corpus().files[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state)
        benchmark::DoNotOptimize(tag.loadfromfile(file, true));
}
void BM_ReadOne_TagLib(benchmark::State& state)
{
    if (!corpus().ready) {
        state.SkipWithError("fixtures could not be made (ffmpeg)");
        return;
    }
    const std::string& file = corpus().files[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        // The constructor already opens and parses the file, so nothing more is asked of `ref`.
        TagLib::FileRef ref(file.c_str(), false);
        benchmark::DoNotOptimize(ref.isNull());
    }
}

BENCHMARK(BM_ReadCorpus_Facade)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadCorpus_TagLib)->Unit(benchmark::kMicrosecond);
// One run per file; the range has to follow the length of Corpus::files.
BENCHMARK(BM_ReadOne_Facade)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOne_TagLib)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveBigMp3_Facade)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBigMp3_CopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBigMp3_CopyFsyncBaseline)->Unit(benchmark::kMillisecond);

// Prints the ratios of each measurement to its baseline after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the time per iteration under the benchmark's name; a later run of the same name
    // replaces it. The time is in the unit set at registration, so two benchmarks that are
    // compared must share one, or the ratio is off by a factor such as 1000.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        // The base class finishes its own output first, so the ratios stand below the table.
        ConsoleReporter::Finalize();
        // Prints nothing when either benchmark did not run, as with a filter, or when the base
        // time is zero and could not be divided by.
        auto ratio = [&](const char* name, const char* base) {
            if (times_.count(name) && times_.count(base) && times_[base] > 0)
                std::printf("ratio %s / %s = %.2f\n", name, base, times_[name] / times_[base]);
        };
        ratio("BM_ReadCorpus_Facade", "BM_ReadCorpus_TagLib");
        // This ratio and the next share the numerator: the first compares the save with a plain
        // copy, the second with one flushed to the disk.
        ratio("BM_SaveBigMp3_Facade", "BM_SaveBigMp3_CopyBaseline");
        ratio("BM_SaveBigMp3_Facade", "BM_SaveBigMp3_CopyFsyncBaseline");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the run needs its own reporter and the corpus has
// to be deleted afterwards.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // After the last benchmark, since all of them work on files in this folder; a partly made
    // corpus is removed as well.
    if (!corpus().folder.empty())
        fs::remove_all(corpus().folder);
    return 0;
}
