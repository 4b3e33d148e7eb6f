#pragma once
// Identification of one media file: fingerprint it, search the loaded title database for the
// best matching entry, read the file's own tags, and ask the web service for the metadata of
// the match (update query) or contribute the new fingerprint with the local metadata (add).
// Also the feedback operations on the service's metadata records (rate, degrade, update).
#include <cstdint>
#include <string>

#include "web/webapi_messages.h"

namespace melvane {

class TAFPComp;
class TAFPDecoder;
class TWebAPI;
class TSimpleTag;
class TAdvancedTag;

enum class TAFPIdentifyResult : uint8_t {
    resultUnknown = 0,
    resultFileDoesNotExists = 1,
    resultFileUnsupported = 2,
    resultCantGenerateAFP = 3,
    resultAFPError = 4,
    resultUnchanged = 5,
    resultNewData = 6,
};

// Texts of failed web calls: error number, error message, duration of the last request in ms.
inline constexpr const char* kWebRequestAddFailedFormat = "Fehler beim WebRequst(Add): %d : %s (%d ms)";
inline constexpr const char* kWebRequestUpdateFailedFormat = "Fehler beim WebRequst(Update): %d : %s (%d ms)";
inline constexpr const char* kRatingFailedFormat = "Fehler beim Rating der Metadaten: %d : %s (%d ms)";

class TAFPIdentify {
public:
    // Raises melvane::Exception when the web call fails; errors of the decoder, the comparison
    // table, the tag readers and the XML layer pass through. Rows pinned by the call are
    // released on every path.
    static TAFPIdentifyResult IdentifyTitle(const std::string& current_file, TAFPComp& AfpCompObj,
                                            TAFPDecoder& objAfpDecoder, TWebAPI& objWebAPI,
                                            TSimpleTag& objTagS, TAdvancedTag& objTagA,
                                            TWebAPI_Tag& localTag, TWebAPI_Tag& RemoteTag,
                                            std::string& remoteFGUID, std::string& remoteTGUID,
                                            int32_t& match, int32_t& rating, std::string& sTrace);

    static void TagRate(const std::string& FGUID, const std::string& TGUID);
    static void TagDegrate(const std::string& FGUID, const std::string& TGUID);
    static void TagUpdate(const std::string& current_file, const std::string& FGUID, const std::string& TGUID,
                          TWebAPI_Tag& localTag, TWebAPI_Tag& RemoteTag);

    // The local metadata of a file: ID3v1 values first, then the facade's values override
    // (each only when its trimmed text is not empty), the synchronisation position always from
    // the facade. The readers' own results are not looked at.
    static TWebAPI_Tag ReadLocalTags(const std::string& current_file, TSimpleTag& objTagS, TAdvancedTag& objTagA);

    // True when the service's metadata adds something: a non-empty text or a positive number
    // that differs from the local value (exact, case-sensitive comparison).
    static bool RemoteHasNewData(const TWebAPI_Tag& local, const TWebAPI_Tag& remote);

    // A tag text as an integer the way the tag values are taken: leading blanks, a sign, decimal
    // digits or "$"/"0x" hexadecimal, within 32 bits; anything else gives 0.
    static int32_t TagTextToInt(const std::string& text);

    // The formatted text of a failed web call.
    static std::string WebFailureText(const char* format, const TWebAPI& api);
};

}  // namespace melvane
