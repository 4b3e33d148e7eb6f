/*
 * Builds WAV, FLAC and MPEG test data by appending to a growing Bytes vector, so the order of
 * calls is the layout of the file. WavSpec and FlacSpec hold the header values, and their defaults
 * describe an ordinary 44100 Hz stereo stream that a test alters field by field. makeWav and
 * makeFlac turn a spec into a complete file; the smaller append functions serve tests that need
 * unusual layouts. The tests hard-code offsets and sizes from these layouts, so changing a builder
 * or a default means changing them too. TempDir puts such bytes on disk for the readers that take
 * a file name.
 */
#pragma once
// Byte-level fixtures for the stream header readers and a temporary folder for file tests.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace melvane::testing {

using Bytes = std::vector<std::uint8_t>;

// Taking int lets callers list literals and computed values without casts. Only the low 8 bits of
// each are kept.
inline void append(Bytes& out, std::initializer_list<int> values)
{
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
}

inline void appendText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

inline void appendLE32(Bytes& out, std::uint32_t v)
{
    // The casts are needed because a braced list of int does not accept unsigned values that might
    // not fit.
    append(out, {int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

inline void appendLE16(Bytes& out, std::uint16_t v) { append(out, {v & 0xFF, v >> 8}); }

// One MPEG frame: the header and framegr - 4 zero bytes (zeros never look like a header).
inline void appendFrame(Bytes& out, std::initializer_list<int> header, std::size_t framegr)
{
    append(out, header);
    // framegr includes the four header bytes, so 417 adds 413 zeros. A value below 4 would cut
    // into the header just written.
    out.resize(out.size() + framegr - 4, 0);
}

// FF FB 90 64: MPEG 1 layer III, 128 kbit/s, 44100 Hz, joint stereo, 417 bytes.
inline void appendFrame128(Bytes& out) { appendFrame(out, {0xFF, 0xFB, 0x90, 0x64}, 417); }
// FF FB A0 64: 160 kbit/s, 522 bytes.
inline void appendFrame160(Bytes& out) { appendFrame(out, {0xFF, 0xFB, 0xA0, 0x64}, 522); }

// A RIFF WAVE file: fmt chunk, optional chunks before it, data chunk with dataBytes zeros.
struct WavSpec {
    std::uint16_t formatTag = 1;
    std::uint16_t channels = 2;
    std::uint32_t samplesPerSec = 44100;
    std::uint16_t bitsPerSample = 16;
    std::uint32_t dataBytes = 1000;
};

inline Bytes makeWav(const WavSpec& spec, const Bytes& chunksBeforeFmt = {})
{
    Bytes out;
    appendText(out, "RIFF");
    appendLE32(out, 0);  // patched below
    appendText(out, "WAVE");
    // These chunks are copied as they are, with no pad byte after an odd length. Without them fmt
    // sits at 12 and the audio starts at 44.
    out.insert(out.end(), chunksBeforeFmt.begin(), chunksBeforeFmt.end());
    appendText(out, "fmt ");
    appendLE32(out, 16);
    // Bytes per sample frame: 2 channels * 16 bits / 8 = 4, which gives 44100 * 4 = 176400 bytes
    // per second.
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(spec.channels * spec.bitsPerSample / 8);
    appendLE16(out, spec.formatTag);
    appendLE16(out, spec.channels);
    appendLE32(out, spec.samplesPerSec);
    appendLE32(out, spec.samplesPerSec * blockAlign);
    appendLE16(out, blockAlign);
    appendLE16(out, spec.bitsPerSample);
    appendText(out, "data");
    appendLE32(out, spec.dataBytes);
    out.resize(out.size() + spec.dataBytes, 0);
    // The RIFF length leaves out the first 8 bytes and is known only now. With the defaults it is
    // 1044 - 8 = 1036, stored as 0C 04 00 00.
    const auto riffLength = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<std::uint8_t>(riffLength >> (8 * i));
    return out;
}

// Bits most significant first.
class BitWriter {
public:
    // Writes the low bits of value and drops higher ones. Fields may cross byte borders: a new
    // zero byte is opened whenever fBit reaches a multiple of 8, and only set bits are then added
    // to it.
    void put(std::uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (fBit % 8 == 0)
                fBytes.push_back(0);
            if ((value >> i) & 1u)
                fBytes.back() |= static_cast<std::uint8_t>(0x80 >> (fBit % 8));
            ++fBit;
        }
    }
    const Bytes& bytes() const { return fBytes; }

private:
    Bytes fBytes;
    std::size_t fBit = 0;
};

struct FlacSpec {
    std::uint32_t minBlock = 4096, maxBlock = 4096, minFrame = 14, maxFrame = 8000;
    std::uint32_t sampleRate = 44100;
    std::uint32_t channels = 2;
    std::uint32_t bitsPerSample = 16;
    std::uint64_t totalSamples = 441000;
};

// The fields add up to 144 bits, or 18 bytes, and the 16 bytes after them make the 34 that the
// block header announces. Rate, channels and depth share bytes: 44100, 2 and 16 begin as 0A C4 42
// F0.
inline Bytes streamInfo(const FlacSpec& spec)
{
    BitWriter w;
    w.put(spec.minBlock, 16);
    w.put(spec.maxBlock, 16);
    w.put(spec.minFrame, 24);
    w.put(spec.maxFrame, 24);
    w.put(spec.sampleRate, 20);
    // Stored less one, so 1 to 8 channels fit in three bits. A count of 0 would wrap and be
    // written as 7, which means 8.
    w.put(spec.channels - 1, 3);
    w.put(spec.bitsPerSample - 1, 5);
    w.put(spec.totalSamples, 36);
    Bytes out = w.bytes();
    for (int i = 0; i < 16; ++i)
        out.push_back(static_cast<std::uint8_t>(0xA0 + i));  // MD5
    return out;
}

inline void appendBlockHeader(Bytes& out, int type, bool last, std::uint32_t length)
{
    // The top bit of the first byte is the last-block flag, and the length follows in three bytes,
    // highest first. A last padding block of 20 bytes gives 81 00 00 14.
    append(out, {type | (last ? 0x80 : 0), int(length >> 16) & 0xFF, int(length >> 8) & 0xFF,
                 int(length & 0xFF)});
}

// "fLaC", STREAMINFO, a padding block of paddingLength (the last), an audio frame, filler.
inline Bytes makeFlac(const FlacSpec& spec, std::uint32_t paddingLength = 20)
{
    Bytes out;
    appendText(out, "fLaC");
    appendBlockHeader(out, 0, false, 34);
    const Bytes info = streamInfo(spec);
    out.insert(out.end(), info.begin(), info.end());
    appendBlockHeader(out, 1, true, paddingLength);
    out.resize(out.size() + paddingLength, 0);
    append(out, {0xFF, 0xF8, 0x69, 0x08});
    // The filler keeps the file above the 100 bytes the reader asks for, whatever the padding
    // length.
    out.resize(out.size() + 200, 0x11);
    return out;
}

class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/melvane-mi-XXXXXX";
        // mkdtemp replaces the X characters inside pattern itself, so the real name is there only
        // after it succeeds. On failure fPath stays empty and the destructor removes nothing.
        if (mkdtemp(pattern.data()))
            fPath = pattern;
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return fPath + "/" + name; }

    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string file = path(name);
        // The temporary stream is closed at the end of this statement, so the data has left its
        // buffer before the name is returned.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

private:
    std::string fPath;
};

}  // namespace melvane::testing
