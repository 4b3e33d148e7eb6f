#include "webservice/http_request_head.h"

#include <algorithm>

#include "platform/file_helpers.h"

namespace melvane {

namespace {

bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Lines end in CR LF; a bare LF is accepted as well, as most servers do.
std::string_view NextLine(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool ParseRequestLine(std::string_view line, THttpRequestHead& out) {
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == 0 || last == first) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    if (!std::all_of(method.begin(), method.end(), IsTokenChar)) return false;
    if (target.empty() || target.find(' ') != std::string_view::npos) return false;
    if (version == "HTTP/1.1") out.minorVersion = 1;
    else if (version == "HTTP/1.0") out.minorVersion = 0;
    else return false;
    out.method = std::string(method);
    out.target = std::string(target);
    return true;
}

// The body length as the client gave it: one plain decimal number. `tooLarge` for a number
// above `maxBody` (also one that does not fit 64 bits).
bool ParseLength(std::string_view text, std::size_t maxBody, std::size_t& length, bool& tooLarge) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    tooLarge = false;
    uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > maxBody) {
            tooLarge = true;
            return true;
        }
    }
    length = static_cast<std::size_t>(value);
    return true;
}

}  // namespace

std::string THttpRequestHead::Field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::string();
}

bool THttpRequestHead::HasField(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
}

bool ParseRequestHead(std::string_view head, THttpRequestHead& out) {
    out = THttpRequestHead();
    if (head.size() > kMaxRequestHead) return false;
    std::string_view rest = head;
    // Blank lines before the request line are skipped (RFC 9112, 2.2).
    std::string_view line = NextLine(rest);
    while (line.empty() && !rest.empty()) line = NextLine(rest);
    if (!ParseRequestLine(line, out)) return false;
    while (!rest.empty()) {
        line = NextLine(rest);
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') return false;   // obsolete line folding
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
        if (out.fields.size() >= kMaxHeaderFields) return false;
        out.fields.emplace_back(LowerCase(name), std::string(TrimSpaces(line.substr(colon + 1))));
    }
    return true;
}

THeadVerdict JudgeRequestHead(const THttpRequestHead& head, std::size_t maxBody) {
    THeadVerdict verdict;
    const std::string connection = LowerCase(head.Field("connection"));
    verdict.keepAlive = head.minorVersion == 1 ? connection.find("close") == std::string::npos
                                               : connection.find("keep-alive") != std::string::npos;
    const auto refuse = [&](int status, const char* text) {
        verdict.status = status;
        verdict.text = text;
        verdict.keepAlive = false;
        return verdict;
    };
    if (head.method != "GET" && head.method != "HEAD" && head.method != "POST")
        return refuse(405, "method not allowed");
    if (head.HasField("transfer-encoding")) return refuse(411, "length required");
    bool haveLength = false;
    for (const auto& [name, value] : head.fields) {
        if (name != "content-length") continue;
        std::size_t length = 0;
        bool tooLarge = false;
        if (!ParseLength(value, maxBody, length, tooLarge)) return refuse(400, "bad Content-Length");
        if (tooLarge) return refuse(413, "request too large");
        if (haveLength && length != verdict.bodyLength) return refuse(400, "bad Content-Length");
        haveLength = true;
        verdict.bodyLength = length;
    }
    verdict.expectContinue =
        verdict.bodyLength > 0 && head.minorVersion == 1 && LowerCase(head.Field("expect")) == "100-continue";
    return verdict;
}

const char* HttpReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
    }
    return "";
}

}  // namespace melvane
