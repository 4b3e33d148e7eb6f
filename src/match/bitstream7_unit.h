#pragma once
// 7-bit packing of fingerprint value sequences, the form in which cache records and uploads
// carry them.
//
// Packed block:
//   offset 0, 2 bytes  count of values (little-endian), at most 65535
//   offset 2, ceil(7 * count / 8) bytes
//                      the low 7 bits of each value without gaps, least significant bit
//                      first: bit b of value k is bit 7k + b of the bit string, whose bit i is
//                      bit (i mod 8) of byte (i div 8)
// Bit 7 of a value is lost.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace melvane {

class TBitStream7 {
public:
    static constexpr std::size_t kMaxValues = 65535;

    // Offset of the packed values inside a block.
    static constexpr std::size_t DataOffset() { return 2; }

    // Size of the packed values of `count` values (without the count field).
    static constexpr std::size_t PackedSize(std::size_t count) { return (7 * count + 7) / 8; }

    // The block for `values`. More than 65535 values raise "TBitStream7 Encode() max 65535".
    static std::vector<uint8_t> Encode(const std::vector<uint8_t>& values);
    static std::vector<uint8_t> Encode(const uint8_t* values, std::size_t count);

    // The values of a block. A block shorter than its count field says raises an Exception;
    // use BlockValueCount to check first where that must not happen.
    static std::vector<uint8_t> Decode(const std::vector<uint8_t>& block);
    static std::vector<uint8_t> Decode(const uint8_t* block, std::size_t size);

    // The count field of a block when the block holds all the values it announces, else -1.
    static int32_t BlockValueCount(const uint8_t* block, std::size_t size);

    // Unpacks `count` values from the packed bytes `packed` (PackedSize(count) bytes) into
    // `out`; no checks. Reads no byte beyond the packed values and writes no byte beyond
    // out[count - 1]. Uses the fastest kernel this processor has.
    static void Unpack(const uint8_t* packed, std::size_t count, uint8_t* out);

    // The unpacking kernels. All give the same values; the fast ones need processor features,
    // see KernelSupported.
    enum class Kernel {
        Portable,  // 64-bit shifts and masks
        Bmi2,      // one bit-deposit instruction per eight values
        Avx512,    // 64 values per byte permutation and multi-shift (AVX-512 VBMI)
    };
    static bool KernelSupported(Kernel kernel);
    // The kernel Unpack uses.
    static Kernel FastestKernel();
    // Unpack with a given kernel (the portable one when the processor lacks it).
    static void UnpackWith(Kernel kernel, const uint8_t* packed, std::size_t count, uint8_t* out);
    // Packs `count` values into `out` (PackedSize(count) bytes); no checks.
    static void Pack(const uint8_t* values, std::size_t count, uint8_t* out);
};

}  // namespace melvane
