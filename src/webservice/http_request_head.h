#pragma once
// The head of one HTTP/1.x request (request line and header fields) as the service's front
// reads it: a pure parser over the bytes up to the blank line, with the decisions the front
// takes before any body byte is read (method, body length, keep-alive).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace melvane {

// Largest request head (request line and all header fields) accepted.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Most header fields accepted in one head.
inline constexpr std::size_t kMaxHeaderFields = 100;

struct THttpRequestHead {
    std::string method;
    std::string target;
    int minorVersion = 1;   // HTTP/1.<minorVersion>
    std::vector<std::pair<std::string, std::string>> fields;   // names lower-cased

    // Value of the first field `name` (lower case); empty when absent.
    std::string Field(std::string_view name) const;
    bool HasField(std::string_view name) const;
};

// What the front does with a request once its head is read.
struct THeadVerdict {
    int status = 0;               // 0: go on and read `bodyLength` bytes; else answer this and close
    const char* text = "";        // the fixed text of that answer
    std::size_t bodyLength = 0;
    bool keepAlive = true;
    bool expectContinue = false;  // the client waits for "100 Continue" before the body
};

// Parses `head` (everything before the blank line, without it). False for bytes that are not a
// request head: a bad request line, a field without a colon, too many fields, a version other
// than HTTP/1.0 or 1.1.
bool ParseRequestHead(std::string_view head, THttpRequestHead& out);

// The front's decisions: methods other than GET, HEAD and POST answer 405; a body length that
// is not one plain decimal number (negative, signed, several differing values) answers 400, a
// body sent with Transfer-Encoding (no length given) 411; a length above `maxBody` answers 413
// at once, without reading the body.
THeadVerdict JudgeRequestHead(const THttpRequestHead& head, std::size_t maxBody);

// Reason phrase of a status code ("" for codes the service does not send).
const char* HttpReason(int status);

}  // namespace melvane
