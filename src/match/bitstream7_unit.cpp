#include "match/bitstream7_unit.h"

#include <endian.h>

#include <array>
#include <cstring>
#include <string>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/exception.h"

namespace melvane {

namespace {

constexpr uint8_t kValueMask = 0x7F;
// Eight 7-bit values fill exactly seven bytes; whole groups are moved through one 64-bit word.
constexpr std::size_t kGroupValues = 8;
constexpr std::size_t kGroupBytes = 7;

uint64_t LoadGroup(const uint8_t* bytes) {
    uint64_t word = 0;
    for (std::size_t i = 0; i < kGroupBytes; ++i) word |= uint64_t{bytes[i]} << (8 * i);
    return word;
}

}  // namespace

void TBitStream7::Pack(const uint8_t* values, std::size_t count, uint8_t* out) {
    const std::size_t groups = count / kGroupValues;
    for (std::size_t g = 0; g < groups; ++g) {
        uint64_t word = 0;
        for (std::size_t k = 0; k < kGroupValues; ++k)
            word |= uint64_t{static_cast<uint8_t>(values[k] & kValueMask)} << (7 * k);
        for (std::size_t i = 0; i < kGroupBytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
        values += kGroupValues;
        out += kGroupBytes;
    }
    const std::size_t rest = count % kGroupValues;
    if (rest == 0) return;
    uint64_t word = 0;
    for (std::size_t k = 0; k < rest; ++k)
        word |= uint64_t{static_cast<uint8_t>(values[k] & kValueMask)} << (7 * k);
    const std::size_t restBytes = PackedSize(rest);
    for (std::size_t i = 0; i < restBytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

namespace {

// The values of fewer than eight values' bytes, one at a time.
void UnpackTail(const uint8_t* packed, std::size_t rest, uint8_t* out) {
    uint64_t word = 0;
    const std::size_t restBytes = TBitStream7::PackedSize(rest);
    for (std::size_t i = 0; i < restBytes; ++i) word |= uint64_t{packed[i]} << (8 * i);
    for (std::size_t k = 0; k < rest; ++k)
        out[k] = static_cast<uint8_t>((word >> (7 * k)) & kValueMask);
}

// The groups at the end of the packed bytes, which no further byte follows (so they cannot
// be read as 8-byte words), then the values of an incomplete last group.
void UnpackEnd(const uint8_t* packed, std::size_t groups, std::size_t rest, uint8_t* out) {
    for (std::size_t g = 0; g < groups; ++g) {
        const uint64_t word = LoadGroup(packed);
        for (std::size_t k = 0; k < kGroupValues; ++k)
            out[k] = static_cast<uint8_t>((word >> (7 * k)) & kValueMask);
        packed += kGroupBytes;
        out += kGroupValues;
    }
    if (rest != 0) UnpackTail(packed, rest, out);
}

void UnpackPortable(const uint8_t* packed, std::size_t count, uint8_t* out) {
    const std::size_t groups = count / kGroupValues;
    // While a byte follows the group, its seven bytes are read as one 8-byte word.
    const std::size_t packedSize = TBitStream7::PackedSize(count);
    std::size_t g = 0;
    for (; g < groups && g * kGroupBytes + 8 <= packedSize; ++g) {
        uint64_t word;
        std::memcpy(&word, packed, 8);
        // Spread the eight 7-bit fields of the low 56 bits into eight bytes: halves of 28
        // bits into 32-bit lanes, of 14 into 16-bit lanes, of 7 into bytes.
        uint64_t x = le64toh(word);
        x = (x & 0x000000000FFFFFFFull) | ((x & 0x00FFFFFFF0000000ull) << 4);
        x = (x & 0x00003FFF00003FFFull) | ((x & 0x0FFFC0000FFFC000ull) << 2);
        x = (x & 0x007F007F007F007Full) | ((x & 0x3F803F803F803F80ull) << 1);
        x = htole64(x);
        std::memcpy(out, &x, 8);
        packed += kGroupBytes;
        out += kGroupValues;
    }
    UnpackEnd(packed, groups - g, count % kGroupValues, out);
}

#if defined(__x86_64__)
#define MELVANE_BITSTREAM7_X86 1

// The eight 7-bit fields of a little-endian group land in the low 7 bits of eight bytes.
constexpr uint64_t kDepositMask = 0x7F7F7F7F7F7F7F7Full;

__attribute__((target("bmi2"))) void UnpackBmi2(const uint8_t* packed, std::size_t count,
                                                 uint8_t* out) {
    const std::size_t groups = count / kGroupValues;
    const std::size_t packedSize = TBitStream7::PackedSize(count);
    std::size_t g = 0;
    for (; g < groups && g * kGroupBytes + 8 <= packedSize; ++g) {
        uint64_t word;
        std::memcpy(&word, packed, 8);
        const uint64_t x = _pdep_u64(le64toh(word), kDepositMask);
        std::memcpy(out, &x, 8);
        packed += kGroupBytes;
        out += kGroupValues;
    }
    UnpackEnd(packed, groups - g, count % kGroupValues, out);
}

// 64 values (56 packed bytes) per step: a byte permutation gives every 64-bit lane the seven
// bytes of one group of eight values (byte 7 of the lane repeats byte 6), and a multi-shift
// takes the byte that starts at bit 7k of the lane as value k; bit 7 of each is cleared.
constexpr std::size_t kWideValues = 64;
constexpr std::size_t kWideBytes = 56;

constexpr std::array<uint8_t, 64> SpreadIndex() {
    std::array<uint8_t, 64> index{};
    for (std::size_t lane = 0; lane < 8; ++lane)
        for (std::size_t b = 0; b < 8; ++b)
            index[8 * lane + b] = static_cast<uint8_t>(7 * lane + (b < 7 ? b : 6));
    return index;
}
constexpr std::array<uint8_t, 64> kSpreadIndex = SpreadIndex();
// Bit positions 0, 7, 14, ..., 49 as the multi-shift control of each lane.
constexpr uint64_t kFieldShifts = 0x312A231C150E0700ull;

#define MELVANE_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

MELVANE_TARGET_AVX512 inline __m512i WideValues(__m512i raw) {
    const __m512i spread = _mm512_loadu_si512(kSpreadIndex.data());
    const __m512i shifts = _mm512_set1_epi64(static_cast<long long>(kFieldShifts));
    const __m512i low7 = _mm512_set1_epi8(static_cast<char>(kValueMask));
    // The zero-masking forms with a full mask are the plain instructions (and keep the
    // compiler's uninitialised-value analysis quiet).
    constexpr __mmask64 kAll = ~__mmask64{0};
    const __m512i lanes = _mm512_maskz_permutexvar_epi8(kAll, spread, raw);
    return _mm512_and_si512(_mm512_maskz_multishift_epi64_epi8(kAll, shifts, lanes), low7);
}

MELVANE_TARGET_AVX512 void UnpackAvx512(const uint8_t* packed, std::size_t count, uint8_t* out) {
    // Masked loads read only the packed bytes, never beyond them.
    constexpr __mmask64 kWideLoad = (__mmask64{1} << kWideBytes) - 1;
    std::size_t done = 0;
    for (; count - done >= kWideValues; done += kWideValues) {
        const __m512i raw = _mm512_maskz_loadu_epi8(kWideLoad, packed);
        _mm512_storeu_si512(out + done, WideValues(raw));
        packed += kWideBytes;
    }
    const std::size_t rest = count - done;
    if (rest == 0) return;
    const __mmask64 load = (__mmask64{1} << TBitStream7::PackedSize(rest)) - 1;
    const __mmask64 store = (__mmask64{1} << rest) - 1;
    _mm512_mask_storeu_epi8(out + done, store, WideValues(_mm512_maskz_loadu_epi8(load, packed)));
}

bool Supports(TBitStream7::Kernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case TBitStream7::Kernel::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi");
        case TBitStream7::Kernel::Bmi2: return __builtin_cpu_supports("bmi2");
        case TBitStream7::Kernel::Portable: return true;
    }
    return false;
}
#else
bool Supports(TBitStream7::Kernel kernel) { return kernel == TBitStream7::Kernel::Portable; }
#endif

TBitStream7::Kernel DetectKernel() {
    if (Supports(TBitStream7::Kernel::Avx512)) return TBitStream7::Kernel::Avx512;
    if (Supports(TBitStream7::Kernel::Bmi2)) return TBitStream7::Kernel::Bmi2;
    return TBitStream7::Kernel::Portable;
}

using UnpackFunction = void (*)(const uint8_t*, std::size_t, uint8_t*);

UnpackFunction KernelFunction(TBitStream7::Kernel kernel) {
    switch (kernel) {
#if defined(MELVANE_BITSTREAM7_X86)
        case TBitStream7::Kernel::Avx512: return UnpackAvx512;
        case TBitStream7::Kernel::Bmi2: return UnpackBmi2;
#endif
        default: return UnpackPortable;
    }
}

}  // namespace

bool TBitStream7::KernelSupported(Kernel kernel) {
    static const bool supported[3] = {true, Supports(Kernel::Bmi2), Supports(Kernel::Avx512)};
    return supported[static_cast<int>(kernel)];
}

TBitStream7::Kernel TBitStream7::FastestKernel() {
    static const Kernel fastest = DetectKernel();
    return fastest;
}

void TBitStream7::UnpackWith(Kernel kernel, const uint8_t* packed, std::size_t count, uint8_t* out) {
    KernelFunction(KernelSupported(kernel) ? kernel : Kernel::Portable)(packed, count, out);
}

void TBitStream7::Unpack(const uint8_t* packed, std::size_t count, uint8_t* out) {
    static const UnpackFunction fastest = KernelFunction(FastestKernel());
    fastest(packed, count, out);
}

std::vector<uint8_t> TBitStream7::Encode(const uint8_t* values, std::size_t count) {
    if (count > kMaxValues)
        throw Exception("TBitStream7 Encode() max " + std::to_string(kMaxValues));
    std::vector<uint8_t> block(DataOffset() + PackedSize(count));
    block[0] = static_cast<uint8_t>(count & 0xFF);
    block[1] = static_cast<uint8_t>(count >> 8);
    Pack(values, count, block.data() + DataOffset());
    return block;
}

std::vector<uint8_t> TBitStream7::Encode(const std::vector<uint8_t>& values) {
    return Encode(values.data(), values.size());
}

int32_t TBitStream7::BlockValueCount(const uint8_t* block, std::size_t size) {
    if (size < DataOffset()) return -1;
    const std::size_t count = std::size_t{block[0]} | (std::size_t{block[1]} << 8);
    if (size - DataOffset() < PackedSize(count)) return -1;
    return static_cast<int32_t>(count);
}

std::vector<uint8_t> TBitStream7::Decode(const uint8_t* block, std::size_t size) {
    const int32_t count = BlockValueCount(block, size);
    if (count < 0) throw Exception("TBitStream7 Decode() block too short");
    std::vector<uint8_t> values(static_cast<std::size_t>(count));
    Unpack(block + DataOffset(), values.size(), values.data());
    return values;
}

std::vector<uint8_t> TBitStream7::Decode(const std::vector<uint8_t>& block) {
    return Decode(block.data(), block.size());
}

}  // namespace melvane
