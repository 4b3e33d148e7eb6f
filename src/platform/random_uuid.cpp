/*
 * Builds a UUID by filling 16 bytes from the kernel's random source, overwriting the version and
 * variant bits, and writing the bytes as hex with dashes.
 */
#include "platform/random_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/exception.h"

namespace melvane {

namespace {

// Byte 6 carries the version in its high nibble, byte 8 the variant (binary 10) in its top bits.
constexpr std::size_t kVersionByte = 6;
constexpr uint8_t kVersion4 = 0x40;
constexpr std::size_t kVariantByte = 8;
constexpr uint8_t kVariantRfc4122 = 0x80;

void FillRandom(uint8_t* bytes, std::size_t count) {
    std::size_t filled = 0;
    // getrandom() may deliver fewer bytes than asked for or be interrupted by a signal, so the
    // loop continues from what is already filled.
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Exception(std::string("random source failed: ") + std::strerror(errno));
        }
        filled += std::size_t(got);
    }
}

}  // namespace

std::string NewRandomUUID() {
    uint8_t bytes[16];
    FillRandom(bytes, sizeof bytes);
    // The low nibble stays random: 0xA7 becomes 0x47.
    bytes[kVersionByte] = uint8_t((bytes[kVersionByte] & 0x0F) | kVersion4);
    // The low six bits stay random: 0xE5 becomes 0xA5, so this group starts with 8, 9, a or b.
    bytes[kVariantByte] = uint8_t((bytes[kVariantByte] & 0x3F) | kVariantRfc4122);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace melvane
