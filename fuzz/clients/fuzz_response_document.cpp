// Reads arbitrary bytes as a reply document, as the dialog client does with what the server sent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/melvaneclient_share_unit.h"
#include "platform/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    try {
        melvane::client::TClientApiResponse response = melvane::client::ReadClientApiResponse(message);
        if (response.isError && !response.elements.empty()) __builtin_trap();
        for (const auto& [name, text] : response.elements) {
            (void)response.Number(name);
            if (response.Text(name).size() > size) __builtin_trap();
        }
    } catch (const melvane::Exception&) {
    }
    return 0;
}
