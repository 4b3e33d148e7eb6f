#pragma once
// The stream information record that the header readers fill, and the constants of the MPEG
// frame scan.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace melvane {

enum class RHeaderInfFormat : std::uint8_t { HIF_UNKNOWN = 0, HIF_MPEG = 1, HIF_FLAC = 2, HIF_WAV = 3 };

// The four bytes of an MPEG audio frame header, in file order.
using RFrameHeaderBuf = std::array<std::uint8_t, 4>;

struct RHeaderInfMpeg {
    std::int64_t headerposfirst = -1;  // recorded offset of the first frame, -1 when none
    RFrameHeaderBuf headerbuffirst{};
    RFrameHeaderBuf headerbuflastread{};
    std::int64_t headerreadcount = 0;  // frames found
    std::int32_t framegr = 0;          // frame length in bytes
    double framezeit = 0;              // frame duration in seconds
    std::string vers;                  // "1", "2" or "2.5"
    std::int32_t layer = 0;            // 1 to 3
    bool prot = false;                 // the frame carries a CRC
    std::int32_t bitrate = 0;          // kbit/s
    std::int32_t samplingrate = 0;     // Hz
    bool padding = false;
    bool privatebit = false;
    std::int32_t channels = 0;  // 1 or 2
    std::string channelmode;
    std::string modeextension;
    bool copyright = false;
    bool original = false;
    std::string emphasis;
};

struct RHeaderInfFLAC {
    std::int64_t datapos = 0;  // offset of the first audio frame
    std::int32_t minBlockSize = 0;
    std::int32_t maxBlockSize = 0;
    std::int32_t minFrameSize = 0;
    std::int32_t maxFrameSize = 0;
    std::int32_t samlingRate = 0;
    std::int32_t channels = 0;
    std::int32_t bitsPerSample = 0;
    std::int64_t totalNumberOfSamples = 0;
    std::array<std::uint8_t, 16> md5AudioData{};
};

// The layout of the Windows WAVEFORMATEX structure.
struct TWaveFormatEx {
    std::uint16_t wFormatTag = 0;
    std::uint16_t nChannels = 0;
    std::uint32_t nSamplesPerSec = 0;
    std::uint32_t nAvgBytesPerSec = 0;
    std::uint16_t nBlockAlign = 0;
    std::uint16_t wBitsPerSample = 0;
    std::uint16_t cbSize = 0;
};

struct RHeaderInfWav {
    std::int64_t datapos = 0;  // offset of the data chunk's data
    TWaveFormatEx WaveFormatEx;
};

struct RHeaderinf {
    RHeaderInfFormat Format = RHeaderInfFormat::HIF_UNKNOWN;
    bool FormatReadOk = false;
    double TimeSec = 0;  // playing time in seconds
    bool isScan = false;  // MPEG: every frame was scanned on request
    bool isVBR = false;   // MPEG: variable bit rate found
    RHeaderInfMpeg Mpeg;
    RHeaderInfFLAC Flac;
    RHeaderInfWav Wave;
};

// Progress of a long scan; may be empty.
using PcbStatus = std::function<void(const std::string& Status)>;

// MPEG frame scan.
constexpr std::int64_t MinFrames = 10;               // frames that confirm a constant bit rate
constexpr std::int64_t VBRThreshold = 1;             // bit-rate changes that mean variable
constexpr std::int32_t LowBitrate = 64;              // kbit/s and below are scanned fully
constexpr std::int64_t ErrorCheckStart = 512000;     // bytes before misses can end the scan
constexpr std::int64_t MissesPerFrame = 300;         // misses allowed per frame found
constexpr std::int64_t FirstWindowSize = 10240;      // first read
constexpr std::int64_t WindowSize = 102400;          // every further read

}  // namespace melvane
