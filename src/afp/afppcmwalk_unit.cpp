/*
 * Reduces raw PCM bytes to the first channel's samples and hands them to a callback in blocks. A
 * piece walker passes each piece to the walk, which checks the layout and picks the 8- or 16-bit
 * loop. Nothing is carried from one piece to the next, so each piece has to begin on a sample
 * frame boundary for the channels to stay aligned. A false return from the callback ends the walk
 * and is passed up.
 */
#include "afp/afppcmwalk_unit.h"

#include <exception>

#include "platform/exception.h"
#include "platform/file_helpers.h"

namespace melvane {

namespace {

// Samples are collected into a small block and handed over together.
constexpr std::size_t kBlockSamples = 4096;

// The positions walked in a piece of n bytes are 0, step, 2 step, ... below
// max(n - bytesPerSample - 1, 1): position 0 always, the last bytes kept back.
std::size_t WalkLimit(std::size_t n, int32_t bytesPerSample) {
    // Signed arithmetic matters here: a 1-byte piece at 16 bits gives -2, which unsigned would
    // wrap to a huge limit.
    const auto limit = static_cast<int64_t>(n) - bytesPerSample - 1;
    return limit < 1 ? 1 : static_cast<std::size_t>(limit);
}

int16_t Sample16At(const uint8_t* piece, std::size_t n, std::size_t pos) {
    const uint8_t high = pos + 1 < n ? piece[pos + 1] : 0;  // zero fill past the piece
    return static_cast<int16_t>(static_cast<uint16_t>(piece[pos] | (high << 8)));
}

template <int Bits>
bool WalkWidth(const uint8_t* piece, std::size_t n, std::size_t step, int32_t rate,
               const PcbSampleprocessing& sampleprocessing) {
    const std::size_t limit = WalkLimit(n, Bits / 8);
    int16_t block[kBlockSamples];
    std::size_t pos = 0;
    // Position 0 on its own: it is the only one that may need the zero fill.
    if constexpr (Bits == 16) {
        block[0] = Sample16At(piece, n, 0);
    } else {
        // 8-bit samples go out as stored, 0 to 255, neither centred nor scaled.
        block[0] = piece[0];
    }
    std::size_t count = 1;
    pos = step;
    while (pos < limit) {
        const std::size_t room = kBlockSamples - count;
        // Rounds up to count the positions left: 16 bytes of 16-bit stereo give limit 13, so from
        // pos 4 with step 4 it is (9 + 3) / 4 = 3, namely 4, 8 and 12.
        const std::size_t available = (limit - pos + step - 1) / step;
        const std::size_t take = available < room ? available : room;
        for (std::size_t i = 0; i < take; ++i, pos += step) {
            if constexpr (Bits == 16) {
                block[count + i] = static_cast<int16_t>(ReadU16LE(piece + pos));
            } else {
                block[count + i] = piece[pos];
            }
        }
        count += take;
        if (count == kBlockSamples) {
            if (!sampleprocessing.Deliver(block, count, rate)) return false;
            count = 0;
        }
    }
    return count == 0 || sampleprocessing.Deliver(block, count, rate);
}

}  // namespace

RPcmLayout PcmLayoutOf(const TWaveFormatEx& format) {
    RPcmLayout layout;
    layout.channels = format.nChannels;
    layout.samplespersec = static_cast<int32_t>(format.nSamplesPerSec);
    layout.bitspersample = format.wBitsPerSample;
    return layout;
}

bool WalkPcmPiece(const uint8_t* piece, std::size_t n, const RPcmLayout& layout,
                  const PcbSampleprocessing& sampleprocessing) {
    // The layout is checked before the length, so a bad layout throws even for an empty piece.
    if (layout.bitspersample != 8 && layout.bitspersample != 16) {
        throw Exception("unknown bitspersample");
    }
    if (layout.channels <= 0) throw Exception("unknown channels");
    if (n == 0) return true;
    const auto channels = static_cast<std::size_t>(layout.channels);
    if (layout.bitspersample == 16) {
        return WalkWidth<16>(piece, n, channels * 2, layout.samplespersec, sampleprocessing);
    }
    return WalkWidth<8>(piece, n, channels, layout.samplespersec, sampleprocessing);
}

// Exceptions, including those thrown by the callback, are counted across pieces; up to
// kPcmErrorsSkipped of them drop the rest of their piece and return true. One more sets failed_,
// which refuses all later pieces. False can also mean the callback stopped, with failed_ still
// unset.
bool TPcmPieceWalker::Piece(const uint8_t* piece, std::size_t n) {
    if (failed_) return false;
    try {
        const bool more = WalkPcmPiece(piece, n, layout_, sampleprocessing_);
        anyPieceOk_ = true;
        return more;
    } catch (const std::exception& e) {
        ++errors_;
        if (errors_ > kPcmErrorsSkipped) {
            lasterror_ = std::string("pcm read error ") + e.what();
            failed_ = true;
            return false;
        }
        return true;
    }
}

}  // namespace melvane
