#include "clients/melvaneclient_share_unit.h"

namespace melvane::client {

namespace {

constexpr const char* kRootName = "clientapi";

class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& target) : target_(target) {}
    void write(const void* data, size_t size) override {
        target_.append(static_cast<const char*>(data), size);
    }

private:
    std::string& target_;
};

std::unique_ptr<pugi::xml_document> CreateSingleElementDocument(const char* name,
                                                                const std::string& text) {
    auto document = CreateClientApiDocument();
    // Setting the text also for an empty value gives <NAME></NAME>, never <NAME/>.
    document->append_child(kRootName).append_child(name).text().set(text.c_str());
    return document;
}

}  // namespace

std::unique_ptr<pugi::xml_document> CreateClientApiDocument() {
    auto document = std::make_unique<pugi::xml_document>();
    pugi::xml_node declaration = document->append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    return document;
}

std::unique_ptr<pugi::xml_document> CreateErrorResponse(const std::string& message) {
    return CreateSingleElementDocument("ERROR", message);
}

std::unique_ptr<pugi::xml_document> CreateRequestDocument(const std::string& fileName) {
    return CreateSingleElementDocument("FILENAME", fileName);
}

std::string SaveClientApiDocument(const pugi::xml_document& document) {
    std::string bytes;
    StringWriter writer(bytes);
    // The document carries its own declaration; pugixml must not add a second one.
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration,
                  pugi::encoding_utf8);
    return bytes;
}

}  // namespace melvane::client
