#pragma once
// Walking raw PCM bytes: the first channel of each piece of a PCM stream, handed to the sample
// callback. Shared by the PCM file reader and the external decoder's pipe mode, which read the
// same way: every piece is walked from its byte 0 (headers included), 8-bit samples are
// unsigned bytes, 16-bit samples little-endian signed, and the last (bits div 8) + 1 bytes of a
// piece are kept back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "afp/afpconst_unit.h"
#include "mediainfo/mediainfo_definitions_unit.h"

namespace melvane {

// Pieces are read and walked in this size (10 MiB).
inline constexpr std::size_t kPcmPieceSize = 10485760;
// Errors in up to this many pieces are skipped; the next one ends the reading.
inline constexpr int kPcmErrorsSkipped = 3;

struct RPcmLayout {
    int32_t channels = 0;
    int32_t samplespersec = 0;
    int32_t bitspersample = 0;
};

RPcmLayout PcmLayoutOf(const TWaveFormatEx& format);

// Walks one piece of n bytes (n >= 1). A sample at position 0 of a piece shorter than one
// sample is completed with zero bytes. Raises "unknown bitspersample" for a width other than 8
// or 16 bits, and "unknown channels" for a channel count of 0 (which would never advance).
// Returns false when the receiver wants no further samples.
bool WalkPcmPiece(const uint8_t* piece, std::size_t n, const RPcmLayout& layout,
                  const PcbSampleprocessing& sampleprocessing);

// The error rule over a sequence of pieces: an error inside a piece skips the rest of it; the
// fourth one ends the reading with "pcm read error " and the error's message.
class TPcmPieceWalker {
public:
    TPcmPieceWalker(const RPcmLayout& layout, const PcbSampleprocessing& sampleprocessing)
        : layout_(layout), sampleprocessing_(sampleprocessing) {}

    // Walks the next piece; false when reading must stop (failed() or enough samples).
    bool Piece(const uint8_t* piece, std::size_t n);

    bool failed() const { return failed_; }
    // True once a piece was walked without error.
    bool anyPieceOk() const { return anyPieceOk_; }
    const std::string& lasterror() const { return lasterror_; }

private:
    RPcmLayout layout_;
    const PcbSampleprocessing& sampleprocessing_;
    int errors_ = 0;
    bool failed_ = false;
    bool anyPieceOk_ = false;
    std::string lasterror_;
};

}  // namespace melvane
