// The converter's BMP output as the image fingerprint reads it: any bytes must give a result or
// an error text, never a crash or a read outside the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "afp/afpdecoder_img_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    melvane::RAFP afp;
    std::string lasterror;
    const bool ok = melvane::ReadImageBmp(data, size, afp, lasterror);
    if (ok && afp.p1.size() != afp.p2.size()) __builtin_trap();
    if (!ok && lasterror.empty()) __builtin_trap();
    for (uint8_t v : afp.p1) {
        if (v > 127) __builtin_trap();
    }
    return 0;
}
