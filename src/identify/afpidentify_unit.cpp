/*
 * Carries one media file through existence and type checks, decoding, a database search, tag
 * reading and one web call, filling the caller's output arguments on the way. An empty match
 * reference from the search leads to the add call, which sends the fingerprint as a cache record;
 * any other reference leads to the update call. Problems with the file or its fingerprint come
 * back as result codes, while failed web calls become exceptions built from the service object's
 * error. Identification and the separate metadata update read local tags through one shared
 * routine. No state is kept between calls.
 */
#include "identify/afpidentify_unit.h"

#include <cstdio>
#include <sstream>

#include "afp/afpconst_unit.h"
#include "afp/afpdecode_unit.h"
#include "match/afpcachebin_unit.h"
#include "match/afpcomp_unit.h"
#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "tags/filetype_unit.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"
#include "web/webapi_unit.h"

namespace melvane {

namespace {

// The record's revision field holds one byte; '6' is 0x36 and so survives the encoder's cut to the
// low byte.
constexpr char16_t kUploadRecordRevision = u'6';

// Trimming only decides whether the value counts; what is stored is the untrimmed text. Three
// blanks leave the target alone, " Abc " is copied with its blanks.
void TakeText(const std::string& value, std::string& target) {
    if (!Trim(value).empty()) target = value;
}

// Blank text keeps the earlier number, but other text that is no number replaces it with 0: a year
// of 2001 followed by "n/a" ends as 0.
void TakeNumber(const std::string& value, int32_t& target) {
    if (!Trim(value).empty()) target = TAFPIdentify::TagTextToInt(value);
}

// Both value arrays and the type are tested, because a decoder call that reports success is not
// taken as proof of a comparable fingerprint.
bool ValidFingerprint(const RAFP& afp) {
    return afp.loaded && afp.typ != afpTypNone && !afp.p1.empty() && !afp.p2.empty();
}

}  // namespace

int32_t TAFPIdentify::TagTextToInt(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    const auto parsed = ParseIntegerText(std::string_view(text).substr(start));
    if (!parsed) return 0;
    // Unsigned hexadecimal is taken as a 32-bit pattern, so "$FFFFFFFF" gives -1, while the
    // decimal 4294967295 goes through the range check below and gives 0.
    if (parsed->hexadecimal && !parsed->negative) return static_cast<int32_t>(parsed->magnitude);
    // Negating in 64 bits lets "-2147483648" reach INT32_MIN; the same magnitude without the sign
    // is out of range and gives 0.
    const int64_t value =
        parsed->negative ? -int64_t{parsed->magnitude} : int64_t{parsed->magnitude};
    if (value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

TWebAPI_Tag TAFPIdentify::ReadLocalTags(const std::string& current_file, TSimpleTag& objTagS,
                                        TAdvancedTag& objTagA) {
    TWebAPI_Tag local;
    objTagS.loadfromfile(current_file);
    objTagA.loadfromfile(current_file, false);
    if (objTagS.tagPresent()) {
        TakeText(objTagS.Title(), local.Title);
        TakeText(objTagS.Artist(), local.Artist);
        TakeText(objTagS.Album(), local.Album);
        TakeNumber(objTagS.Track(), local.Track);
        TakeNumber(objTagS.Year(), local.Year);
        TakeText(objTagS.genre(), local.Genre);
    }
    // The merge goes field by field, not tag by tag: a simple tag with Artist "A" and Year "1999"
    // and an advanced tag holding just Artist "B" end as "B" and 1999.
    if (objTagA.TagPresent()) {
        TakeText(objTagA.Title(), local.Title);
        TakeText(objTagA.Artist(), local.Artist);
        TakeText(objTagA.Album(), local.Album);
        TakeNumber(objTagA.Track(), local.Track);
        TakeNumber(objTagA.Year(), local.Year);
        TakeText(objTagA.Genre(), local.Genre);
        TakeNumber(objTagA.Bpm(), local.BPM);
    }
    // Stands outside the presence check, so it is copied even when the advanced reader reports no
    // tag.
    local.SynPos = objTagA.v_synchpos();
    return local;
}

// A value the service lacks is no news: remote year 0 against local 1999 gives false, remote 2000
// gives true.
bool TAFPIdentify::RemoteHasNewData(const TWebAPI_Tag& local, const TWebAPI_Tag& remote) {
    auto textDiffers = [](const std::string& r, const std::string& l) { return !r.empty() && r != l; };
    auto numberDiffers = [](int32_t r, int32_t l) { return r > 0 && r != l; };
    return textDiffers(remote.Title, local.Title) || textDiffers(remote.Artist, local.Artist) ||
           textDiffers(remote.Album, local.Album) || numberDiffers(remote.Track, local.Track) ||
           numberDiffers(remote.Year, local.Year) || textDiffers(remote.Genre, local.Genre) ||
           numberDiffers(remote.BPM, local.BPM) || numberDiffers(remote.SynPos, local.SynPos);
}

// The format must take an int, a string and an int in this order. The first snprintf call only
// measures, the second writes.
std::string TAFPIdentify::WebFailureText(const char* format, const TWebAPI& api) {
    const std::string message = api.ErrorMessage();
    const int needed = std::snprintf(nullptr, 0, format, static_cast<int>(api.ErrorNumber()), message.c_str(),
                                     static_cast<int>(api.InquiryTime()));
    // A negative result means a formatting error and leads to an empty text instead of a huge
    // size.
    std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    // The extra byte is for the terminating null, which lands on the one std::string keeps behind
    // its last character.
    std::snprintf(text.data(), text.size() + 1, format, static_cast<int>(api.ErrorNumber()), message.c_str(),
                  static_cast<int>(api.InquiryTime()));
    return text;
}

TAFPIdentifyResult TAFPIdentify::IdentifyTitle(const std::string& current_file, TAFPComp& AfpCompObj,
                                               TAFPDecoder& objAfpDecoder, TWebAPI& objWebAPI,
                                               TSimpleTag& objTagS, TAdvancedTag& objTagA,
                                               TWebAPI_Tag& localTag, TWebAPI_Tag& RemoteTag,
                                               std::string& remoteFGUID, std::string& remoteTGUID,
                                               int32_t& match, int32_t& rating, std::string& sTrace) {
    // The outputs are reset before the first check, so an early return does not leave the GUIDs,
    // match or rating of a previous file.
    TWebAPI::getAFPTag_Pepare(localTag);
    TWebAPI::getAFPTag_Pepare(RemoteTag);
    remoteFGUID.clear();
    remoteTGUID.clear();
    sTrace.clear();
    match = 0;
    rating = 0;
    RAFP afp;

    if (!PathExists(current_file)) return TAFPIdentifyResult::resultFileDoesNotExists;
    if (IsFileType(current_file, FileTypeMIDI)) return TAFPIdentifyResult::resultFileUnsupported;

    // Each stage name is set before its step, so that after an exception the caller can see which
    // step raised it.
    sTrace = "Dateianalyse";
    if (!objAfpDecoder.AFPDecode(current_file, afp)) return TAFPIdentifyResult::resultCantGenerateAFP;
    if (!ValidFingerprint(afp)) return TAFPIdentifyResult::resultAFPError;

    // The search appends the fingerprint as a row, compares it with every loaded row in row
    // order and gives the row back afterwards; its trace is the one the row loop leaves.
    sTrace = "Dateiidentifikation";
    TAFPScanResult scan;
    try {
        AfpCompObj.ScanIdentify(afp, scan);
    } catch (...) {
        // A trace left by the search is more exact than the stage name and replaces it, unless it
        // is empty.
        if (!scan.trace.empty()) sTrace = scan.trace;
        throw;
    }
    sTrace = scan.trace;
    match = scan.match;
    const std::string ref = scan.ref;

    sTrace = "Tagsladen";
    localTag = ReadLocalTags(current_file, objTagS, objTagA);

    sTrace = "Webserviceaufruf";
    if (ref.empty()) {
        // The encoder writes the record and rewinds, so the stream needs both directions. The
        // request holds just its address, so it must live until the call returns.
        std::stringstream afpPart(std::ios::in | std::ios::out | std::ios::binary);
        TAfpCacheBin::afptoafpcacheentry(kUploadRecordRevision, afp, afpPart);
        TWebAPI_Add add;
        add.AFPpart = &afpPart;
        add.Tag = localTag;
        if (!objWebAPI.getAFPTag_Add(add)) throw Exception(WebFailureText(kWebRequestAddFailedFormat, objWebAPI));
        // The answer comes back in the request object. This path leaves rating at 0 and reports no
        // new data, whatever tag was returned.
        RemoteTag = add.Tag;
        remoteFGUID = add.retFGUID;
        remoteTGUID = add.retTGUID;
        return TAFPIdentifyResult::resultUnchanged;
    }

    TWebAPI_Update update;
    // The call's answer is later read from this same field, so the comparison at the end relies on
    // localTag being a separate copy.
    update.Tag = localTag;
    update.FGUID = ref;
    if (!objWebAPI.getAFPTag_Update(update, false))
        throw Exception(WebFailureText(kWebRequestUpdateFailedFormat, objWebAPI));
    RemoteTag = update.Tag;
    remoteFGUID = update.retFGUID;
    remoteTGUID = update.retTGUID;
    rating = update.retRating;
    return RemoteHasNewData(localTag, RemoteTag) ? TAFPIdentifyResult::resultNewData
                                                  : TAFPIdentifyResult::resultUnchanged;
}

// Uses a service object of its own, so the error text describes this request and not an earlier
// one.
void TAFPIdentify::TagRate(const std::string& FGUID, const std::string& TGUID) {
    TWebAPI api;
    if (!api.getAFPTag_rate(FGUID, TGUID)) throw Exception(WebFailureText(kRatingFailedFormat, api));
}

void TAFPIdentify::TagDegrate(const std::string& FGUID, const std::string& TGUID) {
    TWebAPI api;
    if (!api.getAFPTag_degrate(FGUID, TGUID)) throw Exception(WebFailureText(kRatingFailedFormat, api));
}

// Reads the tags afresh from the file instead of taking the caller's localTag. If the web call
// fails, localTag is already filled but RemoteTag has only been prepared.
void TAFPIdentify::TagUpdate(const std::string& current_file, const std::string& FGUID, const std::string& /*TGUID*/,
                             TWebAPI_Tag& localTag, TWebAPI_Tag& RemoteTag) {
    TWebAPI::getAFPTag_Pepare(localTag);
    TWebAPI::getAFPTag_Pepare(RemoteTag);
    TWebAPI api;
    TSimpleTag simple;
    TAdvancedTag advanced;
    localTag = ReadLocalTags(current_file, simple, advanced);
    TWebAPI_Update update;
    update.FGUID = FGUID;
    update.Tag = localTag;
    if (!api.getAFPTag_Update(update, true)) throw Exception(WebFailureText(kRatingFailedFormat, api));
    RemoteTag = update.Tag;
}

}  // namespace melvane
