/*
 * Converts between the clients' XML documents and plain values, and words the clients' own errors.
 * Outgoing documents start from one shared declaration, get a root with a single child, and are
 * then turned into bytes. Incoming bytes are parsed into a list of names and texts, or into an
 * error text alone, so later lookups no longer need the XML tree. Numbers are read from those
 * stored texts on demand, with 0 standing for no usable value.
 */
#include "clients/melvaneclient_share_unit.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <typeinfo>

#include "platform/exception.h"

namespace melvane::client {

namespace {

// Used for building only; the reader takes whatever root element a reply has.
constexpr const char* kRootName = "clientapi";

// Appends, because pugixml may deliver one document in several chunks. The target is held by
// reference and must outlive the writer.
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

// The declaration is appended first because it must precede the root. Its encoding has to agree
// with the one SaveClientApiDocument passes when saving.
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

namespace {

// All character data below an element in document order, CDATA included. Iterative, so a deeply
// nested reply cannot exhaust the stack.
std::string ElementText(const pugi::xml_node& element) {
    std::string text;
    pugi::xml_node node = element.first_child();
    // Depth-first walk: down to a first child, else up until a node has a next sibling. For
    // <A>x<B>y</B>z</A> it yields "xyz".
    while (node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != element) node = node.parent();
        // Stopping at the element itself keeps the walk from running on into its siblings.
        if (!node || node == element) break;
        node = node.next_sibling();
    }
    return text;
}

}  // namespace

std::string TClientApiResponse::Text(std::string_view name) const {
    // With duplicate names the first one wins, even if its text is empty.
    for (const auto& [elementName, text] : elements) {
        if (elementName == name) return text;
    }
    return std::string();
}

int32_t TClientApiResponse::Number(std::string_view name) const {
    return DecimalTextToInt(Text(name));
}

int32_t DecimalTextToInt(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12" gives 12, while "12a" stops early and gives 0, as does
    // "2147483648", which overflows.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::string FileParameterMissingText() {
    return std::string(kClientErrorPrefix) + "Dateiparameter fehlt";
}

std::string FileMissingText(const std::string& fileName) {
    return std::string(kClientErrorPrefix) + "Datei " + fileName + " existiert nicht";
}

std::string ConnectionInterruptedText() {
    return std::string(kClientErrorPrefix) + "Die Verbindung wurde unterbrochen";
}

namespace {

std::string ClassName(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Exception*>(&error)) return own->className();
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace

std::string ExceptionText(const std::exception& error) {
    return std::string(kClientErrorPrefix) + "Exception " + ClassName(error) + " " + error.what();
}

TClientApiResponse ReadClientApiResponse(std::string_view message) {
    pugi::xml_document document;
    // The whitespace flag keeps a blank text that is an element's only content, so <TITLE>
    // </TITLE> reads as " ", while blanks between elements are dropped.
    pugi::xml_parse_result parsed = document.load_buffer(
        message.data(), message.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
        pugi::encoding_auto);
    if (!parsed) throw Exception(parsed.description());
    pugi::xml_node root = document.document_element();
    TClientApiResponse response;
    // A separate first pass finds ERROR at any position among the root's children, so elements
    // stays empty even when other fields precede it.
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && std::string_view(child.name()) == "ERROR") {
            response.isError = true;
            response.errorText = ElementText(child);
            return response;
        }
    }
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
            response.elements.emplace_back(child.name(), ElementText(child));
        }
    }
    return response;
}

}  // namespace melvane::client
