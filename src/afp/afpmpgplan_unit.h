#pragma once
// Where the segments of an MP3 begin and from which frame each segment's decoder must start:
// pure functions over the frame headers found at the frame offsets of libmpg123's index.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace melvane {

// The fields of an MPEG audio frame header that the plan needs.
struct TMp3FrameHeader {
    int version = 0;       // 1 for MPEG-1, 2 for MPEG-2, 25 for MPEG-2.5
    int layer = 0;         // 1, 2 or 3
    int bitrateKbps = 0;   // 0 for free format
    int rate = 0;          // samples per second
    bool padding = false;
    bool crc = false;      // a 16-bit CRC follows the header
    bool mono = false;     // single-channel mode
    int frameBytes = 0;    // header included (0 for free format)
    int sideInfoBytes = 0; // layer III side information
    int reservoirMax = 0;  // the farthest main_data_begin can reach back
};

// False when the 4 bytes are no valid layer I/II/III frame header.
bool ParseMp3FrameHeader(const uint8_t* p, std::size_t available, TMp3FrameHeader& header);

// Layer III bytes of main data a frame carries (what it adds to the bit reservoir).
int Mp3MainDataBytes(const TMp3FrameHeader& header);

// Layer III main_data_begin: how many bytes before the frame's own main data its audio
// starts. -1 when fewer bytes than the header, CRC and field are available.
int Mp3MainDataBegin(const uint8_t* frame, std::size_t available, const TMp3FrameHeader& header);

// True when the layer III frame at `frame` carries no audio at all: every granule of every
// channel has no main data bits and no scale factor bits, and no invalid block type. Such a
// frame decodes to silence and cannot fail. False for anything else or too few bytes.
bool Mp3FrameIsEmpty(const uint8_t* frame, std::size_t available, const TMp3FrameHeader& header);

struct TMp3SegmentPlan {
    std::vector<int64_t> starts;          // first frame of each segment; starts[0] == 0
    std::vector<int64_t> warmups;         // first frame each segment's decoder reads (warmups[0] == 0)
    std::vector<uint16_t> mainDataBytes;  // of every frame: what it adds to the bit reservoir
    int reservoirMax = 0;                 // the farthest main_data_begin can reach back
};

// The frames before each segment start whose output is compared with the previous segment.
inline constexpr int64_t kMp3CheckFrames = 2;
// Warm-up starts lie on multiples of this many frames, which keeps the synthesis filter's
// phase: its ring of 16 places moves one place per 32 output samples, 36 places an MPEG-1
// frame, so 4 frames (144 places) bring it back to where it was.
inline constexpr int64_t kMp3PhaseFrames = 4;

// The first frame a decoder has to read so that frame `frame` finds its bit reservoir filled
// with bytes of frames it has read itself; -1 when that takes the file's start.
int64_t Mp3ReservoirStart(const TMp3SegmentPlan& plan, int64_t frame);

// Reads n bytes of the file at `position`; false when they are not all there.
using TMp3ByteSource = std::function<bool(int64_t position, uint8_t* target, std::size_t n)>;

// The offsets of the frames from the one at `first` on, each frame directly after the one
// before, as long as a layer III header of the first frame's stream (same version, sample rate
// and channel mode, not free format) begins there and the frame ends within the file.
std::vector<int64_t> WalkMp3Frames(const TMp3ByteSource& bytes, int64_t fileSize, int64_t first);

// The plan for a file of `fileSize` bytes whose frames begin at `offsets`: segments of `segmentFrames`
// frames, each decoder starting early enough that the bit reservoir is complete two frames
// before the compared frames. False when the file is not a plain MPEG-1 layer III stream of
// one sample rate and one channel mode with frames back to back whose bit reservoir is
// contiguous (no frame reaches back past what the frames before it left), or when a warm-up
// would need more than `segmentFrames` frames.
bool PlanMp3Segments(const TMp3ByteSource& bytes, int64_t fileSize, const std::vector<int64_t>& offsets,
                     int64_t segmentFrames, TMp3SegmentPlan& plan);

}  // namespace melvane
