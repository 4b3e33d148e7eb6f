#include "mediainfo/mediainfo_MP3_unit.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "mediainfo/mediainfo_source.h"
#include "mediainfo/mpeg_audio_tables.h"
#include "tags/byteorder_unit.h"
#include "tags/filetype_unit.h"

namespace melvane {

namespace {

// Frame header, 32 bits:
//   b0          sync (all ones)
//   b1 7..5     sync (all ones)      b1 4..3  version     b1 2..1  layer   b1 0  no CRC
//   b2 7..4     bit-rate index       b2 3..2  sampling    b2 1     padding b2 0  private
//   b3 7..6     channel mode         b3 5..4  mode ext.   b3 3     copyright
//   b3 2        original             b3 1..0  emphasis
constexpr std::array<const char*, 4> kChannelModes = {"Stereo", "Joint stereo", "Dual channel",
                                                      "Single channel"};
constexpr std::array<const char*, 4> kModeExtLayer12 = {"bands 4 - 31", "bands 8 - 31",
                                                        "bands 12 - 31", "bands 16 - 31"};
constexpr std::array<const char*, 4> kModeExtLayer3 = {"-", "Intensity stereo", "MS stereo",
                                                       "MS+Intensity stereo"};
constexpr std::array<const char*, 4> kEmphasis = {"-", "50/12 ms", "reversed", "CCIT J.17"};

constexpr std::size_t kProbeSize = 100;  // bytes read to recognise tags in front of the audio
constexpr std::int64_t kRiffAudioOffset = 44;
constexpr std::int32_t kVbrMarker = 9999;  // bit-rate changes: forces the full scan

double roundHalfEven(double value) { return std::nearbyint(value); }

// The file read in windows: a small first one, then large ones, each starting where the last
// ended. Header bytes that lie outside the current window are read on their own.
class TFrameWindows {
public:
    TFrameWindows(TMediaSource& source, std::int64_t start)
        : fSource(source), fStart(start), fEnd(start)
    {
        load(FirstWindowSize);
    }

    std::int64_t start() const { return fStart; }
    std::int64_t end() const { return fEnd; }

    // Moves on to the next window; false when nothing is left to read.
    bool next()
    {
        fStart = fEnd;
        return load(WindowSize);
    }

    bool header(std::int64_t offset, std::uint8_t* target)
    {
        if (offset >= fStart && offset + 4 <= fEnd) {
            std::memcpy(target, fData.data() + (offset - fStart), 4);
            return true;
        }
        return fSource.readExact(offset, target, 4);
    }

private:
    bool load(std::int64_t size)
    {
        const std::int64_t left = std::max<std::int64_t>(0, fSource.size() - fStart);
        fData.resize(static_cast<std::size_t>(std::min(size, left)));
        fData.resize(fSource.readAt(fStart, fData.data(), fData.size()));
        fEnd = fStart + static_cast<std::int64_t>(fData.size());
        return !fData.empty();
    }

    TMediaSource& fSource;
    std::int64_t fStart;
    std::int64_t fEnd;
    std::vector<std::uint8_t> fData;
};

struct TScanState {
    std::int64_t frames = 0;
    std::int64_t misses = 0;
    std::int32_t changes = 0;
    std::int64_t bitrateSum = 0;
    double durationSum = 0;
    std::int32_t previousBitrate = -1;  // none yet
    int resync = 0;
};

std::int64_t audioStart(TMediaSource& source)
{
    std::array<std::uint8_t, kProbeSize> probe{};
    if (!source.readExact(0, probe.data(), probe.size()))
        return -1;
    if (std::memcmp(probe.data(), "ID3", 3) == 0)
        return static_cast<std::int64_t>(ReadSynchsafe(probe.data() + 6)) + 10;  // size at 6..9
    if (std::memcmp(probe.data(), "RIFF", 4) == 0)
        return kRiffAudioOffset;
    return 0;
}

bool looksLikeSync(const std::uint8_t* header)
{
    return header[0] == 0xFF && (header[1] & 0xE0) == 0xE0;
}

// A frame at p, or, right after a frame (resync 5), at 3 to 8 bytes before p: frames that start
// a few bytes earlier than the previous frame's length says are still followed.
bool findFrame(TFrameWindows& windows, std::int64_t p, int resync, RHeaderInfMpeg& mpeg,
               std::uint8_t* header)
{
    if (windows.header(p, header) && TMediaInfoMP3::DecodeFrameHeader(header, mpeg))
        return true;
    if (resync != 5)
        return false;
    for (std::int64_t back = 3; back <= 8; ++back) {
        const std::int64_t q = p - back;
        if (q < 0)
            break;
        if (windows.header(q, header) && looksLikeSync(header) &&
            TMediaInfoMP3::DecodeFrameHeader(header, mpeg))
            return true;
    }
    return false;
}

void countFrame(TScanState& scan, const RHeaderInfMpeg& mpeg)
{
    if (mpeg.bitrate == 0)
        scan.changes = kVbrMarker;  // free format: no bit rate to trust
    else if (scan.previousBitrate >= 0 && scan.previousBitrate != mpeg.bitrate &&
             scan.changes < kVbrMarker)
        ++scan.changes;
    if (mpeg.bitrate <= LowBitrate)
        scan.changes = kVbrMarker;
    scan.previousBitrate = mpeg.bitrate;
    scan.durationSum += mpeg.framezeit;
    scan.bitrateSum += mpeg.bitrate;
    ++scan.frames;
    scan.resync = 5;
}

bool scanDone(const TScanState& scan, const TFrameWindows& windows, const RHeaderInfMpeg& mpeg,
              bool doalwaysframescan, bool donotframescan)
{
    if (!doalwaysframescan && scan.frames >= MinFrames && scan.changes < VBRThreshold)
        return true;  // constant bit rate confirmed
    if (!doalwaysframescan && donotframescan && scan.frames >= MinFrames)
        return true;
    return windows.start() + mpeg.headerposfirst > ErrorCheckStart &&
           scan.misses > scan.frames * MissesPerFrame;  // too many errors
}

void reportProgress(const TFrameWindows& windows, std::int64_t fileSize, std::int64_t& recorded,
                    const PcbStatus& cb_status)
{
    if (fileSize <= 0)
        return;
    const auto percent = static_cast<std::int64_t>(
        roundHalfEven(static_cast<double>(windows.start()) / static_cast<double>(fileSize) * 100));
    if (percent - recorded < 5)
        return;
    if (cb_status)
        cb_status("Framescan: " + std::to_string(recorded) + "%");
    recorded = percent;
}

void scanFrames(TMediaSource& source, std::int64_t start, bool doalwaysframescan,
                bool donotframescan, const PcbStatus& cb_status, RHeaderInfMpeg& mpeg,
                TScanState& scan)
{
    const std::int64_t fileSize = source.size();
    TFrameWindows windows(source, start);
    std::int64_t recordedPercent = 0;
    std::int64_t p = start;
    std::uint8_t header[4];
    while (p < fileSize) {
        while (p >= windows.end()) {
            if (!windows.next())
                return;  // no data left
            reportProgress(windows, fileSize, recordedPercent, cb_status);
        }
        if (findFrame(windows, p, scan.resync, mpeg, header)) {
            countFrame(scan, mpeg);
            std::memcpy(mpeg.headerbuflastread.data(), header, 4);
            if (mpeg.headerposfirst < 0) {
                // The recorded position lies three bytes before the scan position, so a frame
                // at offset 0 to 2 leaves it to the next frame.
                mpeg.headerposfirst = p - 3;
                std::memcpy(mpeg.headerbuffirst.data(), header, 4);
            }
            // The scan goes on from p, also after a frame found a few bytes before it: the
            // position only ever moves forward.
            p += mpeg.framegr < 1 ? 1 : mpeg.framegr;
        } else {
            ++scan.misses;
            scan.resync = 0;
            ++p;
        }
        if (scanDone(scan, windows, mpeg, doalwaysframescan, donotframescan))
            return;
    }
}

void resetMpegDetails(RHeaderInfMpeg& mpeg)
{
    RHeaderInfMpeg cleared;
    cleared.headerposfirst = mpeg.headerposfirst;
    cleared.headerbuffirst = mpeg.headerbuffirst;
    cleared.headerbuflastread = mpeg.headerbuflastread;
    mpeg = cleared;
}

void summarise(const TScanState& scan, std::int64_t fileSize, bool doalwaysframescan,
               RHeaderinf& info)
{
    RHeaderInfMpeg& mpeg = info.Mpeg;
    // The details describe the last frame found; without any frame they stay at their reset
    // values rather than showing what the last rejected candidate left behind.
    if (scan.frames == 0 || !TMediaInfoMP3::DecodeFrameHeader(mpeg.headerbuflastread.data(), mpeg))
        resetMpegDetails(mpeg);
    mpeg.headerreadcount = scan.frames;
    info.isVBR = scan.changes >= VBRThreshold;
    info.isScan = doalwaysframescan;
    if (!info.isVBR && !info.isScan) {
        info.TimeSec = 0;
        if (mpeg.bitrate > 0 && mpeg.headerposfirst >= 0)
            info.TimeSec = roundHalfEven(static_cast<double>(fileSize - mpeg.headerposfirst) * 8 /
                                         (mpeg.bitrate * 1000.0));
    } else {
        info.TimeSec = scan.durationSum;
        const std::int64_t frames = scan.frames == 0 ? 1 : scan.frames;
        mpeg.bitrate = static_cast<std::int32_t>(
            roundHalfEven(static_cast<double>(scan.bitrateSum) / static_cast<double>(frames)));
        mpeg.framegr = -1;
        mpeg.framezeit = -1;
    }
    info.FormatReadOk = true;
}

void beginMpeg(RHeaderinf& info)
{
    info = RHeaderinf{};
    info.Format = RHeaderInfFormat::HIF_MPEG;
}

bool readMpeg(TMediaSource* source, bool doalwaysframescan, bool donotframescan,
              const PcbStatus& cb_status, RHeaderinf& info)
{
    TScanState scan;
    std::int64_t fileSize = 0;
    // A file that cannot be opened, or is shorter than the probe, is not scanned; the summary
    // is written all the same.
    if (source && source->size() >= static_cast<std::int64_t>(kProbeSize)) {
        fileSize = source->size();
        const std::int64_t start = audioStart(*source);
        if (start >= 0)
            scanFrames(*source, start, doalwaysframescan, donotframescan, cb_status, info.Mpeg,
                       scan);
    } else if (source) {
        fileSize = source->size();
    }
    summarise(scan, fileSize, doalwaysframescan, info);
    return true;
}

}  // namespace

bool TMediaInfoMP3::DecodeFrameHeader(const std::uint8_t* b, RHeaderInfMpeg& mpeg)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return false;

    int version;  // 0: "1", 1: "2", 2: "2.5"
    switch ((b[1] >> 3) & 0x03) {
    case 0: version = 2, mpeg.vers = "2.5"; break;
    case 2: version = 1, mpeg.vers = "2"; break;
    case 3: version = 0, mpeg.vers = "1"; break;
    default: return false;
    }

    switch ((b[1] >> 1) & 0x03) {
    case 1: mpeg.layer = 3; break;
    case 2: mpeg.layer = 2; break;
    case 3: mpeg.layer = 1; break;
    default: return false;
    }

    mpeg.prot = (b[1] & 0x01) == 0;

    const int bitrateIndex = b[2] >> 4;
    if (bitrateIndex == 15)
        return false;
    mpeg.bitrate = MpegBitrateKbps(version == 0, mpeg.layer, static_cast<unsigned>(bitrateIndex));

    const int samplingIndex = (b[2] >> 2) & 0x03;
    if (samplingIndex == 3)
        return false;
    const auto& rates = version == 0 ? kMpegSamplingV1 : version == 1 ? kMpegSamplingV2 : kMpegSamplingV25;
    mpeg.samplingrate = rates[static_cast<std::size_t>(samplingIndex)];

    mpeg.padding = (b[2] & 0x02) != 0;
    mpeg.privatebit = (b[2] & 0x01) != 0;

    const int channelMode = b[3] >> 6;
    mpeg.channelmode = kChannelModes[static_cast<std::size_t>(channelMode)];
    mpeg.channels = channelMode == 3 ? 1 : 2;

    const int modeExtension = (b[3] >> 4) & 0x03;
    mpeg.modeextension = mpeg.layer == 3 ? kModeExtLayer3[static_cast<std::size_t>(modeExtension)]
                                         : kModeExtLayer12[static_cast<std::size_t>(modeExtension)];

    mpeg.copyright = (b[3] & 0x08) != 0;
    mpeg.original = (b[3] & 0x04) != 0;
    mpeg.emphasis = kEmphasis[b[3] & 0x03];

    if (mpeg.bitrate > 0 && mpeg.samplingrate > 0) {
        const int padding = mpeg.padding ? 1 : 0;
        if (mpeg.layer == 1)
            mpeg.framegr = static_cast<std::int32_t>(
                std::trunc(12000.0 * mpeg.bitrate / mpeg.samplingrate + padding) * 4);
        else
            mpeg.framegr = static_cast<std::int32_t>(
                std::trunc(144000.0 * mpeg.bitrate / mpeg.samplingrate + padding));
        mpeg.framezeit = mpeg.framegr / (mpeg.bitrate * 1000.0) * 8;
    }
    return true;
}

bool TMediaInfoMP3::ReadFrameHeaderMP3(const std::string& Filename, bool doalwaysframescan,
                                       bool donotframescan, const PcbStatus& cb_status,
                                       RHeaderinf& Headerinf)
{
    beginMpeg(Headerinf);
    if (Filename.empty() || !IsFileType(Filename, FileTypeMP3))
        return true;
    const auto source = OpenMediaFile(Filename);
    return readMpeg(source.get(), doalwaysframescan, donotframescan, cb_status, Headerinf);
}

bool TMediaInfoMP3::ReadFrameHeaderMP3(std::span<const std::uint8_t> data, bool doalwaysframescan,
                                       bool donotframescan, const PcbStatus& cb_status,
                                       RHeaderinf& Headerinf)
{
    beginMpeg(Headerinf);
    TMemoryMediaSource source(data);
    return readMpeg(&source, doalwaysframescan, donotframescan, cb_status, Headerinf);
}

}  // namespace melvane
