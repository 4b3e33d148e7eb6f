#pragma once
// The client API documents as the server builds and reads them. Every message between a client
// and the server is one XML 1.0 document in UTF-8 with the root element `clientapi` and only
// plain-text child elements:
//   request  <clientapi><FILENAME>path</FILENAME></clientapi>
//   result   <clientapi> FILENAME TITLE ARTIST ALBUM TRACK YEAR GENRE BPM SYNPOS </clientapi>
//   error    <clientapi><ERROR>message</ERROR></clientapi>
// Documents are written without indentation or line breaks, declaration first, and an empty
// text is written as an empty element pair (<TITLE></TITLE>). Texts are written as XmlSafeText
// makes them (web/text8bit_unit.h): bytes that are no UTF-8 are read as windows-1252 and
// characters XML does not allow are left out, so every document is well-formed UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace melvane {

// A new empty document holding only the declaration (version "1.0", encoding "UTF-8").
std::unique_ptr<pugi::xml_document> CreateClientApiDocument();

// <clientapi><ERROR>message</ERROR></clientapi>
std::unique_ptr<pugi::xml_document> CreateErrorResponse(const std::string& message);

// The nine result elements in their fixed order; GENRE stands between YEAR and BPM.
std::unique_ptr<pugi::xml_document> CreateResultResponse(
    const std::string& fileName, const std::string& title, const std::string& artist,
    const std::string& album, const std::string& genre, int32_t track, int32_t year,
    int32_t bpm, int32_t synPos);

// Decimal digits of value, or an empty text when value is 0 or less.
std::string PositiveIntToText(int32_t value);

// The bytes that travel through the pipe: declaration first, UTF-8, no indentation.
std::string SaveClientApiDocument(const pugi::xml_document& document);

// Reads the file name of a request message. Raises Exception with "Kein Dateiname in Request"
// when the message is empty (or only blanks), and with the parser's message when the bytes are
// not a document with a root element (text that is not XML at all included). The root's name is not checked, other children are ignored, a missing FILENAME
// reads as empty text, and the text is returned unchanged (not trimmed). The encoding is taken
// from the byte-order mark or the declaration.
std::string ReadRequestFileName(std::string_view message);

// The text of an element: all character data below it in document order, CDATA included.
std::string ElementText(const pugi::xml_node& element);

}  // namespace melvane
