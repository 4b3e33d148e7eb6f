/*
 * Turns one web request into an answer: the path picks a route, and the route's method works on
 * the store, the publisher, the comparison table and the options. Tag requests are parsed from XML
 * and, when they succeed, end in a stored metadata record that goes back as XML. HandleRequest
 * turns exceptions thrown in a route into a 503 or a 500. Open must run before the first request,
 * because matching reads the table it loads. Requests may run on several threads, so the options
 * and the log receiver each have a lock.
 */
#include "webservice/webservice_handler.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include <pugixml.hpp>

#include "platform/exception.h"
#include "platform/random_uuid.h"
#include "web/webapi_messages.h"
#include "webservice/client_address.h"
#include "webservice/fingerprint_identity.h"
#include "webservice/metadata_text.h"

namespace melvane {

namespace {

constexpr std::string_view kPrefixes[] = {"/v2/", "/api/v2/"};
constexpr std::string_view kStateFile = "getState.php";
constexpr std::string_view kCacheListFile = "getAFPCacheInf.php";
constexpr std::string_view kTagFile = "getAFPTag.php";
constexpr std::string_view kCacheFolder = "cache/";

TServiceResponse Error(int status, const std::string& text) {
    TServiceResponse response;
    response.status = status;
    response.contentType = kTextContentType;
    response.body = text + "\n";
    return response;
}

TServiceResponse Xml(const pugi::xml_document& document) {
    struct StringWriter : pugi::xml_writer {
        std::string text;
        // pugixml may hand over the document in several pieces, so each call appends to the text.
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } writer;
    document.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    TServiceResponse response;
    response.contentType = kXmlContentType;
    response.body = std::move(writer.text);
    return response;
}

TServiceResponse Answer(const TStoredTag& tag) {
    TWebAPI_Answer answer;
    // Cleaned again: a database written before texts were cleaned on input may hold anything.
    answer.Tag = CleanTag(tag.tag);
    answer.FGUID = tag.fguid;
    answer.TGUID = tag.tguid;
    answer.Rating = tag.rating;
    return Xml(*BuildRemoteApiAnswer(answer));
}

// HEAD takes the same route as GET and builds the whole answer; the HTTP front then leaves the
// body out but still sends its length.
bool IsGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool IsEmptyTag(const TWebAPI_Tag& tag) { return tag == TWebAPI_Tag(); }

int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The members are initialized in the order the class declares them: fIndex reads
// options.lengthBands before fOptions takes the options over by move, and fVoteLimiter reads the
// already filled fOptions. Reordering the declarations can break either.
TMelvaneService::TMelvaneService(TTitleStore& store, std::string dataFolder, TServiceOptions options)
    : fStore(store), fPublisher(store, std::move(dataFolder)), fIndex(store, options.lengthBands),
      fOptions(std::move(options)),
      fClock(SystemSeconds), fVoteLimiter(fOptions.votesPerMinute) {
    SetPublicUrl(fOptions.publicUrl);
}

void TMelvaneService::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> guard(fLogLock);
    fLog = std::move(log);
}

// The receiver is called with fLogLock held, which keeps lines apart. It must therefore not call
// SetLog or start a request that may log, as the lock is not recursive.
void TMelvaneService::Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(fLogLock);
    if (fLog) fLog(line);
    else std::cerr << "MelvaneService: " << line << std::endl;
}

TMelvaneService::~TMelvaneService() = default;

void TMelvaneService::Open() {
    fPublisher.Open();
    fIndex.Load();
}

void TMelvaneService::SetPublicUrl(const std::string& url) {
    std::lock_guard<std::mutex> guard(fOptionsLock);
    fOptions.publicUrl = url;
    // A base ending in "/pub" becomes "/pub/". An empty one stays empty, and the listed URLs are
    // then relative, such as "cache/" + name.
    if (!fOptions.publicUrl.empty() && fOptions.publicUrl.back() != '/') fOptions.publicUrl.push_back('/');
}

TServiceResponse TMelvaneService::HandleRequest(const TServiceRequest& request) {
    const std::string_view method = request.method;
    std::string_view path = request.path;
    // Only the part before the query picks the route: "/v2/getState.php?x=1" is cut to
    // "/v2/getState.php", which leaves "getState.php" as `rest`.
    const std::size_t query = path.find('?');
    if (query != std::string_view::npos) path = path.substr(0, query);
    std::string_view rest;
    bool known = false;
    for (std::string_view prefix : kPrefixes) {
        if (path.starts_with(prefix)) {
            rest = path.substr(prefix.size());
            known = true;
            break;
        }
    }
    if (!known) return Error(404, "not found");
    try {
        if (rest == kStateFile) return IsGet(method) ? State() : Error(405, "method not allowed");
        if (rest == kCacheListFile) return IsGet(method) ? CacheList() : Error(405, "method not allowed");
        if (rest.starts_with(kCacheFolder))
            return IsGet(method) ? CacheFile(rest.substr(kCacheFolder.size())) : Error(405, "method not allowed");
        if (rest == kTagFile) {
            if (method != "POST") return Error(405, "method not allowed");
            return TagRequest(request.body, request.client);
        }
        return Error(404, "not found");
    } catch (const TStoreUnavailable& error) {
        Log(std::string(method) + " " + std::string(path) + ": database unavailable: " + error.what());
        TServiceResponse answer = Error(503, "database unavailable, please try again later");
        answer.retryAfterSeconds = 5;
        return answer;
    } catch (const std::exception& error) {
        // Clients get a fixed text; what went wrong (paths, database messages) is logged.
        Log(std::string(method) + " " + std::string(path) + ": " + error.what());
        return Error(500, "internal error");
    }
}

TServiceResponse TMelvaneService::State() const {
    TWebAPI_State state;
    {
        // The options are copied under the lock and the XML is built after it is released, so
        // SetPublicUrl does not wait for that.
        std::lock_guard<std::mutex> guard(fOptionsLock);
        state.Online = fOptions.online;
        state.message_de = fOptions.messageDe;
        state.message_en = fOptions.messageEn;
        state.client_minvers = fOptions.minClient;
    }
    return Xml(*BuildApiState(state));
}

TServiceResponse TMelvaneService::CacheList() {
    std::vector<TPublishedFile> files;
    try {
        files = fPublisher.Publish(fClock());
    } catch (const std::exception& error) {
        // A full disk or an unreachable store must not take the list away: the files
        // published before stay valid, and what is new follows with a later list.
        Log(std::string("cannot publish new cache files: ") + error.what());
        files = fPublisher.Listed();
        // With no earlier files there is nothing to fall back on. The rethrow keeps the type of
        // the first error, so an unreachable store still becomes a 503 in HandleRequest.
        if (files.empty()) throw;
    }
    std::string base;
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        base = fOptions.publicUrl;
    }
    TWebAPI_CacheFiles list;
    for (const TPublishedFile& file : files) list.Add(base + std::string(kCacheFolder) + file.name, std::to_string(file.size));
    return Xml(*BuildAFPCache(list));
}

TServiceResponse TMelvaneService::CacheFile(std::string_view name) {
    // Only names of published files are served; the name never becomes a path by itself.
    TServiceResponse response;
    if (!fPublisher.FileForName(std::string(name), response.filePath, response.fileSize))
        return Error(404, "not found");
    // The answer carries only the path and size of the file. The HTTP front opens it later and
    // answers 404 if that fails.
    response.contentType = kCacheFileContentType;
    return response;
}

std::string TMelvaneService::MatchOnly(const RAFP& afp, int32_t& proz) {
    fIndex.CatchUp();
    return fIndex.FindMatch(afp, proz);
}

TAddResult TMelvaneService::AddFingerprint(const TAfpCacheRecord& record, const TWebAPI_Tag& tag) {
    TAddResult result;
    // The scan runs without a lock, over every fingerprint up to `seen`; what was stored after
    // that (here or on another node) is compared inside the store's add lock, so two uploads
    // of one fingerprint never make two entries.
    fIndex.CatchUp();
    // Read before the scan on purpose: with `seen` at 40, a row 41 that arrives during the scan
    // may be compared twice, but the recheck is sure to get it. Reading the id after the scan
    // could let a row slip between the two.
    const int64_t seen = fIndex.LastId();
    const std::string match = fIndex.FindMatch(record.afp, result.proz);
    if (!match.empty() && fStore.BestTag(match, result.answer)) {
        result.matched = true;
        return result;
    }
    // Reached with a match whose metadata was not found as well, so a percentage FindMatch may
    // have left is cleared.
    result.proz = 0;
    TStoredTag first;
    first.tag = CleanTag(tag);
    first.tguid = NewRandomUUID();
    // The identifier is needed before the store is asked, because it goes into the record bytes as
    // well as beside them.
    const std::string fguid = NewFGUID();
    const std::vector<uint8_t> bytes = StoredRecordBytes(record, fguid);
    int32_t recheckProz = 0;
    const TAddOutcome outcome = fStore.AddFingerprint(
        FingerprintHash(record.afp), fguid, bytes, first, seen, [&](const std::vector<TStoredFingerprint>& newer) {
            // The newer rows join the table whether or not one of them matches, which spares a
            // later CatchUp the work.
            fIndex.AppendNewer(newer);
            return TFingerprintIndex::MatchAmong(record.afp, newer, recheckProz);
        });
    if (outcome.inserted) {
        fIndex.AppendNewer({TStoredFingerprint{outcome.id, outcome.fguid, bytes}});
        first.fguid = outcome.fguid;
        result.answer = first;
        return result;
    }
    result.matched = true;
    // Still 0 when the store found an equal hash, since the recheck is not asked in that case.
    result.proz = recheckProz;
    if (!fStore.BestTag(outcome.fguid, result.answer)) throw Exception("stored fingerprint without metadata");
    return result;
}

TServiceResponse TMelvaneService::Vote(const TWebAPI_Request& request, const std::string& client) {
    int32_t retryAfter = 0;
    // The limit is taken before the store is asked, so votes for unknown records and votes beyond
    // votesPerRecord use up the client's minute too.
    if (!fVoteLimiter.Take(ClientIdentity(client), fClock(), retryAfter)) {
        TServiceResponse answer = Error(429, "too many votes from this address, please try again later");
        answer.retryAfterSeconds = std::max(1, retryAfter);
        return answer;
    }
    int32_t votesPerRecord = 1;
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        votesPerRecord = fOptions.votesPerRecord;
    }
    // A vote beyond the allowed ones is not counted; the answer is the same as for a counted
    // one, so that repeating a vote is harmless.
    const int32_t delta = request.Function == kFunctionRate ? 1 : -1;
    if (fStore.Vote(request.FGUID, request.TGUID, delta, ClientIdentity(client), votesPerRecord) ==
        TVoteOutcome::kUnknownRecord)
        return Error(404, "unknown FGUID or TGUID");
    // Read after the vote because the vote may change which record is best. The answer can
    // therefore show a record other than the one voted on.
    TStoredTag best;
    if (!fStore.BestTag(request.FGUID, best)) return Error(404, "unknown FGUID");
    return Answer(best);
}

TServiceResponse TMelvaneService::TagRequest(std::string_view body, const std::string& client) {
    // The cheap checks come before parsing. Being offline stops tag requests only; the state and
    // the cache files are still served.
    if (body.size() > kMaxRequestBody) return Error(413, "request too large");
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        if (!fOptions.online) return Error(503, "service offline");
    }
    pugi::xml_document document;
    // load_buffer parses a copy of its own, so the body the view points at stays unchanged.
    if (!document.load_buffer(body.data(), body.size())) return Error(400, "malformed XML");
    TWebAPI_Request request;
    if (!ReadRemoteApiRequest(document, request)) return Error(400, "not a remoteapi request or bad AFPPART");

    const std::string& function = request.Function;
    if (function == kFunctionAdd) {
        TAfpCacheRecord record;
        const TUploadCheck check = CheckUploadedRecord(request.AFPPart, record);
        if (check != TUploadCheck::kUploadOk) return Error(422, UploadCheckText(check));
        return Answer(AddFingerprint(record, request.Tag).answer);
    }
    if (function == kFunctionUpdate || function == kFunctionTest) {
        TStoredTag best;
        if (!fStore.BestTag(request.FGUID, best)) return Error(404, "unknown FGUID");
        return Answer(best);
    }
    if (function == kFunctionUpdateHighlight) {
        const TWebAPI_Tag offered = CleanTag(request.Tag);
        // An empty tag adds nothing and just asks for the best record. An offered one starts with
        // rating 0, so next to an older record rated 2, or one also rated 0, the older record is
        // the one answered.
        if (!IsEmptyTag(offered)) {
            TStoredTag candidate;
            candidate.fguid = request.FGUID;
            candidate.tguid = NewRandomUUID();
            candidate.tag = offered;
            if (!fStore.AddTag(candidate)) return Error(404, "unknown FGUID");
        }
        TStoredTag best;
        if (!fStore.BestTag(request.FGUID, best)) return Error(404, "unknown FGUID");
        return Answer(best);
    }
    if (function == kFunctionRate || function == kFunctionDegrate) return Vote(request, client);
    return Error(400, "unknown FUNCTION");
}

}  // namespace melvane
