// Reads arbitrary bytes as the service's answers (state, cache list, tag answer) and as a tag
// request with its Base64 fingerprint, the way the client and the service parse them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/exception.h"
#include "web/WebRequest_Unit.h"
#include "web/base64_unit.h"
#include "web/text8bit_unit.h"
#include "web/webapi_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    melvane::BytesToText(bytes.substr(0, melvane::kResponseMsgLength), size > melvane::kResponseMsgLength);

    pugi::xml_document document;
    try {
        melvane::LoadXMLDocument(document, bytes);
    } catch (const melvane::Exception&) {
        return 0;
    }
    melvane::TWebAPI_State state;
    melvane::ReadApiState(document, state);

    melvane::TWebAPI_CacheFiles files;
    if (melvane::ReadAFPCache(document, files)) {
        for (int32_t i = 0; i < files.Count(); ++i) (void)files.Strings(i);
    }

    try {
        const melvane::TWebAPI_Answer answer = melvane::ReadRemoteApiAnswer(document);
        (void)answer;
    } catch (const melvane::Exception&) {
    }

    melvane::TWebAPI_Request request;
    if (melvane::ReadRemoteApiRequest(document, request)) {
        // What the service decodes must encode back to text that decodes to the same bytes.
        std::vector<uint8_t> again;
        const std::string encoded = melvane::EncodeBase64(request.AFPPart.data(), request.AFPPart.size());
        if (!melvane::DecodeBase64(encoded, again) || again != request.AFPPart) __builtin_trap();
    }
    return 0;
}
