#pragma once
// Writing the metadata of a server reply into the media file: what the dialog client's
// "Übernehmen" button and the console client's --apply do, in one place.
//
// Only a result reply's TITLE, ARTIST, ALBUM, GENRE (when not empty) and TRACK, YEAR, BPM,
// SYNPOS (when greater than 0) are written; every other field keeps the file's value. The
// values come from the reply itself, never from what a user may have edited on screen.
//
// Order of the steps, chosen so that a failure leaves the file as it was:
//   1. the tag facade must be able to write the file type, else nothing happens at all;
//   2. the facade loads the file's tags, binary frames (pictures) included, so that saving
//      does not drop them;
//   3. the reply's values are set and the file is saved with UTF-16 texts;
//   4. only then the old ID3v1 block of the types that carry one is emptied, so that readers
//      which prefer it do not show the old values. Emptying it last gives the same file as
//      emptying it first (the full tag's writer copies the file's end unchanged), but a
//      failing load or save no longer leaves a file that has lost its ID3v1 values.
//
// Runs in the caller's thread; creates its own tag objects, so calls for different files may
// run in parallel. Two calls for the same file at once are not allowed.
#include <cstdint>
#include <string>
#include <vector>

#include "clients/melvaneclient_share_unit.h"

namespace melvane::client {

inline constexpr const char* kSimpleTagNotRemovedText =
    "Der abwärtskompatible Tag konnte nicht entfernt werden.";
inline constexpr const char* kLoadMetadataFailedText = "Fehler beim Laden der Metadaten";
inline constexpr const char* kSaveMetadataFailedText = "Fehler beim Schreiben der Metadaten";

enum class TApplyResult {
    Written,      // the file was saved with the reply's values
    DryRun,       // it would have been saved; nothing was written
    NotWritable,  // the tag facade cannot write this file type; nothing was done (no message)
    LoadFailed,   // kLoadMetadataFailedText; nothing was written
    SaveFailed,   // kSaveMetadataFailedText; the file is as it was
};

// One field whose value the reply changes, by its element name (TITLE, ..., SYNPOS).
struct TTagChange {
    std::string field;
    std::string oldValue;  // as the file had it ("" for none)
    std::string newValue;  // as written

    bool operator==(const TTagChange&) const = default;
};

struct TApplyOutcome {
    TApplyResult result = TApplyResult::NotWritable;
    // The fields whose value differs from the file's, in reply order. Filled once the tags are
    // loaded (also for DryRun and SaveFailed).
    std::vector<TTagChange> changes;
    // Texts for the user, in the order they arose: kLoadMetadataFailedText,
    // kSaveMetadataFailedText or kSimpleTagNotRemovedText.
    std::vector<std::string> messages;
    // The tag library's error text of a failed step, for logs and the console; may be empty.
    std::string detail;
    // The old ID3v1 block was emptied (DryRun: an existing block would be emptied).
    bool simpleTagCleared = false;
};

// Applies a result reply (see ReadClientApiResponse) to `filename`. An error reply carries no
// values: the file would be saved unchanged, so callers apply result replies only.
// With `dryRun` the file is only read.
TApplyOutcome ApplyCommunityTags(const std::string& filename, const TClientApiResponse& reply,
                                 bool dryRun = false);

}  // namespace melvane::client
