#pragma once
// The fingerprint's smoothing filter over a run of samples of one frame: each filter value is
// the mean of the value before and the sample, a half going to the even neighbour. The values
// form one chain, so long runs are cut into pieces filtered side by side in the lanes of vector
// registers (see afpsmooth_unit.cpp); the results are those of the chain, bit for bit.
#include <cstddef>
#include <cstdint>

namespace melvane {

// round((1 - afpFilterFactor) * tpval + afpFilterFactor * sample) for afpFilterFactor 0.5 and
// values of the 16-bit range, as an integer rule: (tpval + sample) / 2 with a half going to the
// even neighbour (exact, since both halves and their sum are representable in a double). Four
// simple operations from one filter value to the next.
inline int32_t SmoothHalfEven(int32_t tpval, int32_t sample) {
    const int32_t sum = tpval + sample;
    const int32_t half = sum >> 1;
    return half + (half & (sum & 1));
}

// Sums over a run: of the samples' absolute values and of the filter values' absolute values.
struct TSmoothSums {
    int64_t samples = 0;
    int64_t filter = 0;
};

// The filter over `count` samples from the value `t` (within the 16-bit range); adds to `sums`
// and returns the last filter value (`t` for no samples).
int32_t SmoothFilterRun(const int16_t* samples, std::size_t count, int32_t t, TSmoothSums& sums);

}  // namespace melvane
