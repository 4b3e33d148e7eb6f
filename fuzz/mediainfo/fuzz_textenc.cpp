// Code page conversions over arbitrary bytes: decoded texts are valid UTF-8, Windows-1252 and
// UTF-16 survive a round trip, and the buffer helpers stay inside their buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tags/bufhelper_unit.h"
#include "tags/textenc_unit.h"

namespace {

constexpr int kCodePages[] = {0, 1200, 1201, 1252, 65001, 1251, 932, 850, 28591, 65000, -1, 99999};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int codePage = kCodePages[data[0] % std::size(kCodePages)];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    const std::string text = melvane::BytesToString(bytes, codePage);
    check(melvane::ValidUtf8(text) == text);

    const std::string ansi = melvane::BytesToString(bytes, 1252);
    const melvane::TBytes back = melvane::StringToBytes(ansi, 1252, false);
    check(back.size() == bytes.size() && std::equal(back.begin(), back.end(), bytes.begin()));

    // Bytes as text (possibly invalid UTF-8) through every encoder.
    const std::string raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string valid = melvane::ValidUtf8(raw);
    check(melvane::BytesToString(melvane::StringToBytes(raw, 1200, true), 0) == valid);
    check(melvane::BytesToString(melvane::StringToBytes(raw, 65001, true), 0) == valid);
    check(melvane::Utf16ToUtf8(melvane::Utf8ToUtf16(raw)) == valid);
    melvane::StringToBytes(raw, codePage, data[0] & 1);
    melvane::UpperCaseDE(raw);
    melvane::StringToLowBytes(raw);

    std::uint8_t buffer[64];
    int position = data[0] % 80;
    const int before = position;
    if (melvane::StringToBuf(raw, buffer, position, data[0] % 7, 0)) {
        // An empty text writes nothing wherever the position is.
        if (raw.empty())
            check(position == before);
        else
            check(position > before && position <= static_cast<int>(sizeof buffer));
    } else {
        check(position == before);
    }
    melvane::BufToString(bytes, data[0] % 9, static_cast<std::int64_t>(size) - 3, codePage);
    return 0;
}
