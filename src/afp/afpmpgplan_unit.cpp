#include "afp/afpmpgplan_unit.h"

#include <algorithm>
#include <array>

#include "mediainfo/mpeg_audio_tables.h"
#include "platform/file_helpers.h"

namespace melvane {

namespace {

// Frame header, 32 bits, most significant first:
//   AAAAAAAA AAABBCCD EEEEFFGH IIJJKLMM
//   A sync (all ones), B version (00 MPEG-2.5, 10 MPEG-2, 11 MPEG-1), C layer (01 III, 10 II,
//   11 I), D protection (0: CRC follows), E bitrate index, F sample rate index, G padding,
//   H private, I channel mode (11 mono), J mode extension, K copyright, L original, M emphasis.
constexpr uint32_t kSyncMask = 0xFFE00000;
constexpr int kVersionShift = 19;
constexpr int kLayerShift = 17;
constexpr int kProtectionShift = 16;
constexpr int kBitrateShift = 12;
constexpr int kRateShift = 10;
constexpr int kPaddingShift = 9;
constexpr int kModeShift = 6;
constexpr uint32_t kModeMono = 3;
constexpr std::size_t kHeaderBytes = 4;
constexpr int kCrcBytes = 2;


// Layer III side information: MPEG-1 17 (mono) or 32 bytes, MPEG-2/2.5 9 or 17 bytes.
int SideInfoBytes(int version, bool mono) {
    if (version == 1) return mono ? 17 : 32;
    return mono ? 9 : 17;
}

int FrameBytes(const TMp3FrameHeader& h) {
    if (h.bitrateKbps == 0) return 0;
    const int pad = h.padding ? 1 : 0;
    if (h.layer == 1) return (12000 * h.bitrateKbps / h.rate + pad) * 4;
    const int perKbit = (h.layer == 3 && h.version != 1) ? 72000 : 144000;
    return perKbit * h.bitrateKbps / h.rate + pad;
}

bool SameStream(const TMp3FrameHeader& a, const TMp3FrameHeader& b) {
    return a.version == b.version && a.layer == b.layer && a.rate == b.rate && a.mono == b.mono;
}

// Bytes read at every frame: the header, a CRC and main_data_begin.
constexpr std::size_t kFrameStartBytes = kHeaderBytes + kCrcBytes + 2;

bool ReadHeaders(const TMp3ByteSource& bytes, int64_t fileSize, const std::vector<int64_t>& offsets,
                 std::vector<TMp3FrameHeader>& headers, std::vector<int>& mainDataBegins) {
    headers.resize(offsets.size());
    mainDataBegins.resize(offsets.size());
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const int64_t at = offsets[k];
        if (at < 0 || at + static_cast<int64_t>(kHeaderBytes) > fileSize) return false;
        // The header and main_data_begin in one read, as far as the file has the bytes.
        uint8_t raw[kFrameStartBytes];
        const auto got = static_cast<std::size_t>(std::min<int64_t>(fileSize - at, kFrameStartBytes));
        if (!bytes(at, raw, got)) return false;
        TMp3FrameHeader& h = headers[k];
        if (!ParseMp3FrameHeader(raw, kHeaderBytes, h)) return false;
        if (h.layer != 3 || h.frameBytes == 0 || !SameStream(h, headers[0])) return false;
        // Frames back to back: nothing between them that the decoder would have to skip.
        const int64_t end = at + h.frameBytes;
        const int64_t next = k + 1 < offsets.size() ? offsets[k + 1] : end;
        if (next != end || end > fileSize) return false;
        const auto start = static_cast<std::size_t>(std::min<int64_t>(h.frameBytes, kFrameStartBytes));
        mainDataBegins[k] = Mp3MainDataBegin(raw, start, h);
        if (mainDataBegins[k] < 0) return false;
    }
    return true;
}

// Whether every frame's main_data_begin reaches back only into bytes of the stream, as the
// decoder keeps them: it copies main_data_begin bytes from the end of the previous frame's
// buffer, which holds that frame's main data behind what it copied itself. A frame reaching
// further would read stale buffer contents, which differ between a decoder that started at
// the file's start and one that started later. Frames that reach back further than the
// decoder's count of reservoir bytes are decoded as silence and read nothing.
bool ReservoirContiguous(const std::vector<TMp3FrameHeader>& headers, const std::vector<int>& mainDataBegins) {
    int counted = 0;  // the decoder's count of reservoir bytes before frame k
    int real = 0;     // trailing bytes of the previous frame's buffer that came from the stream
    for (std::size_t k = 0; k < headers.size(); ++k) {
        const bool silence = mainDataBegins[k] > counted;
        const int reach = silence ? counted : mainDataBegins[k];
        if (!silence && reach > real) return false;
        const int mainData = Mp3MainDataBytes(headers[k]);
        real = std::min(reach, real) + mainData;
        counted = std::min(counted + mainData, headers[k].reservoirMax);
    }
    return true;
}

// Reads the side information bit by bit, most significant first.
class TBitReader {
public:
    TBitReader(const uint8_t* p, std::size_t bytes) : p_(p), bits_(bytes * 8) {}
    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            v = (v << 1) | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        }
        return v;
    }
    bool Has(std::size_t n) const { return pos_ + n <= bits_; }

private:
    const uint8_t* p_;
    std::size_t bits_;
    std::size_t pos_ = 0;
};

// Layer III side information, per granule and channel:
//   part2_3_length 12, big_values 9, global_gain 8, scalefac_compress 4 (MPEG-1) or 9,
//   window_switching 1, then 22 bits: block_type 2, mixed 1, table_select 2x5, subblock_gain
//   3x3 with window switching, table_select 3x5, region0 4, region1 3 without;
//   then preflag 1 (MPEG-1 only), scalefac_scale 1, count1table_select 1.
// Before the granules: main_data_begin 9 (MPEG-1) or 8, private bits 5/3 (MPEG-1 mono/stereo)
// or 1/2, and for MPEG-1 scfsi 4 bits a channel.
struct TGranuleFields {
    uint32_t part23Length = 0;
    uint32_t scalefacCompress = 0;
    bool windowSwitching = false;
    uint32_t blockType = 0;
};

TGranuleFields ReadGranule(TBitReader& bits, bool mpeg1) {
    TGranuleFields g;
    g.part23Length = bits.Read(12);
    bits.Read(9 + 8);
    g.scalefacCompress = bits.Read(mpeg1 ? 4 : 9);
    g.windowSwitching = bits.Read(1) != 0;
    if (g.windowSwitching) {
        g.blockType = bits.Read(2);
        bits.Read(20);
    } else {
        bits.Read(22);
    }
    bits.Read(mpeg1 ? 3 : 2);
    return g;
}

}  // namespace

bool Mp3FrameIsEmpty(const uint8_t* frame, std::size_t available, const TMp3FrameHeader& h) {
    const std::size_t at = kHeaderBytes + (h.crc ? kCrcBytes : 0);
    if (h.layer != 3 || available < at + static_cast<std::size_t>(h.sideInfoBytes)) return false;
    TBitReader bits(frame + at, static_cast<std::size_t>(h.sideInfoBytes));
    const bool mpeg1 = h.version == 1;
    const int channels = h.mono ? 1 : 2;
    bits.Read(mpeg1 ? 9 : 8);
    bits.Read(mpeg1 ? (h.mono ? 5 : 3) : (h.mono ? 1 : 2));
    if (mpeg1) bits.Read(4 * channels);
    for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            if (!bits.Has(mpeg1 ? 59 : 63)) return false;
            const TGranuleFields g = ReadGranule(bits, mpeg1);
            if (g.part23Length != 0 || g.scalefacCompress != 0) return false;
            if (g.windowSwitching && g.blockType == 0) return false;
        }
    }
    return true;
}

bool ParseMp3FrameHeader(const uint8_t* p, std::size_t available, TMp3FrameHeader& h) {
    if (available < kHeaderBytes) return false;
    const uint32_t v = ReadU32BE(p);
    if ((v & kSyncMask) != kSyncMask) return false;
    const uint32_t versionBits = (v >> kVersionShift) & 3;
    const uint32_t layerBits = (v >> kLayerShift) & 3;
    const uint32_t bitrateIndex = (v >> kBitrateShift) & 15;
    const uint32_t rateIndex = (v >> kRateShift) & 3;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    h = TMp3FrameHeader();
    h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    h.layer = 4 - static_cast<int>(layerBits);
    const int divisor = h.version == 1 ? 1 : h.version == 2 ? 2 : 4;
    h.rate = kMpegSamplingV1[rateIndex] / divisor;
    h.bitrateKbps = MpegBitrateKbps(h.version == 1, h.layer, bitrateIndex);
    h.padding = ((v >> kPaddingShift) & 1) != 0;
    h.crc = ((v >> kProtectionShift) & 1) == 0;
    h.mono = ((v >> kModeShift) & 3) == kModeMono;
    h.frameBytes = FrameBytes(h);
    h.sideInfoBytes = SideInfoBytes(h.version, h.mono);
    h.reservoirMax = h.version == 1 ? 511 : 255;
    return true;
}

int Mp3MainDataBytes(const TMp3FrameHeader& h) {
    const int bytes = h.frameBytes - static_cast<int>(kHeaderBytes) - h.sideInfoBytes - (h.crc ? kCrcBytes : 0);
    return bytes > 0 ? bytes : 0;
}

int Mp3MainDataBegin(const uint8_t* frame, std::size_t available, const TMp3FrameHeader& h) {
    const std::size_t at = kHeaderBytes + (h.crc ? kCrcBytes : 0);
    if (h.layer != 3 || available < at + 2) return -1;
    TBitReader bits(frame + at, 2);
    return static_cast<int>(bits.Read(h.version == 1 ? 9 : 8));
}

std::vector<int64_t> WalkMp3Frames(const TMp3ByteSource& bytes, int64_t fileSize, int64_t first) {
    std::vector<int64_t> offsets;
    TMp3FrameHeader stream;
    for (int64_t at = first; at >= 0 && at + static_cast<int64_t>(kHeaderBytes) <= fileSize;) {
        uint8_t raw[kHeaderBytes];
        TMp3FrameHeader h;
        if (!bytes(at, raw, kHeaderBytes) || !ParseMp3FrameHeader(raw, kHeaderBytes, h)) break;
        if (offsets.empty()) stream = h;
        if (h.layer != 3 || h.frameBytes == 0 || !SameStream(h, stream) || at + h.frameBytes > fileSize) break;
        offsets.push_back(at);
        at += h.frameBytes;
    }
    return offsets;
}

int64_t Mp3ReservoirStart(const TMp3SegmentPlan& plan, int64_t frame) {
    int64_t bytes = 0;
    for (int64_t k = frame - 1; k >= 0; --k) {
        bytes += plan.mainDataBytes[static_cast<std::size_t>(k)];
        if (bytes >= plan.reservoirMax) return k;
    }
    return -1;
}

bool PlanMp3Segments(const TMp3ByteSource& bytes, int64_t fileSize, const std::vector<int64_t>& offsets,
                     int64_t segmentFrames, TMp3SegmentPlan& plan) {
    plan = TMp3SegmentPlan();
    const auto frames = static_cast<int64_t>(offsets.size());
    if (segmentFrames <= 2 * kMp3CheckFrames + 2 || segmentFrames % kMp3PhaseFrames != 0) return false;
    if (frames < 2 * segmentFrames) return false;
    std::vector<TMp3FrameHeader> headers;
    std::vector<int> mainDataBegins;
    if (!ReadHeaders(bytes, fileSize, offsets, headers, mainDataBegins)) return false;
    // MPEG-2 and 2.5 frames that a warm-up decoder cannot fill from its reservoir are not
    // turned into clean silence by libmpg123 (part of the first granule's length survives), and
    // whether they then reach the synthesis filter depends on stale bytes: their phase cannot
    // be relied on, so those streams are decoded sequentially.
    if (headers[0].version != 1) return false;
    if (!ReservoirContiguous(headers, mainDataBegins)) return false;
    plan.reservoirMax = headers[0].reservoirMax;
    plan.mainDataBytes.reserve(headers.size());
    for (const TMp3FrameHeader& h : headers) plan.mainDataBytes.push_back(static_cast<uint16_t>(Mp3MainDataBytes(h)));
    for (int64_t start = 0; start < frames; start += segmentFrames) {
        int64_t warmup = 0;
        if (start > 0) {
            // Two frames of margin before the compared ones: the IMDCT overlap and the
            // synthesis history come from the frame before.
            const int64_t needed = start - kMp3CheckFrames - 2;
            const int64_t first = Mp3ReservoirStart(plan, needed);
            warmup = first <= 0 ? 0 : (first - 1) / kMp3PhaseFrames * kMp3PhaseFrames;
            if (start - warmup > segmentFrames) return false;
        }
        plan.starts.push_back(start);
        plan.warmups.push_back(warmup);
    }
    return true;
}

}  // namespace melvane
