#include "mediainfo/mediainfo_FLAC_unit.h"

#include <array>
#include <cstring>

#include "mediainfo/mediainfo_source.h"
#include "platform/file_helpers.h"
#include "tags/filetype_unit.h"

namespace melvane {

namespace {

// "fLaC", then metadata blocks, each with a four-byte header:
//   bit 7 of byte 0: last block; bits 6..0: type (0 stream information, 127 invalid);
//   bytes 1..3: data length, big-endian.
// Stream information (34 bytes): minimum/maximum block size (16 bits each), minimum/maximum
// frame size (24 bits each), sample rate (20 bits), channels - 1 (3 bits), bits per sample - 1
// (5 bits), total samples (36 bits), MD5 of the audio data (16 bytes).
constexpr std::size_t kProbeSize = 100;
constexpr std::int64_t kFirstBlock = 4;
constexpr std::size_t kBlockHeaderSize = 4;
constexpr std::uint8_t kTypeStreamInfo = 0;
constexpr std::uint8_t kTypeInvalid = 127;
constexpr std::uint32_t kStreamInfoLength = 34;
constexpr std::size_t kStreamInfoOffset = 8;

// Most significant bit first, from a byte array.
class TBitReader {
public:
    explicit TBitReader(const std::uint8_t* data) : fData(data) {}
    std::uint64_t read(int bits)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < bits; ++i, ++fBit)
            value = (value << 1) | ((fData[fBit / 8] >> (7 - fBit % 8)) & 1u);
        return value;
    }

private:
    const std::uint8_t* fData;
    std::size_t fBit = 0;
};

void readStreamInfo(const std::uint8_t* data, RHeaderinf& info)
{
    RHeaderInfFLAC& flac = info.Flac;
    TBitReader bits(data);
    flac.minBlockSize = static_cast<std::int32_t>(bits.read(16));
    flac.maxBlockSize = static_cast<std::int32_t>(bits.read(16));
    flac.minFrameSize = static_cast<std::int32_t>(bits.read(24));
    flac.maxFrameSize = static_cast<std::int32_t>(bits.read(24));
    flac.samlingRate = static_cast<std::int32_t>(bits.read(20));
    flac.channels = static_cast<std::int32_t>(bits.read(3)) + 1;
    flac.bitsPerSample = static_cast<std::int32_t>(bits.read(5)) + 1;
    flac.totalNumberOfSamples = static_cast<std::int64_t>(bits.read(36));
    std::memcpy(flac.md5AudioData.data(), data + 18, flac.md5AudioData.size());
    if (flac.totalNumberOfSamples > 0 && flac.samlingRate > 0)
        info.TimeSec = static_cast<double>(flac.totalNumberOfSamples) / flac.samlingRate;
    info.FormatReadOk = true;
}

// The offset after the last metadata block, or of the header that ended the walk.
std::int64_t audioDataOffset(TMediaSource& source)
{
    std::int64_t offset = kFirstBlock;
    std::uint8_t header[kBlockHeaderSize];
    while (source.readExact(offset, header, sizeof header)) {
        // An audio frame starts with the sync byte FF, which reads as the invalid type 127.
        if ((header[0] & 0x7F) == kTypeInvalid)
            return offset;
        const std::int64_t next =
            offset + static_cast<std::int64_t>(kBlockHeaderSize) + ReadU24BE(header + 1);
        if (header[0] & 0x80)
            return next;
        offset = next;
    }
    return offset;
}

bool readFlac(TMediaSource* source, RHeaderinf& info)
{
    if (!source || source->size() < static_cast<std::int64_t>(kProbeSize))
        return false;  // "filesizeerror"
    std::array<std::uint8_t, kProbeSize> probe{};
    if (!source->readExact(0, probe.data(), probe.size()))
        return false;
    if (std::memcmp(probe.data(), "fLaC", 4) != 0)
        return true;
    const std::uint8_t* first = probe.data() + kFirstBlock;
    if ((first[0] & 0x7F) == kTypeStreamInfo && ReadU24BE(first + 1) == kStreamInfoLength)
        readStreamInfo(probe.data() + kStreamInfoOffset, info);
    info.Flac.datapos = audioDataOffset(*source);
    return true;
}

void beginFlac(RHeaderinf& info)
{
    info = RHeaderinf{};
    info.Format = RHeaderInfFormat::HIF_FLAC;
}

}  // namespace

bool TMediaInfoFLAC::ReadFrameHeaderFLAC(const std::string& Filename, RHeaderinf& Headerinf)
{
    beginFlac(Headerinf);
    if (Filename.empty() || !IsFileType(Filename, FileTypeFLAC))
        return true;
    const auto source = OpenMediaFile(Filename);
    return readFlac(source.get(), Headerinf);
}

bool TMediaInfoFLAC::ReadFrameHeaderFLAC(std::span<const std::uint8_t> data, RHeaderinf& Headerinf)
{
    beginFlac(Headerinf);
    TMemoryMediaSource source(data);
    return readFlac(&source, Headerinf);
}

}  // namespace melvane
