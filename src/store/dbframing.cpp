/*
 * Splits one store unit into its fields in a single forward pass. WalkStoreUnit empties the field
 * list and hands over to the AVX-512 walk or the narrow one, depending on the processor. Both
 * reduce a block to a bit mask of its bytes below 6 and pass it to TakeMarks, which adds fields
 * and decides whether the walk goes on. The field start lives in the shared Walk, so a field may
 * span blocks. The fields are views into the chunk and stay usable only as long as its bytes do.
 */
#include "store/dbframing.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace melvane {

namespace {

// Framing bytes of the store format; every other byte below 6 is passed over.
constexpr char kPadding = 0x00;
constexpr char kRecordStart = 0x02;
constexpr char kFieldEnd = 0x05;
constexpr unsigned char kMarkedBelow = 6;

// The state of a walk: where the current field began.
struct Walk {
    const char* chunk;
    std::size_t fieldStart;
    std::vector<std::string_view>& fields;
};

enum class Step { Go, End, Fail };

// Looks at the marked bytes of one block, given as a bit per byte from `base`. `end` receives
// the position of the unit's end.
inline Step TakeMarks(Walk& walk, std::size_t base, uint64_t marks, std::size_t& end) {
    while (marks != 0) {
        // The lowest set bit is the earliest byte, so marks are taken in file order: with base 64,
        // marks 0b100100 give positions 66 and then 69.
        const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(marks));
        marks &= marks - 1;
        const char c = walk.chunk[at];
        if (c == kFieldEnd) {
            // Two 0x05 in a row give an empty field, because the start already stands on the
            // second one.
            walk.fields.emplace_back(walk.chunk + walk.fieldStart, at - walk.fieldStart);
            walk.fieldStart = at + 1;
        } else if (c == kRecordStart) {
            end = at;
            return Step::End;
        } else if (c == kPadding) {
            return Step::Fail;
        }
    }
    return Step::Go;
}

uint64_t MarksOf(const char* p, std::size_t n) {
    uint64_t bits = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (static_cast<unsigned char>(p[j]) < kMarkedBelow) bits |= uint64_t{1} << j;
    return bits;
}

std::size_t WalkNarrow(Walk& walk, std::size_t size, std::size_t from) {
    std::size_t end = kDbNoUnitEnd;
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i highest = _mm_set1_epi8(static_cast<char>(kMarkedBelow - 1));
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(walk.chunk + i));
        // v <= highest as unsigned bytes: min(v, highest) == v.
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, highest), v)));
        if (marks == 0) continue;
        const Step step = TakeMarks(walk, i, marks, end);
        if (step != Step::Go) return step == Step::End ? end : kDbNoUnitEnd;
    }
#endif
    // After the 16-byte loop at most 15 bytes are left and one round takes them; without SSE2 this
    // loop walks everything.
    for (; i < size; i += 64) {
        const std::size_t n = size - i < 64 ? size - i : 64;
        const Step step = TakeMarks(walk, i, MarksOf(walk.chunk + i, n), end);
        if (step != Step::Go) return step == Step::End ? end : kDbNoUnitEnd;
    }
    return kDbNoUnitEnd;
}

#if defined(__x86_64__)
// The target attribute allows AVX-512 code in this function alone, so it may be called only when
// kWide is true.
__attribute__((target("avx512f,avx512bw"))) std::size_t WalkWide(Walk& walk, std::size_t size, std::size_t from) {
    const __m512i highest = _mm512_set1_epi8(static_cast<char>(kMarkedBelow - 1));
    std::size_t end = kDbNoUnitEnd;
    for (std::size_t i = from; i < size; i += 64) {
        const std::size_t n = size - i;
        // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full block; n
        // = 3 gives 0b111.
        const __mmask64 valid = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
        // The masked load does not touch bytes past the chunk and sets their lanes to 0. Those
        // zeros would look like padding, so the comparison is masked with `valid` too.
        const __m512i v = _mm512_maskz_loadu_epi8(valid, walk.chunk + i);
        const __mmask64 marks = _mm512_mask_cmple_epu8_mask(valid, v, highest);
        if (marks == 0) continue;
        const Step step = TakeMarks(walk, i, marks, end);
        if (step != Step::Go) return step == Step::End ? end : kDbNoUnitEnd;
    }
    return kDbNoUnitEnd;
}

bool DetectWide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
const bool kWide = DetectWide();
#endif

}  // namespace

std::size_t WalkStoreUnit(const char* chunk, std::size_t size, std::size_t from,
                          std::vector<std::string_view>& fields) {
    fields.clear();
    Walk walk{chunk, from, fields};
#if defined(__x86_64__)
    if (kWide) return WalkWide(walk, size, from);
#endif
    return WalkNarrow(walk, size, from);
}

}  // namespace melvane
