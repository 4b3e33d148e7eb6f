// Fingerprint speed on real recorded music. For every MP3 of a corpus folder (made by
// bench/afp/music_corpus.sh) it measures, in the same run and alternately, AFPDecode (the
// codec layer's segmented decode and the fingerprint) against the sequential first-channel
// decode of libmpg123 alone, wall time and processor time of the whole process, and keeps the
// smallest of each over the runs. The runs go in rounds over all files, so that a spell of
// load from elsewhere on the machine falls on one round of several files, not on every run of
// one file. It also checks that the segmented decode gives the
// sequential decode's samples bit for bit and reports how its segments went: how many came
// from the workers and why the others were decoded by the running handle instead.
//
//   bench_mp3_corpus [FOLDER] [--runs=N] [--only=TEXT]
//     FOLDER   the corpus (default /var/tmp/melvane-music-corpus)
//     --runs   rounds: runs of each side per file (default 5)
//     --only   only the files whose name contains TEXT
//
// Targets per file: processor time <= 1.1x the baseline's, wall time <= 0.6x on two idle cores
// and never above 1.0x. Wall-time ratios need an idle machine; the load average is printed
// beside every file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "afp/afpdecode_unit.h"
#include "afp/afpmpgdecode_unit.h"
#include "afp/afpmpgsegments_unit.h"
#include "mpg123_baseline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kCpuTarget = 1.1;
constexpr double kWallTarget = 0.6;

struct Options {
    std::string folder = "/var/tmp/melvane-music-corpus";
    int runs = 5;
    std::string only;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) {
            options.runs = std::max(1, std::atoi(arg.c_str() + 7));
        } else if (arg.rfind("--only=", 0) == 0) {
            options.only = arg.substr(7);
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            std::exit(2);
        } else {
            options.folder = arg;
        }
    }
    return options;
}

double LoadAverage() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Cost {
    double wall = 1e9, cpu = 1e9;  // seconds, the smallest over the runs
};

void Measure(Cost& cost, const std::function<void()>& work) {
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    work();
    cost.wall = std::min(cost.wall, std::chrono::duration<double>(Clock::now() - start).count());
    cost.cpu = std::min(cost.cpu, ProcessCpuSeconds() - cpu);
}

void Fingerprint(const std::string& file) {
    melvane::TAFPDecoder decoder;
    melvane::RAFP afp;
    if (!decoder.AFPDecode(file, afp)) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), decoder.LastError().c_str());
        std::exit(1);
    }
}

// Every sample a decode delivers.
struct Collected {
    std::vector<int16_t> samples;
    static bool Block(void* o, const int16_t* s, std::size_t n, int32_t) {
        auto& all = static_cast<Collected*>(o)->samples;
        all.insert(all.end(), s, s + n);
        return true;
    }
    melvane::PcbSampleprocessing Receiver() {
        return melvane::PcbSampleprocessing(this, [](void*, int16_t, int32_t) {}, &Block);
    }
};

struct SegmentReport {
    bool segmented = false;
    bool identical = false;
    double samples = 0;  // first-channel samples of the file
    melvane::TMp3SegmentedResult result;
};

// The segmented decode once, against the sequential one.
SegmentReport CheckSegments(const std::string& file) {
    SegmentReport report;
    Collected sequential, segmented;
    std::string error;
    int fd = ::open(file.c_str(), O_RDONLY);
    melvane::DecodeMp3Sequential(fd, sequential.Receiver(), error);
    ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY);
    const unsigned workers = std::min(std::max(1u, std::thread::hardware_concurrency()), melvane::kMp3MaxWorkers);
    report.segmented = melvane::DecodeMp3Segmented(fd, workers, segmented.Receiver(), error, report.result);
    ::close(fd);
    if (!report.segmented) {
        // Not fit for segments: the codec layer decodes it sequentially.
        fd = ::open(file.c_str(), O_RDONLY);
        melvane::DecodeMp3(fd, segmented.Receiver(), error);
        ::close(fd);
    }
    report.identical = segmented.samples == sequential.samples;
    report.samples = static_cast<double>(sequential.samples.size());
    return report;
}

std::vector<std::string> CorpusFiles(const Options& options) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(options.folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".mp3" && name.find(options.only) != std::string::npos) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (!fs::is_directory(options.folder)) {
        std::fprintf(stderr, "no corpus folder %s: make it with bash bench/afp/music_corpus.sh\n",
                     options.folder.c_str());
        return 1;
    }
    const std::vector<std::string> files = CorpusFiles(options);
    std::printf("%u cores, %d rounds over all files, fastest run kept; ratios = AFPDecode / libmpg123 first "
                "channel; load = highest 1-minute load average seen before a run of the file\n",
                std::thread::hardware_concurrency(), options.runs);
    std::printf("%-38s %8s %5s %5s %26s %9s %9s %6s %9s %9s %6s %5s %6s\n", "file", "samples", "segs", "work",
                "continued (s/n/d/q) aq/pr", "base ms", "afp ms", "wall", "base cpu", "afp cpu", "cpu", "same", "load");
    std::vector<SegmentReport> segments;
    for (const std::string& file : files) segments.push_back(CheckSegments(file));
    std::vector<Cost> baseline(files.size()), candidate(files.size());
    std::vector<double> load(files.size(), 0);
    for (int run = 0; run < options.runs; ++run) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            load[i] = std::max(load[i], LoadAverage());
            Measure(baseline[i], [&] { (void)melvanebench::DecodeWithMpg123(files[i], true); });
            Measure(candidate[i], [&] { Fingerprint(files[i]); });
        }
    }
    double worstWall = 0, worstCpu = 0;
    bool allIdentical = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const double wallRatio = candidate[i].wall / baseline[i].wall;
        const double cpuRatio = candidate[i].cpu / baseline[i].cpu;
        worstWall = std::max(worstWall, wallRatio);
        worstCpu = std::max(worstCpu, cpuRatio);
        allIdentical = allIdentical && segments[i].identical;
        const auto& r = segments[i].result;
        char continued[64];
        std::snprintf(continued, sizeof continued, "%lld (%lld/%lld/%lld/%lld) %lld/%lld",
                      static_cast<long long>(r.continued), static_cast<long long>(r.rejectedSuspect),
                      static_cast<long long>(r.rejectedNotClean), static_cast<long long>(r.rejectedDiffers),
                      static_cast<long long>(r.rejectedQuiet), static_cast<long long>(r.acceptedAfterQuiet),
                      static_cast<long long>(r.probedFrames));
        std::printf("%-38s %8.0f %5lld %5lld %26s %9.1f %9.1f %6.3f %9.1f %9.1f %6.3f %5s %6.2f\n",
                    fs::path(files[i]).filename().string().c_str(), segments[i].samples,
                    static_cast<long long>(r.segments), static_cast<long long>(r.accepted),
                    segments[i].segmented ? continued : "not segmented", baseline[i].wall * 1e3,
                    candidate[i].wall * 1e3, wallRatio, baseline[i].cpu * 1e3, candidate[i].cpu * 1e3,
                    cpuRatio, segments[i].identical ? "yes" : "NO", load[i]);
    }
    std::printf("\nworst wall ratio %.3f (target %.1f on two idle cores, never above 1.0), worst cpu ratio %.3f "
                "(target %.1f), samples identical to the sequential decode: %s\n",
                worstWall, kWallTarget, worstCpu, kCpuTarget, allIdentical ? "all files" : "NOT ALL FILES");
    std::printf("continued = segments the running handle decoded instead of using a worker's: (s) after a frame "
                "that may have failed, (n) worker stopped early/unusually, (d) compared frames differ, (q) too "
                "quiet to compare; aq = worker segments used from the first loud frame after a quiet junction, pr = silent "
                "frames proven whole by a probe\n");
    return allIdentical ? 0 : 1;
}
