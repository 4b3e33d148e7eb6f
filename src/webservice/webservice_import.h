#pragma once
// Seeding the store from a local music library: the fingerprint and the tags of every audio
// file below the given folders are added as a client's "A" request would add them.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "web/webapi_messages.h"
#include "webservice/webservice_handler.h"

namespace melvane {

struct TImportSummary {
    int64_t files = 0;      // audio files found
    int64_t added = 0;      // new fingerprints stored
    int64_t matched = 0;    // files that matched a stored fingerprint
    int64_t failed = 0;     // files without a usable fingerprint
};

// The file's own metadata as the identification reads it: the ID3v1 block first, then the tag
// facade's values override the non-blank ones; the synchronisation position from the facade.
TWebAPI_Tag ReadLocalTag(const std::string& file);

// Adds every audio file below `folders` (recursively, in sorted order). Progress and failures
// go to `log`, one line per file.
TImportSummary ImportFolders(TMelvaneService& service, const std::vector<std::string>& folders, std::ostream& log);

}  // namespace melvane
