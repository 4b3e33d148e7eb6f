#include "service/melvane_share_unit.h"

#include <vector>

#include "platform/exception.h"
#include "web/text8bit_unit.h"

namespace melvane {

namespace {

constexpr const char* kRootName = "clientapi";
constexpr const char* kNoFileNameText = "Kein Dateiname in Request";

// Collects the bytes pugixml writes.
class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& target) : target_(target) {}
    void write(const void* data, size_t size) override {
        target_.append(static_cast<const char*>(data), size);
    }

private:
    std::string& target_;
};

void AppendTextElement(pugi::xml_node parent, const char* name, const std::string& text) {
    // Setting the text also for an empty value gives <NAME></NAME>, never <NAME/>. Whatever the
    // text came from (the service's answer, a file's name), the client gets a well-formed
    // document.
    parent.append_child(name).text().set(XmlSafeText(text).c_str());
}

bool IsBlank(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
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
    auto document = CreateClientApiDocument();
    AppendTextElement(document->append_child(kRootName), "ERROR", message);
    return document;
}

std::unique_ptr<pugi::xml_document> CreateResultResponse(
    const std::string& fileName, const std::string& title, const std::string& artist,
    const std::string& album, const std::string& genre, int32_t track, int32_t year,
    int32_t bpm, int32_t synPos) {
    auto document = CreateClientApiDocument();
    pugi::xml_node root = document->append_child(kRootName);
    AppendTextElement(root, "FILENAME", fileName);
    AppendTextElement(root, "TITLE", title);
    AppendTextElement(root, "ARTIST", artist);
    AppendTextElement(root, "ALBUM", album);
    AppendTextElement(root, "TRACK", PositiveIntToText(track));
    AppendTextElement(root, "YEAR", PositiveIntToText(year));
    AppendTextElement(root, "GENRE", genre);
    AppendTextElement(root, "BPM", PositiveIntToText(bpm));
    AppendTextElement(root, "SYNPOS", PositiveIntToText(synPos));
    return document;
}

std::string PositiveIntToText(int32_t value) {
    return value > 0 ? std::to_string(value) : std::string();
}

std::string SaveClientApiDocument(const pugi::xml_document& document) {
    std::string bytes;
    StringWriter writer(bytes);
    // The document carries its own declaration; pugixml must not add a second one.
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration,
                  pugi::encoding_utf8);
    return bytes;
}

std::string ElementText(const pugi::xml_node& element) {
    std::string text;
    // Iterative walk: a deeply nested message must not exhaust the stack.
    pugi::xml_node node = element.first_child();
    while (node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != element) node = node.parent();
        if (!node || node == element) break;
        node = node.next_sibling();
    }
    return text;
}

std::string ReadRequestFileName(std::string_view message) {
    pugi::xml_document document;
    // Whitespace-only text is kept when it is an element's only content, so a file name of
    // blanks stays what it is; whitespace between elements is dropped.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result parsed =
        document.load_buffer(message.data(), message.size(), options, pugi::encoding_auto);
    if (parsed.status == pugi::status_no_document_element && IsBlank(message)) {
        throw Exception(kNoFileNameText);
    }
    if (!parsed) throw Exception(parsed.description());
    pugi::xml_node root = document.document_element();
    if (!root) throw Exception(kNoFileNameText);
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && std::string_view(child.name()) == "FILENAME") {
            return ElementText(child);
        }
    }
    return std::string();
}

}  // namespace melvane
