/*
 * Translates between the service's XML documents and plain records, in both directions and without
 * any transfer of its own. The builders take a new document from DocumentWithRoot and append
 * children in a fixed order. The readers check the root first and then fetch children by name, so
 * the order of children does not matter and a missing one reads as empty text or 0. Metadata goes
 * through the pair AddTagElements and ReadTagElements for requests and answers alike, so a new
 * metadata field has to be added to both.
 */
#include "web/webapi_messages.h"

#include <charconv>
#include <limits>

#include "platform/exception.h"
#include "web/WebRequest_Unit.h"
#include "web/base64_unit.h"

namespace melvane {
namespace {

// The state and cache names must stay in lower case: NameIs lowers only the name found in the
// document and compares it with these as they stand.
constexpr const char* kApiStateRoot = "apistate";
constexpr const char* kAFPCacheRoot = "afpcache";
constexpr const char* kAFPCacheFile = "afpcachefile";
constexpr const char* kAFPCacheSize = "size";
constexpr const char* kRemoteApiRoot = "remoteapi";

// Only the letters A to Z change. The result does not depend on the locale, and the bytes of UTF-8
// characters pass through untouched.
std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The caller must pass `lowerName` in lower case; a capital in it would make the comparison fail
// for every node.
bool NameIs(const pugi::xml_node& node, const char* lowerName) { return LowerAscii(node.name()) == lowerName; }

// The service writes line breaks in its messages as the two characters backslash and n.
std::string ExpandLineBreaks(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The four characters a, backslash, n, b become the five bytes a, CR, LF, b. A backslash
        // at the very end has no successor and is kept, as is one before any other letter.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            // Steps over the n as well, which would otherwise be copied after the line break.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// `root` is a handle into the returned document and is usable only while that document lives.
// Returning the unique_ptr moves the pointer, not the document, so the handle stays valid in the
// caller.
std::unique_ptr<pugi::xml_document> DocumentWithRoot(const char* rootName, pugi::xml_node& root) {
    auto document = TWebRequest::EmptyXMLDocument();
    root = document->append_child(rootName);
    return document;
}

}  // namespace

// --- element helpers -------------------------------------------------------------------------

std::string ReadElementText(const pugi::xml_node& parent, const char* name) {
    // pugixml answers a missing child with a null node whose text is "", so the chain needs no
    // check. Of several children with the same name the first one counts.
    return parent.child(name).text().get();
}

int32_t TextToNumber(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // from_chars accepts a minus but no plus, so the plus is taken off here. Without the second
    // test "+-5" would then be read as -5; it has to give 0.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The whole text must be used up: "12a" stops at the a and gives 0, not 12. 3000000000 does
    // not fit into 32 bits and gives 0 through the error code, while " +42 " arrives here as "42"
    // and gives 42.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

int32_t ReadElementNumber(const pugi::xml_node& parent, const char* name) {
    return TextToNumber(ReadElementText(parent, name));
}

void AddTextElement(pugi::xml_node& parent, const char* name, const std::string& text) {
    pugi::xml_node element = parent.append_child(name);
    // Empty text adds no text node, so the element is still present but has no content. The text
    // is passed as a C string and therefore ends at its first zero byte.
    if (!text.empty()) element.text().set(text.c_str());
}

void AddNumberElement(pugi::xml_node& parent, const char* name, int32_t value) {
    // Zero and negative values both become an empty element, so -5 written here is read back as 0.
    // A field that can be negative must not use this function.
    AddTextElement(parent, name, value > 0 ? std::to_string(value) : std::string());
}

void AddTagElements(pugi::xml_node& parent, const TWebAPI_Tag& tag) {
    AddTextElement(parent, "TITLE", tag.Title);
    AddTextElement(parent, "ARTIST", tag.Artist);
    AddTextElement(parent, "ALBUM", tag.Album);
    AddNumberElement(parent, "TRACK", tag.Track);
    AddNumberElement(parent, "YEAR", tag.Year);
    AddTextElement(parent, "GENRE", tag.Genre);
    AddNumberElement(parent, "BPM", tag.BPM);
    AddNumberElement(parent, "SYNPOS", tag.SynPos);
}

void ReadTagElements(const pugi::xml_node& parent, TWebAPI_Tag& tag) {
    tag.Title = ReadElementText(parent, "TITLE");
    tag.Artist = ReadElementText(parent, "ARTIST");
    tag.Album = ReadElementText(parent, "ALBUM");
    tag.Track = ReadElementNumber(parent, "TRACK");
    tag.Year = ReadElementNumber(parent, "YEAR");
    tag.Genre = ReadElementText(parent, "GENRE");
    tag.BPM = ReadElementNumber(parent, "BPM");
    tag.SynPos = ReadElementNumber(parent, "SYNPOS");
}

// --- service state ---------------------------------------------------------------------------

bool ReadApiState(const pugi::xml_document& document, TWebAPI_State& state) {
    // Reset before the root is checked, so a false result leaves an offline state with empty
    // messages and no values from an earlier call.
    state = TWebAPI_State{};
    const pugi::xml_node root = document.document_element();
    if (!root || !NameIs(root, kApiStateRoot)) return false;
    // Only the number 1 means online; an absent element, "0" or "true" all leave the service
    // offline.
    state.Online = ReadElementNumber(root, "online") == 1;
    state.message_de = ExpandLineBreaks(ReadElementText(root, "message_de"));
    state.message_en = ExpandLineBreaks(ReadElementText(root, "message_en"));
    state.client_minvers = ReadElementText(root, "client_minvers");
    return true;
}

// The messages are written as they are. ReadApiState turns backslash and n into a line break, but
// nothing here converts in the other direction.
std::unique_ptr<pugi::xml_document> BuildApiState(const TWebAPI_State& state) {
    pugi::xml_node root;
    auto document = DocumentWithRoot(kApiStateRoot, root);
    AddTextElement(root, "online", state.Online ? "1" : "0");
    AddTextElement(root, "message_de", state.message_de);
    AddTextElement(root, "message_en", state.message_en);
    AddTextElement(root, "client_minvers", state.client_minvers);
    return document;
}

// --- cache list ------------------------------------------------------------------------------

bool ReadAFPCache(const pugi::xml_document& document, TWebAPI_CacheFiles& files) {
    const pugi::xml_node root = document.document_element();
    if (!root || !NameIs(root, kAFPCacheRoot)) return false;
    // Entries are appended to what `files` already holds; a caller who wants only this document's
    // entries clears the list first.
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || !NameIs(child, kAFPCacheFile)) continue;
        // A missing size attribute reads as an empty value, so the entry is kept with its URL and
        // an empty size.
        files.Add(child.text().get(), child.attribute(kAFPCacheSize).value());
    }
    return true;
}

std::unique_ptr<pugi::xml_document> BuildAFPCache(const TWebAPI_CacheFiles& files) {
    pugi::xml_node root;
    auto document = DocumentWithRoot(kAFPCacheRoot, root);
    for (const auto& entry : files.Entries()) {
        pugi::xml_node file = root.append_child(kAFPCacheFile);
        file.append_attribute(kAFPCacheSize) = entry.Value.c_str();
        file.text().set(entry.Name.c_str());
    }
    return document;
}

// --- tag requests ----------------------------------------------------------------------------

std::unique_ptr<pugi::xml_document> BuildUpdateRequest(const std::string& function, const std::string& fguid,
                                                       const TWebAPI_Tag& tag) {
    pugi::xml_node root;
    auto document = DocumentWithRoot(kRemoteApiRoot, root);
    AddTextElement(root, "FUNCTION", function);
    AddTextElement(root, "FGUID", fguid);
    AddTagElements(root, tag);
    return document;
}

std::unique_ptr<pugi::xml_document> BuildAddRequest(std::string_view afpPart, const TWebAPI_Tag& tag) {
    pugi::xml_node root;
    auto document = DocumentWithRoot(kRemoteApiRoot, root);
    AddTextElement(root, "FUNCTION", kFunctionAdd);
    // The fingerprint part is binary and may contain zero bytes, which XML text cannot hold. It
    // goes to the encoder as a view with its length and becomes plain text there.
    AddTextElement(root, "AFPPART", EncodeBase64(afpPart));
    AddTagElements(root, tag);
    return document;
}

std::unique_ptr<pugi::xml_document> BuildRateRequest(const std::string& function, const std::string& fguid,
                                                     const std::string& tguid) {
    pugi::xml_node root;
    auto document = DocumentWithRoot(kRemoteApiRoot, root);
    AddTextElement(root, "FUNCTION", function);
    AddTextElement(root, "FGUID", fguid);
    AddTextElement(root, "TGUID", tguid);
    return document;
}

bool ReadRemoteApiRequest(const pugi::xml_document& document, TWebAPI_Request& request) {
    request = TWebAPI_Request{};
    const pugi::xml_node root = document.document_element();
    if (!root || std::string_view(root.name()) != kRemoteApiRoot) return false;
    request.Function = ReadElementText(root, "FUNCTION");
    request.FGUID = ReadElementText(root, "FGUID");
    request.TGUID = ReadElementText(root, "TGUID");
    // On a false return here the function letter and both identifiers are already filled in while
    // the metadata is still at its defaults, so the caller must go by the result and not by the
    // fields.
    if (!DecodeBase64(ReadElementText(root, "AFPPART"), request.AFPPart)) return false;
    ReadTagElements(root, request.Tag);
    return true;
}

// --- tag answers -----------------------------------------------------------------------------

std::unique_ptr<pugi::xml_document> BuildRemoteApiAnswer(const TWebAPI_Answer& answer) {
    pugi::xml_node root;
    auto document = DocumentWithRoot(kRemoteApiRoot, root);
    AddTagElements(root, answer.Tag);
    AddTextElement(root, "FGUID", answer.FGUID);
    AddTextElement(root, "TGUID", answer.TGUID);
    // AddNumberElement would turn -3 into an empty element and lose it. Written directly it is
    // "-3", which ReadElementNumber reads back as -3; 0 is written as "0".
    AddTextElement(root, "RATING", std::to_string(answer.Rating));  // ratings may be negative
    return document;
}

TWebAPI_Answer ReadRemoteApiAnswer(const pugi::xml_document& document) {
    const pugi::xml_node root = document.child(kRemoteApiRoot);
    // Unlike the other readers this one throws, so an answer under another root cannot be taken
    // for one with empty metadata. PostWithRetry does not catch it, so it reaches the caller of
    // the tag operation.
    if (!root) throw Exception("Node \"remoteapi\" not found");
    TWebAPI_Answer answer;
    ReadTagElements(root, answer.Tag);
    answer.FGUID = ReadElementText(root, "FGUID");
    answer.TGUID = ReadElementText(root, "TGUID");
    answer.Rating = ReadElementNumber(root, "RATING");
    return answer;
}

}  // namespace melvane
