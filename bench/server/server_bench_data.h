#pragma once
// The files the server benchmark needs: the web service's title database with many
// fingerprint-like records, and four-minute MP3s made with sox and lame. They are generated
// once into a folder of the build tree and reused; every run works on copies.
#include <cstdint>
#include <string>
#include <vector>

namespace melvane::serverbench {

struct BenchAudio {
    std::string path;
    std::string title;  // its ID3 title
};

struct FixtureFiles {
    std::string database;             // SQLite store of the web service, `records` - 1 entries
    std::vector<BenchAudio> unknown;  // files whose fingerprints are in no database
    BenchAudio known;                 // a file whose fingerprint each run adds to its copy
};

// Generates what is missing in `folder` (or all of it, when it was made for other figures).
FixtureFiles PrepareFixtureFiles(const std::string& folder, int64_t records, int unknownFiles);

// Fingerprints `audioPath` with the server's decoder and stores the fingerprint in the store at
// `database` with `storedTitle` as its metadata. Raises BenchFailure when either fails.
void AddKnownFingerprint(const std::string& database, const std::string& audioPath, const std::string& storedTitle);

// The full path of a program found on PATH; raises BenchFailure when there is none.
std::string ProgramOnPath(const std::string& name);

}  // namespace melvane::serverbench
