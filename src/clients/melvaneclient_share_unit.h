#pragma once
// The client API documents as the clients build them: the same bytes the server writes (XML 1.0,
// UTF-8, declaration first, no indentation, empty texts as <NAME></NAME>). The clients are
// separate programs from the server, so these live in their own namespace.
#include <memory>
#include <string>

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

}  // namespace melvane::client
