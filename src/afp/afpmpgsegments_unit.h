#pragma once
// Segmented MP3 decoding on several threads, with exactly the samples of the sequential decode.
//
// The file is cut at fixed frame numbers (every kMp3SegmentFrames frames, whatever the number
// of cores). A worker decodes a segment with a handle of its own that starts some frames
// earlier, so that the bit reservoir, the IMDCT overlap and the synthesis filter's history are
// those of the sequential decode when the segment begins; the warm-up output is thrown away.
// The warm-up start is a multiple of 4 frames: the synthesis filter's ring of 16 places moves
// one place per 32 output samples, 36 places an MPEG-1 frame, so 4 frames on it is back at the
// phase the sequential decode has there, and its sums are added in the same order (a start one
// frame off gives different samples). Warm-up frames whose reservoir is not yet there are turned into
// silence by libmpg123 and still pass the filter, so the count holds. Only MPEG-1 layer III is
// segmented: for MPEG-2/2.5 libmpg123 does not make such frames clean silence.
//
// A frame that fails to decode part way is padded with zeros and skips the synthesis filter for
// the rest of the frame, which moves the filter's phase; segments after such a frame cannot be
// decoded apart. Every delivered frame whose last granule is silent although it carries bits
// is therefore decoded once more by a probe (both channels, floating point, full reservoir):
// a frame that fails is silent in any output, so one non-zero value proves it whole. A frame
// the probe cannot prove stops the workers, and the rest of the file is decoded sequentially.
//
// Each segment is also checked before its samples are used: the last frames of the previous
// segment and the first frame of this one must come out of both decoders bit for bit. Where
// they are (near) silent, which would hide a difference, the previous segment's handle decodes
// on until the first loud frame, which must again be the worker's. A segment that differs is
// decoded by the previous segment's handle instead, which is in the sequential decode's state.
// A decoding error, a change of format or anything else unusual hands the rest of the file to
// the sequential loop, so error counting and texts stay those of the sequential decode.
#include <cstdint>
#include <string>

#include "afp/afpconst_unit.h"

namespace melvane {

// Frames a segment (a multiple of 16). Every segment costs its decoder a few frames of warm-up
// and comparison, so longer segments waste less; 512 frames (13 s at 44.1 kHz) still give a
// three-minute file 15 segments to share out.
inline constexpr int64_t kMp3SegmentFrames = 512;
// Upper bound of worker threads.
inline constexpr unsigned kMp3MaxWorkers = 8;

struct TMp3SegmentedResult {
    bool ok = false;             // the decode's result, as the sequential decode gives it
    int64_t segments = 0;        // segments planned
    int64_t accepted = 0;        // segments whose worker output was used
    int64_t acceptedAfterQuiet = 0;  // of those, used from the first loud frame after a quiet start
    int64_t continued = 0;       // segments decoded by the previous segment's handle instead
    // Why they were: a frame before them may have failed to decode (all later segments), the
    // worker stopped early or unusually, the compared frames differ, or the segment stayed too
    // quiet to compare.
    int64_t rejectedSuspect = 0;
    int64_t rejectedNotClean = 0;
    int64_t rejectedDiffers = 0;
    int64_t rejectedQuiet = 0;
    int64_t probedFrames = 0;    // silent frames that a probe decoded again
    bool sequentialTail = false; // the sequential loop took over part way
};

// False when the file is not fit for segmenting (not MPEG-1 layer III, free format, a change of
// sample rate or channel mode, bytes between frames, fewer than two segments, ...);
// nothing has been delivered then and the caller decodes sequentially. True otherwise, with
// the decode's outcome in result.ok and lasterror as the sequential decode would set them.
// `workers` >= 1 decoders: the calling thread and workers - 1 threads of its own. The samples are
// delivered from the calling thread.
bool DecodeMp3Segmented(int fd, unsigned workers, const PcbSampleprocessing& sampleprocessing,
                        std::string& lasterror, TMp3SegmentedResult& result);

// Segments' sample buffers are kept from one decode to the next (a few MiB); this frees them,
// for a process that has gone idle.
void ReleaseKeptMp3Buffers();

}  // namespace melvane
