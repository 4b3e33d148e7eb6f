/*
 * Turns folders of audio files into stored fingerprints. ImportFolders collects the paths below
 * one folder, decodes each file, encodes the result into the upload's byte form and has it checked
 * before the service adds it together with the tags from ReadLocalTag. A failure at one of these
 * steps is logged and counted, and the run goes on with the next file.
 */
#include "webservice/webservice_import.h"

#include <algorithm>
#include <filesystem>

#include "afp/afpdecode_unit.h"
#include "tags/filetype_unit.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"
#include "web/webapi_messages.h"
#include "webservice/fingerprint_identity.h"

namespace melvane {

namespace fs = std::filesystem;

namespace {

// True for an empty string as well, because all_of holds on an empty range.
bool Blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// A blank value leaves the target alone, so a later source can override an earlier one without
// erasing it. The text is stored untrimmed.
void TakeText(const std::string& value, std::string& target) {
    if (!Blank(value)) target = value;
}

void TakeNumber(const std::string& value, int32_t& target) {
    if (!Blank(value)) target = TextToNumber(value);
}

std::vector<std::string> AudioFilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code overloads keep an unreadable folder from throwing: the loop ends and the
    // paths gathered so far are still returned.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // An error set here drops just this entry, since increment(error) resets the code before
        // the loop tests it again.
        if (!it->is_regular_file(error)) continue;
        const std::string path = it->path().string();
        if (IsFileType(path, FileTypeAudio) && !IsFileType(path, FileTypeMIDI)) files.push_back(path);
    }
    // Directory iteration has no defined order; sorting makes repeated runs add files in the same
    // sequence.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TWebAPI_Tag ReadLocalTag(const std::string& file) {
    TWebAPI_Tag tag;
    TSimpleTag simple;
    TAdvancedTag advanced;
    simple.loadfromfile(file);
    advanced.loadfromfile(file, false);
    if (simple.tagPresent()) {
        TakeText(simple.Title(), tag.Title);
        TakeText(simple.Artist(), tag.Artist);
        TakeText(simple.Album(), tag.Album);
        TakeNumber(simple.Track(), tag.Track);
        TakeNumber(simple.Year(), tag.Year);
        TakeText(simple.genre(), tag.Genre);
    }
    if (advanced.TagPresent()) {
        TakeText(advanced.Title(), tag.Title);
        TakeText(advanced.Artist(), tag.Artist);
        TakeText(advanced.Album(), tag.Album);
        TakeNumber(advanced.Track(), tag.Track);
        TakeNumber(advanced.Year(), tag.Year);
        TakeText(advanced.Genre(), tag.Genre);
        TakeNumber(advanced.Bpm(), tag.BPM);
    }
    // Read outside the TagPresent test, so the position is taken over even when no tag was found.
    tag.SynPos = advanced.v_synchpos();
    return tag;
}

TImportSummary ImportFolders(TMelvaneService& service, const std::vector<std::string>& folders, std::ostream& log) {
    // AudioFilesBelow relies on these type tables, so they must be filled before the first walk.
    if (FileTypeAudio.empty()) InitFileTypes("", "", "");
    TImportSummary summary;
    TAFPDecoder decoder;
    for (const std::string& folder : folders) {
        if (!fs::is_directory(folder)) {
            log << "not a folder: " << folder << "\n";
            continue;
        }
        for (const std::string& file : AudioFilesBelow(folder)) {
            ++summary.files;
            RAFP afp;
            if (!decoder.AFPDecode(file, afp) || !afp.loaded) {
                ++summary.failed;
                log << "failed: " << file << ": " << decoder.LastError() << "\n";
                continue;
            }
            // The same record and checks as an upload.
            std::vector<uint8_t> bytes;
            // Starts empty and is handed to CheckUploadedRecord, so AddFingerprint gets the record
            // as that check left it, not the decoder's own result.
            TAfpCacheRecord record;
            try {
                bytes = TAfpCacheBin::AfpCacheEntryBytes(afpRevision, afp);
            } catch (const std::exception& error) {
                ++summary.failed;
                log << "failed: " << file << ": " << error.what() << "\n";
                continue;
            }
            const TUploadCheck check = CheckUploadedRecord(bytes, record);
            if (check != TUploadCheck::kUploadOk) {
                ++summary.failed;
                log << "failed: " << file << ": " << UploadCheckText(check) << "\n";
                continue;
            }
            // Tags are read only now, after the fingerprint has passed. Each file that gets
            // through here counts as either matched or added.
            const TAddResult result = service.AddFingerprint(record, ReadLocalTag(file));
            if (result.matched) {
                ++summary.matched;
                log << "known: " << file << " -> " << result.answer.fguid << "\n";
            } else {
                ++summary.added;
                log << "added: " << file << " -> " << result.answer.fguid << "\n";
            }
        }
    }
    return summary;
}

}  // namespace melvane
