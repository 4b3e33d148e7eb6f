// The shared text codec over arbitrary bytes: every decoder gives valid UTF-8, repairing is
// idempotent, the two error rules agree on valid text, and UTF-16 and windows-1252 survive a
// round trip.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/text_codec.h"

namespace {

using melvane::Utf8Errors;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void CheckRule(const std::string& raw, Utf8Errors errors) {
    const std::string valid = melvane::ValidUtf8(raw, errors);
    Check(melvane::IsValidUtf8(valid));
    Check(melvane::ValidUtf8(valid, errors) == valid);
    Check((valid == raw) == melvane::IsValidUtf8(raw));
    Check(melvane::Utf16ToUtf8(melvane::Utf8ToUtf16(raw, errors)) == valid);
    Check(melvane::Utf16Length(raw, errors) == melvane::Utf8ToUtf16(raw, errors).size());
    Check(melvane::Utf16LowBytes(raw, errors).size() == melvane::Utf16Length(raw, errors));
    const bool bigEndian = !raw.empty() && (raw[0] & 1);
    Check(melvane::Utf16BytesToUtf8(melvane::Utf8ToUtf16Bytes(raw, bigEndian, errors),
                                    bigEndian) == valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    CheckRule(raw, Utf8Errors::kReplaceSequence);
    CheckRule(raw, Utf8Errors::kReplaceByte);

    const std::string cp1252 = melvane::Cp1252ToUtf8(raw);
    Check(melvane::IsValidUtf8(cp1252));
    std::string back;
    melvane::ForEachCodePoint(cp1252, Utf8Errors::kReplaceSequence, [&](char32_t c) {
        const auto byte = melvane::CodePointToCp1252(c);
        Check(byte.has_value());
        back += static_cast<char>(*byte);
    });
    Check(back == raw);
    Check(melvane::IsValidUtf8(melvane::Latin1ToUtf8(raw)));

    // Arbitrary UTF-16 units (unpaired surrogates included) always give valid UTF-8.
    Check(melvane::IsValidUtf8(melvane::Utf16BytesToUtf8(std::span(data, size), false)));
    return 0;
}
