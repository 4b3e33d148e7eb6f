#pragma once
// The documents exchanged with the community title database's web service, as pure functions:
// readers take a parsed document and fill a record, writers build the document from a record.
// The client uses them in TWebAPI; the service side uses the same functions for the other
// direction.
//
//   service state      <apistate><online/><message_de/><message_en/><client_minvers/></apistate>
//   cache list         <afpcache><afpcachefile size="bytes">absolute URL</afpcachefile>...</afpcache>
//   tag request        <remoteapi><FUNCTION/><FGUID/>[<TGUID/>][<AFPPART/>][metadata]</remoteapi>
//   tag answer         <remoteapi>[metadata]<FGUID/><TGUID/><RATING/></remoteapi>
//   metadata           <TITLE/><ARTIST/><ALBUM/><TRACK/><YEAR/><GENRE/><BPM/><SYNPOS/>
//
// Numbers are written as decimal text when greater than 0, otherwise as an empty element; read
// back, anything that is not a 32-bit number counts as 0.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace melvane {

// Metadata record exchanged with the service and the identification.
struct TWebAPI_Tag {
    std::string Title;
    std::string Artist;
    std::string Album;
    int32_t Track = 0;   // 0 = none
    int32_t Year = 0;    // 0 = none
    std::string Genre;
    int32_t BPM = 0;     // 0 = none
    int32_t SynPos = 0;  // 0 = none

    bool operator==(const TWebAPI_Tag&) const = default;
};

// Service state answer.
struct TWebAPI_State {
    bool Online = false;
    std::string message_de;
    std::string message_en;
    std::string client_minvers;
};

// The service's list of cache files in its order: absolute URL and size in bytes (decimal text,
// empty when the service gave none). Kept as pairs, so a URL may itself contain "=".
class TWebAPI_CacheFiles {
public:
    struct Entry {
        std::string Name;   // URL
        std::string Value;  // size
    };

    void Add(std::string name, std::string value) { fEntries.push_back({std::move(name), std::move(value)}); }
    int32_t Count() const { return static_cast<int32_t>(fEntries.size()); }
    const std::string& Names(int32_t index) const { return fEntries.at(static_cast<std::size_t>(index)).Name; }
    const std::string& ValueFromIndex(int32_t index) const {
        return fEntries.at(static_cast<std::size_t>(index)).Value;
    }
    // "URL=size", the list's text form of one entry.
    std::string Strings(int32_t index) const { return Names(index) + "=" + ValueFromIndex(index); }
    void Delete(int32_t index) { fEntries.erase(fEntries.begin() + index); }
    void Clear() { fEntries.clear(); }
    const std::vector<Entry>& Entries() const { return fEntries; }

private:
    std::vector<Entry> fEntries;
};

// Letters of the FUNCTION element of a tag request.
inline constexpr const char* kFunctionUpdate = "U";
inline constexpr const char* kFunctionUpdateHighlight = "U2";
inline constexpr const char* kFunctionTest = "T";
inline constexpr const char* kFunctionAdd = "A";
inline constexpr const char* kFunctionRate = "R";
inline constexpr const char* kFunctionDegrate = "D";

// A tag request as the service reads it.
struct TWebAPI_Request {
    std::string Function;
    std::string FGUID;
    std::string TGUID;
    std::vector<uint8_t> AFPPart;  // decoded; empty when the request has none
    TWebAPI_Tag Tag;
};

// A tag answer.
struct TWebAPI_Answer {
    TWebAPI_Tag Tag;
    std::string FGUID;
    std::string TGUID;
    int32_t Rating = 0;
};

// --- element helpers -------------------------------------------------------------------------

// Text of the child element `name` (exact name); empty when there is none.
std::string ReadElementText(const pugi::xml_node& parent, const char* name);
// The child's text as a 32-bit number; 0 when absent or not a number.
int32_t ReadElementNumber(const pugi::xml_node& parent, const char* name);
// Decimal text (blanks around it allowed, optional sign) to a 32-bit number; 0 otherwise.
int32_t TextToNumber(std::string_view text);

void AddTextElement(pugi::xml_node& parent, const char* name, const std::string& text);
// Decimal text when `value` > 0, otherwise an empty element.
void AddNumberElement(pugi::xml_node& parent, const char* name, int32_t value);
void AddTagElements(pugi::xml_node& parent, const TWebAPI_Tag& tag);
void ReadTagElements(const pugi::xml_node& parent, TWebAPI_Tag& tag);

// --- service state ---------------------------------------------------------------------------

// False unless the document element is "apistate" (any letter case). The two messages come back
// with each literal backslash-n replaced by CR LF.
bool ReadApiState(const pugi::xml_document& document, TWebAPI_State& state);
std::unique_ptr<pugi::xml_document> BuildApiState(const TWebAPI_State& state);

// --- cache list ------------------------------------------------------------------------------

// False unless the document element is "afpcache" (any letter case); entries are its
// "afpcachefile" children (any letter case) in order; other children are skipped.
bool ReadAFPCache(const pugi::xml_document& document, TWebAPI_CacheFiles& files);
std::unique_ptr<pugi::xml_document> BuildAFPCache(const TWebAPI_CacheFiles& files);

// --- tag requests ----------------------------------------------------------------------------

std::unique_ptr<pugi::xml_document> BuildUpdateRequest(const std::string& function, const std::string& fguid,
                                                       const TWebAPI_Tag& tag);
// AFPPART is the Base64 of `afpPart` in lines of 76 characters.
std::unique_ptr<pugi::xml_document> BuildAddRequest(std::string_view afpPart, const TWebAPI_Tag& tag);
std::unique_ptr<pugi::xml_document> BuildRateRequest(const std::string& function, const std::string& fguid,
                                                     const std::string& tguid);
// False unless the document element is exactly "remoteapi" and AFPPART, when present, is valid
// Base64.
bool ReadRemoteApiRequest(const pugi::xml_document& document, TWebAPI_Request& request);

// --- tag answers -----------------------------------------------------------------------------

std::unique_ptr<pugi::xml_document> BuildRemoteApiAnswer(const TWebAPI_Answer& answer);
// Raises Exception when the document element is not "remoteapi" (exact name); missing children
// read as empty text or 0.
TWebAPI_Answer ReadRemoteApiAnswer(const pugi::xml_document& document);

}  // namespace melvane
