#include "webservice/webservice_handler.h"

#include <chrono>
#include <sstream>

#include <pugixml.hpp>

#include "platform/exception.h"
#include "platform/random_uuid.h"
#include "web/webapi_messages.h"
#include "webservice/fingerprint_identity.h"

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
    answer.Tag = tag.tag;
    answer.FGUID = tag.fguid;
    answer.TGUID = tag.tguid;
    answer.Rating = tag.rating;
    return Xml(*BuildRemoteApiAnswer(answer));
}

bool IsGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

std::string CleanText(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        if (u == 0x7F) continue;
        clean.push_back(c);
    }
    return clean;
}

bool IsEmptyTag(const TWebAPI_Tag& tag) { return tag == TWebAPI_Tag(); }

int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TWebAPI_Tag CleanTag(const TWebAPI_Tag& tag) {
    TWebAPI_Tag clean;
    clean.Title = CleanText(tag.Title);
    clean.Artist = CleanText(tag.Artist);
    clean.Album = CleanText(tag.Album);
    clean.Genre = CleanText(tag.Genre);
    clean.Track = std::max(0, tag.Track);
    clean.Year = std::max(0, tag.Year);
    clean.BPM = std::max(0, tag.BPM);
    clean.SynPos = std::max(0, tag.SynPos);
    return clean;
}

TMelvaneService::TMelvaneService(TTitleStore& store, std::string dataFolder, TServiceOptions options)
    : fStore(store), fPublisher(store, std::move(dataFolder)), fIndex(store), fOptions(std::move(options)),
      fClock(SystemSeconds) {
    SetPublicUrl(fOptions.publicUrl);
}

TMelvaneService::~TMelvaneService() = default;

void TMelvaneService::Open() {
    fPublisher.Open();
    fIndex.Load();
}

void TMelvaneService::SetPublicUrl(const std::string& url) {
    std::lock_guard<std::mutex> guard(fOptionsLock);
    fOptions.publicUrl = url;
    if (!fOptions.publicUrl.empty() && fOptions.publicUrl.back() != '/') fOptions.publicUrl.push_back('/');
}

TServiceResponse TMelvaneService::HandleRequest(std::string_view method, std::string_view path,
                                                std::string_view body) {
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
            return TagRequest(body);
        }
        return Error(404, "not found");
    } catch (const std::exception& error) {
        return Error(500, std::string("internal error: ") + error.what());
    }
}

TServiceResponse TMelvaneService::State() const {
    TWebAPI_State state;
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        state.Online = fOptions.online;
        state.message_de = fOptions.messageDe;
        state.message_en = fOptions.messageEn;
        state.client_minvers = fOptions.minClient;
    }
    return Xml(*BuildApiState(state));
}

TServiceResponse TMelvaneService::CacheList() {
    const std::vector<TPublishedFile> files = fPublisher.Publish(fClock());
    std::string base;
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        base = fOptions.publicUrl;
    }
    TWebAPI_CacheFiles list;
    for (const TPublishedFile& file : files) list.Add(base + std::string(kCacheFolder) + file.name, std::to_string(file.size));
    return Xml(*BuildAFPCache(list));
}

TServiceResponse TMelvaneService::CacheFile(std::string_view name) const {
    // Only names of published files are served; the name never becomes a path by itself.
    TServiceResponse response;
    if (!fPublisher.FileForName(std::string(name), response.filePath, response.fileSize))
        return Error(404, "not found");
    response.contentType = kCacheFileContentType;
    return response;
}

TAddResult TMelvaneService::AddFingerprint(const TAfpCacheRecord& record, const TWebAPI_Tag& tag) {
    TAddResult result;
    std::lock_guard<std::mutex> guard(fAddLock);
    const std::string match = fIndex.FindMatch(record.afp, result.proz);
    if (!match.empty() && fStore.BestTag(match, result.answer)) {
        result.matched = true;
        return result;
    }
    result.proz = 0;
    TStoredTag first;
    first.tag = CleanTag(tag);
    first.tguid = NewRandomUUID();
    const std::string fguid = NewFGUID();
    const TAddOutcome outcome =
        fStore.AddFingerprint(FingerprintHash(record.afp), fguid, StoredRecordBytes(record, fguid), first);
    if (outcome.inserted) {
        fIndex.Append(outcome.id, outcome.fguid, record.afp);
        first.fguid = outcome.fguid;
        result.answer = first;
        return result;
    }
    result.matched = true;
    if (!fStore.BestTag(outcome.fguid, result.answer)) throw Exception("stored fingerprint without metadata");
    return result;
}

TServiceResponse TMelvaneService::TagRequest(std::string_view body) {
    if (body.size() > kMaxRequestBody) return Error(413, "request too large");
    {
        std::lock_guard<std::mutex> guard(fOptionsLock);
        if (!fOptions.online) return Error(503, "service offline");
    }
    pugi::xml_document document;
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
    if (function == kFunctionRate || function == kFunctionDegrate) {
        if (!fStore.Rate(request.FGUID, request.TGUID, function == kFunctionRate ? 1 : -1))
            return Error(404, "unknown FGUID or TGUID");
        TStoredTag best;
        if (!fStore.BestTag(request.FGUID, best)) return Error(404, "unknown FGUID");
        return Answer(best);
    }
    return Error(400, "unknown FUNCTION");
}

}  // namespace melvane
