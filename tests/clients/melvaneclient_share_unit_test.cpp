#include "clients/melvaneclient_share_unit.h"

#include <gtest/gtest.h>

namespace melvane::client {
namespace {

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

TEST(ClientDocuments, DocumentBytes) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {SaveClientApiDocument(*CreateClientApiDocument()), kDeclaration},
        {SaveClientApiDocument(*CreateErrorResponse("CLIENTERR: Dateiparameter fehlt")),
         kDeclaration + "<clientapi><ERROR>CLIENTERR: Dateiparameter fehlt</ERROR></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("/m/a.mp3")),
         kDeclaration + "<clientapi><FILENAME>/m/a.mp3</FILENAME></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("")),
         kDeclaration + "<clientapi><FILENAME></FILENAME></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("/m/R&B <live> \"1\".mp3")),
         kDeclaration + "<clientapi><FILENAME>/m/R&amp;B &lt;live&gt; \"1\".mp3</FILENAME></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("/müsik/東京.ogg")),
         kDeclaration + "<clientapi><FILENAME>/müsik/東京.ogg</FILENAME></clientapi>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected);
}

TEST(ClientDocuments, ErrorDocumentParsesBackToOneElement) {
    const std::string text = "CLIENTERR: Datei /a&b<c>.mp3 existiert nicht";
    const std::string bytes = SaveClientApiDocument(*CreateErrorResponse(text));
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_buffer(bytes.data(), bytes.size()));
    pugi::xml_node root = parsed.document_element();
    EXPECT_STREQ(root.name(), "clientapi");
    EXPECT_EQ(std::distance(root.children().begin(), root.children().end()), 1);
    EXPECT_EQ(std::string(root.child("ERROR").text().get()), text);
}

}  // namespace
}  // namespace melvane::client
