#pragma once
// The client API documents as the clients build them: the same bytes the server writes (XML 1.0,
// UTF-8, declaration first, no indentation, empty texts as <NAME></NAME>). The clients are
// separate programs from the server, so these live in their own namespace.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace melvane::client {

// A new empty document holding only the declaration (version "1.0", encoding "UTF-8").
std::unique_ptr<pugi::xml_document> CreateClientApiDocument();

// <clientapi><ERROR>message</ERROR></clientapi>
std::unique_ptr<pugi::xml_document> CreateErrorResponse(const std::string& message);

// <clientapi><FILENAME>fileName</FILENAME></clientapi>
std::unique_ptr<pugi::xml_document> CreateRequestDocument(const std::string& fileName);

// The bytes that travel through the pipe.
std::string SaveClientApiDocument(const pugi::xml_document& document);

// A reply as the dialog client reads it.
struct TClientApiResponse {
    bool isError = false;
    std::string errorText;  // the ERROR text when isError
    // Every child of the root in document order as (name, text), FILENAME first in a result.
    // Empty for an error reply: a reply with ERROR is read for nothing else.
    std::vector<std::pair<std::string, std::string>> elements;

    // The text of the first element of that name; empty when there is none.
    std::string Text(std::string_view name) const;
    // The element's text as a decimal number; 0 when it is missing, empty, not a number or out
    // of range.
    int32_t Number(std::string_view name) const;
};

// Parses a reply (encoding from the byte-order mark or the declaration). Raises Exception with
// the parser's message when the bytes are not a document with a root element.
TClientApiResponse ReadClientApiResponse(std::string_view message);

// Decimal text (optional sign, digits only) to a number; 0 for anything else or out of range.
int32_t DecimalTextToInt(std::string_view text);

// The clients' own error texts, shown by the dialog and written by the console client as
// error documents.
inline constexpr const char* kClientErrorPrefix = "CLIENTERR: ";
std::string FileParameterMissingText();                     // no file argument, or an empty one
std::string FileMissingText(const std::string& fileName);  // checked by the client
std::string ConnectionInterruptedText();                    // no reply before the end
// "CLIENTERR: Exception <class name> <message>" for any other error.
std::string ExceptionText(const std::exception& error);

}  // namespace melvane::client
