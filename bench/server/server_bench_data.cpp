/*
 * Fills a folder with the benchmark's title database and MP3s, and reuses it as long as the stamp
 * file in it matches the wanted figures. PrepareFixtureFiles works out the paths and titles first,
 * so they are returned on either way; without a matching stamp it empties the folder, seeds the
 * database, renders the audio and writes the stamp last, so a generation that broke off is started
 * over. AddKnownFingerprint is a later step of its own: it needs the known MP3 to exist and adds
 * its fingerprint to the database the caller names.
 */
#include "server_bench_data.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "afp/afpdecode_unit.h"
#include "child_process.h"
#include "common/random_fingerprint.h"
#include "match/afpcachebin_unit.h"
#include "platform/random_uuid.h"
#include "webservice/fingerprint_identity.h"
#include "webservice/sqlite_title_store.h"

namespace melvane::serverbench {

namespace {

namespace fs = std::filesystem;

// Written last into the folder: what the files were made for. A folder whose stamp differs
// is generated again.
constexpr const char* kStampName = "complete";
// Has to change whenever the generators below produce something different: besides it the stamp
// holds just the two counts, so old folders would otherwise still match.
constexpr const char* kStampVersion = "server-bench 1";

// Lengths of the stored fingerprints: four values a second, for titles of two to eight
// minutes. A random walk over 0..127 has the spread of a real loudness sequence.
constexpr std::size_t kMinValues = 480, kMaxValues = 1920;
constexpr uint32_t kSeed = 20261215;

// At 128 kbit/s this gives 240 * 128000 / 8 = 3,840,000 bytes of audio per MP3.
constexpr int kSeconds = 240;
constexpr const char* kSampleRate = "44100";
constexpr const char* kBitrate = "128";

TStoredTag FirstTag(const std::string& title, const std::string& artist) {
    TStoredTag tag;
    tag.tguid = NewRandomUUID();
    tag.tag.Title = title;
    tag.tag.Artist = artist;
    return tag;
}

// All records go into one bulk that is committed after the loop. An interrupt throws before Commit
// and before the stamp is written, so the next run begins with an emptied folder.
void SeedDatabase(const std::string& path, int64_t count) {
    std::fprintf(stderr, "storing %lld fingerprints in %s ...\n", static_cast<long long>(count), path.c_str());
    TSQLiteTitleStore store(path);
    auto bulk = store.BeginBulk();
    std::mt19937 rng(kSeed);
    for (int64_t i = 0; i < count; ++i) {
        if (i % 10000 == 0) ThrowIfInterrupted();
        TAfpCacheRecord record;
        record.revision = afpRevision;
        record.afp = bench::RandomFingerprint(rng, kMinValues, kMaxValues);
        // The same id goes to the store and into the record's bytes, so the two agree.
        const std::string fguid = NewFGUID();
        bulk->Add(FingerprintHash(record.afp), fguid, StoredRecordBytes(record, fguid),
                  FirstTag("Titel " + std::to_string(i), "Interpret " + std::to_string(i % 997)));
    }
    bulk->Commit();
}

// Slowly modulated noise of different colours and speeds, so that no two files have the same
// fingerprint; tagged like a ripped CD track.
void MakeMp3(const std::string& folder, const BenchAudio& audio, int number) {
    // One name for every call, so calls must not overlap. The file is about 42 MB (240 s * 44100 *
    // 4 bytes) and is removed after each encoding.
    const std::string wav = folder + "/source.wav";
    const char* colour = number % 2 == 0 ? "pinknoise" : "brownnoise";
    // Differs for every number, while colour and depth repeat: number 0 gives pink noise at 0.21
    // and depth 70, number 11 brown noise at 1.123 and again depth 70.
    const std::string speed = std::to_string(0.21 + 0.083 * number);
    const std::string depth = std::to_string(70 + 3 * (number % 11));  // sox takes at most 100
    if (RunToEnd({ProgramOnPath("sox"), "-n", "-r", kSampleRate, "-c", "2", "-b", "16", wav, "synth",
                  std::to_string(kSeconds), colour, "tremolo", speed, depth}) != 0)
        throw BenchFailure("sox failed for " + audio.path);
    // The exit code is kept until the WAV is gone, so a failed encoding does not leave it behind.
    const int lame = RunToEnd({ProgramOnPath("lame"), "--quiet", "-b", kBitrate, "--tt", audio.title, "--ta",
                               "Benchmark", "--tl", "Serverlast", "--ty", "2026", "--tn", std::to_string(number + 1),
                               wav, audio.path});
    fs::remove(wav);
    if (lame != 0) throw BenchFailure("lame failed for " + audio.path);
}

std::string StampText(int64_t records, int unknownFiles) {
    std::ostringstream text;
    text << kStampVersion << " records=" << records << " unknown=" << unknownFiles << "\n";
    return text.str();
}

// A file that cannot be opened gives an empty text, which equals no stamp, so the folder is then
// generated again.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string ProgramOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // Empty entries are skipped, so the current directory is not searched through them.
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw BenchFailure(name + " not found on PATH");
}

FixtureFiles PrepareFixtureFiles(const std::string& folder, int64_t records, int unknownFiles) {
    FixtureFiles files;
    files.database = folder + "/titles.sqlite";
    for (int i = 0; i < unknownFiles; ++i)
        files.unknown.push_back({folder + "/unknown" + std::to_string(i) + ".mp3", "Unbekannt " + std::to_string(i)});
    files.known = {folder + "/known.mp3", "Bekannt lokal"};

    const std::string stamp = folder + "/" + kStampName;
    const std::string wanted = StampText(records, unknownFiles);
    if (fs::exists(stamp) && ReadAll(stamp) == wanted) return files;

    // Clears the whole folder, whatever is in it, so it must be used for nothing else.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // One short of `records`: AddKnownFingerprint supplies the last one.
    SeedDatabase(files.database, records - 1);
    std::fprintf(stderr, "making %d four-minute MP3s ...\n", unknownFiles + 1);
    for (int i = 0; i < unknownFiles; ++i) MakeMp3(folder, files.unknown[static_cast<std::size_t>(i)], i);
    // Continues the numbering, so the known file gets a speed of its own: with 4 unknown files
    // they use 0 to 3 and this one 4.
    MakeMp3(folder, files.known, unknownFiles);
    // The temporary stream is closed at the end of the statement, so the stamp is on file before
    // the function returns.
    std::ofstream(stamp) << wanted;
    return files;
}

void AddKnownFingerprint(const std::string& database, const std::string& audioPath, const std::string& storedTitle) {
    TAFPDecoder decoder;
    RAFP afp;
    if (!decoder.AFPDecode(audioPath, afp)) throw BenchFailure("no fingerprint for " + audioPath + ": " + decoder.LastError());
    TAfpCacheRecord record;
    record.revision = afpRevision;
    record.afp = afp;
    const std::string fguid = NewFGUID();
    TSQLiteTitleStore store(database);
    const TAddOutcome outcome = store.AddFingerprint(FingerprintHash(afp), fguid, StoredRecordBytes(record, fguid),
                                                     FirstTag(storedTitle, "Gespeicherter Interpret"));
    // Without an insert the new title would not be in the store, so this counts as a failure.
    if (!outcome.inserted) throw BenchFailure("the known fingerprint was in the database already");
}

}  // namespace melvane::serverbench
