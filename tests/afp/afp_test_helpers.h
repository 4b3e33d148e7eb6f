#pragma once
// Fixtures for the fingerprint tests: temporary folders, WAV files built byte by byte, signals.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace melvane::afptest {

// A fresh folder below the temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/afptest-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) std::abort();
        path_ = buf.data();
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct WavFormat {
    uint16_t formatTag = 1;
    uint16_t channels = 1;
    uint32_t rate = 44100;
    uint16_t bits = 16;
};

// A canonical 44-byte-header RIFF/WAVE file around `data`.
inline std::vector<uint8_t> WavBytes(const WavFormat& f, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    const uint16_t blockAlign = static_cast<uint16_t>(f.channels * ((f.bits + 7) / 8));
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    PutLE(out, static_cast<uint32_t>(36 + data.size()), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLE(out, 16, 4);
    PutLE(out, f.formatTag, 2);
    PutLE(out, f.channels, 2);
    PutLE(out, f.rate, 4);
    PutLE(out, f.rate * blockAlign, 4);
    PutLE(out, blockAlign, 2);
    PutLE(out, f.bits, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    PutLE(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::vector<uint8_t> Samples16(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 2);
    for (int16_t s : samples) PutLE(out, static_cast<uint16_t>(s), 2);
    return out;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Music-like mono signal: a few tones whose loudness changes several times a second, with
// noise bursts, so that every quarter second differs from its neighbours.
inline std::vector<int16_t> MusicLike(double seconds, int rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> level(0.1, 1.0);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<int16_t> out(n);
    const std::size_t segment = static_cast<std::size_t>(rate) / 5;
    double a = level(rng), b = level(rng), c = level(rng);
    double hiss = 0;  // noise with the spectrum of music: most energy low, little above 10 kHz
    for (std::size_t i = 0; i < n; ++i) {
        hiss = 0.8 * hiss + 0.2 * noise(rng);
        if (i % segment == 0) {
            a = level(rng);
            b = level(rng);
            c = level(rng) * ((i / segment) % 3 == 0 ? 1.0 : 0.1);
        }
        const double t = static_cast<double>(i) / rate;
        const double x = 9000 * a * std::sin(2 * M_PI * 220 * t) +
                         6000 * b * std::sin(2 * M_PI * 1330 * t) + 12000 * c * hiss;
        out[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, x))));
    }
    return out;
}

// Interleaves a mono signal into `channels` channels (the others get a different signal).
inline std::vector<int16_t> Interleave(const std::vector<int16_t>& first, int channels) {
    std::vector<int16_t> out;
    out.reserve(first.size() * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < first.size(); ++i) {
        out.push_back(first[i]);
        for (int c = 1; c < channels; ++c) out.push_back(static_cast<int16_t>(-first[i] / 2));
    }
    return out;
}

// Stereo in which the second channel is the first one panned to `share` of its level, as in
// ordinary music with a source placed off the centre.
inline std::vector<int16_t> PannedStereo(const std::vector<int16_t>& first, double share) {
    std::vector<int16_t> out;
    out.reserve(first.size() * 2);
    for (int16_t s : first) {
        out.push_back(s);
        out.push_back(static_cast<int16_t>(std::lround(s * share)));
    }
    return out;
}

inline bool HaveProgram(const std::string& name) {
    const std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace melvane::afptest
