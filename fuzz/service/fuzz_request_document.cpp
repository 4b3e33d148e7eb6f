// Reads arbitrary bytes as a request message, as the server does with every received packet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exception.h"
#include "service/melvane_share_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    try {
        std::string fileName = melvane::ReadRequestFileName(message);
        // The answer echoes the name; building and writing it must hold for any text read.
        std::string reply = melvane::SaveClientApiDocument(
            *melvane::CreateResultResponse(fileName, "", "", "", "", 0, 0, 0, 0));
        if (reply.empty()) __builtin_trap();
    } catch (const melvane::Exception& error) {
        if (std::string_view(error.what()).empty()) __builtin_trap();
    }
    return 0;
}
