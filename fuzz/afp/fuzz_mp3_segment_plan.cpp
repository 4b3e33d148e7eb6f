// The frame reader and segment planner of the parallel MP3 decode on any bytes: every header,
// side-information read and plan must stay inside the data and give a consistent answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "afp/afpmpgplan_unit.h"

namespace {

// Frame offsets as a decoder's index would list them: headers back to back from the first one.
std::vector<int64_t> FrameOffsets(const uint8_t* data, std::size_t size) {
    std::vector<int64_t> offsets;
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        melvane::TMp3FrameHeader header;
        if (!melvane::ParseMp3FrameHeader(data + pos, size - pos, header) || header.frameBytes <= 0) {
            ++pos;
            continue;
        }
        offsets.push_back(static_cast<int64_t>(pos));
        melvane::Mp3FrameIsEmpty(data + pos, size - pos, header);
        if (header.layer == 3 && melvane::Mp3MainDataBytes(header) < 0) __builtin_trap();
        pos += static_cast<std::size_t>(header.frameBytes);
    }
    return offsets;
}

void CheckPlan(const melvane::TMp3SegmentPlan& plan, std::size_t frames) {
    if (plan.starts.empty() || plan.starts.size() != plan.warmups.size()) __builtin_trap();
    if (plan.starts[0] != 0 || plan.warmups[0] != 0) __builtin_trap();
    if (plan.mainDataBytes.size() != frames) __builtin_trap();
    for (std::size_t i = 0; i < plan.starts.size(); ++i) {
        if (plan.warmups[i] > plan.starts[i] || plan.warmups[i] < 0) __builtin_trap();
        if (plan.starts[i] >= static_cast<int64_t>(frames)) __builtin_trap();
        if (i > 0 && plan.starts[i] <= plan.starts[i - 1]) __builtin_trap();
        if (plan.warmups[i] % melvane::kMp3PhaseFrames != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the segment length, the rest is the file.
    const int64_t segmentFrames = 1 + data[0] % 64;
    const uint8_t* file = data + 1;
    const std::size_t fileSize = size - 1;
    const std::vector<int64_t> offsets = FrameOffsets(file, fileSize);
    const melvane::TMp3ByteSource source = [&](int64_t position, uint8_t* target, std::size_t n) {
        if (position < 0 || static_cast<uint64_t>(position) > fileSize || n > fileSize - static_cast<std::size_t>(position))
            return false;
        if (n > 0) std::memcpy(target, file + position, n);
        return true;
    };
    // The header walk from the first frame found must give the same frames as far as it goes.
    if (!offsets.empty()) {
        const std::vector<int64_t> walked = melvane::WalkMp3Frames(source, static_cast<int64_t>(fileSize), offsets[0]);
        if (walked.size() > offsets.size() || !std::equal(walked.begin(), walked.end(), offsets.begin())) __builtin_trap();
    }
    melvane::TMp3SegmentPlan plan;
    if (melvane::PlanMp3Segments(source, static_cast<int64_t>(fileSize), offsets, segmentFrames, plan))
        CheckPlan(plan, offsets.size());
    return 0;
}
