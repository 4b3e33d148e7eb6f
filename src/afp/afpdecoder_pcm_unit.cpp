/*
 * Reads a file piece by piece into one reused buffer and passes each piece to a walker, which
 * calls the sample callback and can end the loop early.
 */
#include "afp/afpdecoder_pcm_unit.h"

#include <algorithm>

#include "afp/afpfile_unit.h"
#include "afp/afppcmwalk_unit.h"

namespace melvane {

TAFPDecoder_pcm::TAFPDecoder_pcm()
    : FpcmBufferSize(static_cast<int32_t>(kPcmPieceSize)) {}

bool TAFPDecoder_pcm::pcmdodecode(const std::string& filename, const RHeaderinf& hi,
                                  const PcbSampleprocessing& sampleprocessing,
                                  std::string& lasterror) {
    lasterror.clear();
    TAfpInputFile file(filename);
    TPcmPieceWalker walker(PcmLayoutOf(hi.Wave.WaveFormatEx), sampleprocessing);
    if (!FpcmBuffer) FpcmBuffer = std::make_unique_for_overwrite<uint8_t[]>(kPcmPieceSize);
    while (file.position() < file.size()) {
        // The last piece is the remainder: 25 MiB is read as 10, 10 and 5.
        const auto n = static_cast<std::size_t>(
            std::min<int64_t>(FpcmBufferSize, file.size() - file.position()));
        file.ReadExact(FpcmBuffer.get(), n, kStreamReadError);
        if (!walker.Piece(FpcmBuffer.get(), n)) break;
    }
    // Leaving the loop early is no error by itself: the receiver may need no more.
    if (walker.failed()) {
        lasterror = walker.lasterror();
        return false;
    }
    return true;
}

}  // namespace melvane
