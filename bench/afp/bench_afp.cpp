// Speed of the fingerprint against its baselines, each measured in the same run:
//   mp3:     AFPDecode of a 4-minute 128 kbit/s MP3 against libmpg123 alone (all channels, and
//            the first channel only, which is all the fingerprint uses); AFPDecode decodes MP3
//            in segments on all cores, so it may beat a single-threaded libmpg123
//   segments: the codec layer's MP3 decode (segmented) against its sequential decode, both
//            only summing the samples
//   process: MelvaneFingerprint as a whole process against `fpcalc -length 0` on the same MP3
//   wav:     AFPDecode of a 4-minute PCM WAV against a loop that only sums its 16-bit samples
//   pipe:    pipe mode with ffmpeg against ffmpeg writing the same WAV to /dev/null
// and the peak memory of one AFPDecode of a 20-minute file.
// Every pair runs alternately (baseline, candidate, baseline, ...) and keeps the fastest run of
// each, so that a machine shared with other work disturbs both sides alike.
// Fixtures are generated on the first run into <build>/bench-fixtures/afp (sox, lame, ffmpeg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "afp/afpdecode_unit.h"
#include "afp/afpmpgdecode_unit.h"
#include "afp/afpmpgsegments_unit.h"
#include "mpg123_baseline.h"

namespace {

using melvanebench::DecodeWithMpg123;
using Clock = std::chrono::steady_clock;

const std::string kFixtures = std::string(MELVANE_BINARY_DIR) + "/bench-fixtures/afp";
const std::string kFfmpegPreset =
    "\"/usr/bin/ffmpeg\" -loglevel quiet -i \"%i\" -f wav -fs 50000000 -y \"%o\"";

std::string Fixture(const std::string& name) { return kFixtures + "/" + name; }

void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "fixture command failed: " << command << '\n';
        std::exit(1);
    }
}

// Music-like stereo: pink noise and a sweeping tone with a slow tremolo.
void MakeWav(const std::string& path, int seconds) {
    if (std::filesystem::exists(path)) return;
    const std::string s = std::to_string(seconds);
    Shell("sox -n -r 44100 -c 2 -b 16 \"" + path + "\" synth " + s + " pinknoise synth " + s +
          " sine mix 300-3000 tremolo 1.3 90 gain -3");
}

void MakeFixtures() {
    std::filesystem::create_directories(kFixtures);
    MakeWav(Fixture("music4.wav"), 240);
    if (!std::filesystem::exists(Fixture("music4.mp3"))) {
        Shell("lame --quiet -b 128 \"" + Fixture("music4.wav") + "\" \"" + Fixture("music4.mp3") + "\"");
    }
    if (!std::filesystem::exists(Fixture("music4.flac"))) {
        Shell("ffmpeg -loglevel quiet -y -i \"" + Fixture("music4.wav") + "\" \"" + Fixture("music4.flac") + "\"");
    }
    MakeWav(Fixture("music20.wav"), 1200);
    if (!std::filesystem::exists(Fixture("music20.mp3"))) {
        Shell("lame --quiet -b 128 \"" + Fixture("music20.wav") + "\" \"" + Fixture("music20.mp3") + "\"");
    }
}

// ---- baselines ----

// Reads the file in 10 MiB pieces and sums every 16-bit sample.
int64_t SumSamples(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<int16_t> buffer(5 * 1024 * 1024);
    int64_t sum = 0;
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size() * 2)) > 0) {
        const std::size_t n = static_cast<std::size_t>(got) / 2;
        for (std::size_t i = 0; i < n; ++i) sum += buffer[i];
    }
    ::close(fd);
    return sum;
}

// fpcalc ends with exit code 3 after reporting the end of the file as a decoding error, so
// only the candidate's exit code is checked.
void RunProcess(const std::string& command, bool checkExitCode = true) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0 && checkExitCode) {
        std::cerr << "failed: " << command << '\n';
        std::exit(1);
    }
}

// ---- candidates ----

melvane::RAFP Fingerprint(const std::string& file, melvane::RAfpDecodertype kind = melvane::dtACM) {
    melvane::TAFPDecoder decoder;
    decoder.SetDecodertype(kind);
    decoder.SetExtDecodercmd(kFfmpegPreset);
    decoder.SetExtDecoderPipeOutParam("pipe:1");
    melvane::RAFP afp;
    if (!decoder.AFPDecode(file, afp)) {
        std::cerr << file << ": " << decoder.LastError() << '\n';
        std::exit(1);
    }
    return afp;
}

// The codec layer's MP3 decode with a receiver that only sums the samples.
int64_t SumDecodedMp3(const std::string& file, bool sequential) {
    struct Sum {
        int64_t total = 0;
        static bool Block(void* o, const int16_t* s, std::size_t n, int32_t) {
            for (std::size_t i = 0; i < n; ++i) static_cast<Sum*>(o)->total += s[i];
            return true;
        }
    } sum;
    const melvane::PcbSampleprocessing receiver(&sum, [](void*, int16_t, int32_t) {}, &Sum::Block);
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::string error;
    if (sequential) melvane::DecodeMp3Sequential(fd, receiver, error);
    else melvane::DecodeMp3(fd, receiver, error);
    ::close(fd);
    return sum.total;
}

// ---- pairs ----

double Seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PairResult {
    double baseline = 1e9, candidate = 1e9;
};
std::map<std::string, PairResult> results;

void RunPair(benchmark::State& state, const std::string& name, const std::function<void()>& baseline,
             const std::function<void()>& candidate) {
    PairResult& r = results[name];
    for (auto _ : state) {
        r.baseline = std::min(r.baseline, Seconds(baseline));
        const double c = Seconds(candidate);
        r.candidate = std::min(r.candidate, c);
        state.SetIterationTime(c);
    }
    state.counters["baseline_ms"] = r.baseline * 1000;
    state.counters["candidate_ms"] = r.candidate * 1000;
    state.counters["ratio"] = r.candidate / r.baseline;
}

void BM_Mp3_AgainstMpg123AllChannels(benchmark::State& state) {
    const std::string mp3 = Fixture("music4.mp3");
    RunPair(state, "AFPDecode MP3 / libmpg123 all channels",
            [&] { benchmark::DoNotOptimize(DecodeWithMpg123(mp3, false)); },
            [&] { benchmark::DoNotOptimize(Fingerprint(mp3)); });
}

void BM_Mp3_AgainstMpg123FirstChannel(benchmark::State& state) {
    const std::string mp3 = Fixture("music4.mp3");
    RunPair(state, "AFPDecode MP3 / libmpg123 first channel",
            [&] { benchmark::DoNotOptimize(DecodeWithMpg123(mp3, true)); },
            [&] { benchmark::DoNotOptimize(Fingerprint(mp3)); });
}

void BM_Mp3_SegmentedAgainstSequential(benchmark::State& state) {
    const std::string mp3 = Fixture("music4.mp3");
    RunPair(state, "MP3 decode segmented / sequential",
            [&] { benchmark::DoNotOptimize(SumDecodedMp3(mp3, true)); },
            [&] { benchmark::DoNotOptimize(SumDecodedMp3(mp3, false)); });
}

void BM_Process_AgainstFpcalc(benchmark::State& state) {
    const std::string mp3 = Fixture("music4.mp3");
    RunPair(state, "MelvaneFingerprint process / fpcalc -length 0",
            [&] { RunProcess("fpcalc -length 0 \"" + mp3 + "\"", false); },
            [&] { RunProcess(std::string("\"") + MELVANEFINGERPRINT_PATH + "\" \"" + mp3 + "\""); });
}

void BM_Wav_AgainstSampleSum(benchmark::State& state) {
    const std::string wav = Fixture("music4.wav");
    RunPair(state, "AFPDecode PCM WAV / summing its samples",
            [&] { benchmark::DoNotOptimize(SumSamples(wav)); },
            [&] { benchmark::DoNotOptimize(Fingerprint(wav)); });
}

void BM_Pipe_AgainstFfmpeg(benchmark::State& state) {
    const std::string flac = Fixture("music4.flac");
    RunPair(state, "AFPDecode pipe mode (ffmpeg, FLAC) / ffmpeg to /dev/null",
            [&] { RunProcess("/usr/bin/ffmpeg -loglevel quiet -i \"" + flac + "\" -f wav -fs 50000000 -y /dev/null"); },
            [&] { benchmark::DoNotOptimize(Fingerprint(flac, melvane::dtExtPipe)); });
}

BENCHMARK(BM_Mp3_AgainstMpg123AllChannels)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3_AgainstMpg123FirstChannel)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3_SegmentedAgainstSequential)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Process_AgainstFpcalc)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wav_AgainstSampleSum)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipe_AgainstFfmpeg)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- peak memory ----

long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

// Peak resident memory added by one AFPDecode (the high-water mark is reset first).
void ReportPeakMemory(const std::string& label, const std::string& file, melvane::RAfpDecodertype kind) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKiB("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const melvane::RAFP afp = Fingerprint(file, kind);
    const long peak = StatusKiB("VmHWM:");
    std::printf("peak memory, %-44s %7.1f MiB above the %5.1f MiB before (%zu values)\n", label.c_str(),
                (peak - before) / 1024.0, before / 1024.0, afp.p1.size());
}

}  // namespace

// How the 4-minute MP3 is decoded on this machine: segments, and how many came from workers.
void ReportSegments() {
    const std::string mp3 = Fixture("music4.mp3");
    const int fd = ::open(mp3.c_str(), O_RDONLY);
    int64_t samples = 0;
    auto count = [&](int16_t, int32_t) { ++samples; };
    std::string error;
    melvane::TMp3SegmentedResult result;
    const unsigned cores = std::thread::hardware_concurrency();
    const bool segmented = melvane::DecodeMp3Segmented(
        fd, std::min(cores, melvane::kMp3MaxWorkers), melvane::PcbSampleprocessing::ForEachSample(count), error,
        result);
    ::close(fd);
    std::printf("%u cores; music4.mp3 %s: %lld segments, %lld from workers, %lld continued, %lld samples\n\n",
                cores, segmented ? "segmented" : "not segmented", static_cast<long long>(result.segments),
                static_cast<long long>(result.accepted), static_cast<long long>(result.continued),
                static_cast<long long>(samples));
}

int main(int argc, char** argv) {
    MakeFixtures();
    ReportSegments();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-58s %12s %12s %8s\n", "pair (candidate / baseline)", "baseline ms", "candidate ms", "ratio");
    for (const auto& [name, r] : results) {
        std::printf("%-58s %12.1f %12.1f %8.3f\n", name.c_str(), r.baseline * 1000, r.candidate * 1000,
                    r.candidate / r.baseline);
    }
    std::printf("\n");
    ReportPeakMemory("one AFPDecode, 20-minute MP3 (codec layer)", Fixture("music20.mp3"), melvane::dtACM);
    ReportPeakMemory("one AFPDecode, 20-minute PCM WAV", Fixture("music20.wav"), melvane::dtACM);
    ReportPeakMemory("one AFPDecode, 20-minute MP3 (pipe mode)", Fixture("music20.mp3"), melvane::dtExtPipe);
    benchmark::Shutdown();
    return 0;
}
