#pragma once
// A stand-in external decoder for tests of the decoder settings: a shell script that writes a
// short PCM WAV (44.1 kHz mono, 56 samples) when asked for pipe output ("pipe:1" as its second
// argument) and fails with exit code 1 otherwise.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace melvane::afptest {

// Writes the script and its WAV into `folder`; returns the decoder command for it.
inline std::string WriteStandInDecoder(const std::filesystem::path& folder) {
    const std::string wav = (folder / "pcm.wav").string();
    std::ofstream(wav, std::ios::binary)
        << std::string("RIFF\x94\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00"
                       "\x88\x58\x01\x00\x02\x00\x10\x00" "data\x70\x00\x00\x00",
                       44)
        << std::string(112, '\x01');
    const std::string script = (folder / "dec.sh").string();
    std::ofstream(script) << "#!/bin/sh\n[ \"$2\" = pipe:1 ] || exit 1\ncat '" << wav << "'\n";
    ::chmod(script.c_str(), 0755);
    return "\"" + script + "\" \"%i\" %o";
}

}  // namespace melvane::afptest
