#include "mediainfo/mediainfo_WAV_unit.h"

#include <array>
#include <cstring>

#include "mediainfo/mediainfo_source.h"
#include "platform/file_helpers.h"
#include "tags/bufhelper_unit.h"
#include "tags/byteorder_unit.h"
#include "tags/filetype_unit.h"

namespace melvane {

namespace {

// "RIFF", length (4), "WAVE", then chunks from offset 12: ID (4 characters), data length
// (32-bit little-endian), data; no pad byte is assumed between chunks.
// Format chunk data, little-endian: format tag (2), channels (2), samples per second (4),
// average bytes per second (4), block alignment (2), bits per sample (2).
constexpr std::size_t kProbeSize = 100;  // bytes read at the start and at each chunk
constexpr std::int64_t kFirstChunk = 12;
constexpr std::int64_t kChunkHeaderSize = 8;
constexpr std::int64_t kChunkReadReserve = 108;  // a chunk is read only this far before the end

struct TChunkWindow {
    std::array<std::uint8_t, kProbeSize> bytes{};
    std::int64_t offset = 0;  // file offset of bytes[0]

    const std::uint8_t* at(std::int64_t fileOffset) const
    {
        return bytes.data() + (fileOffset - offset);
    }
};

void readFormat(const std::uint8_t* data, RHeaderinf& info)
{
    TWaveFormatEx& format = info.Wave.WaveFormatEx;
    format.wFormatTag = ReadUInt16LE(data);
    format.nChannels = ReadUInt16LE(data + 2);
    format.nSamplesPerSec = ReadUInt32LE(data + 4);
    format.nAvgBytesPerSec = ReadUInt32LE(data + 8);
    format.nBlockAlign = ReadUInt16LE(data + 12);
    format.wBitsPerSample = ReadUInt16LE(data + 14);
    format.cbSize = 0;
    info.FormatReadOk = true;
}

// Every chunk header and format block read below lies inside the window: the window holds
// 100 bytes from the chunk (or from 0 for the first chunk at 12), and they need at most
// 12 + 8 + 16 bytes of it. False when a chunk could not be read.
bool walkChunks(TMediaSource& source, TChunkWindow& window, RHeaderinf& info)
{
    const std::int64_t size = source.size();
    std::int64_t offset = kFirstChunk;
    while (true) {
        const std::uint8_t* chunk = window.at(offset);
        const std::string id = BufToLatin1({chunk, 4}, 0, 4);
        const std::int64_t length = ReadUInt32LE(chunk + 4) & 0x7FFFFFFFu;
        if (LowerCase(Trim(id)) == "fmt")
            readFormat(chunk + kChunkHeaderSize, info);
        else if (id == "data")
            info.Wave.datapos = offset + kChunkHeaderSize;
        if (info.FormatReadOk && info.Wave.datapos > 0)
            return true;
        offset += kChunkHeaderSize + length;
        if (offset >= size - kChunkHeaderSize || size - offset < kChunkReadReserve)
            return true;
        window.offset = offset;
        if (!source.readExact(offset, window.bytes.data(), window.bytes.size()))
            return false;
    }
}

bool readWav(TMediaSource& source, RHeaderinf& info)
{
    info = RHeaderinf{};
    info.Format = RHeaderInfFormat::HIF_WAV;
    const std::int64_t size = source.size();
    if (size < static_cast<std::int64_t>(kProbeSize))
        return false;  // "filesizeerror"
    TChunkWindow window;
    if (!source.readExact(0, window.bytes.data(), window.bytes.size()))
        return false;
    if (std::memcmp(window.bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(window.bytes.data() + 8, "WAVE", 4) != 0)
        return true;
    if (!walkChunks(source, window, info))
        return false;
    const std::uint32_t bytesPerSecond = info.Wave.WaveFormatEx.nAvgBytesPerSec;
    if (info.FormatReadOk && bytesPerSecond != 0)
        info.TimeSec = static_cast<double>(size - info.Wave.datapos) / bytesPerSecond;
    return true;
}

}  // namespace

bool TMediaInfoWAV::ReadFrameHeaderWAV(const std::string& Filename, RHeaderinf& Headerinf)
{
    Headerinf = RHeaderinf{};
    if (Filename.empty())
        return false;
    if (!IsFileType(Filename, FileTypeWAV))
        return true;
    const auto source = OpenMediaFile(Filename);
    if (!source)
        return false;
    return readWav(*source, Headerinf);
}

bool TMediaInfoWAV::ReadFrameHeaderWAV(std::istream& FileStream, RHeaderinf& Headerinf)
{
    TStreamMediaSource source(FileStream);
    return readWav(source, Headerinf);
}

bool TMediaInfoWAV::ReadFrameHeaderWAV(std::span<const std::uint8_t> data, RHeaderinf& Headerinf)
{
    TMemoryMediaSource source(data);
    return readWav(source, Headerinf);
}

}  // namespace melvane
