#pragma once
// The image fingerprint: an external converter program scales a picture to 15 x 15 pixels and
// writes it as an uncompressed BMP to its standard output; this unit reads that BMP and makes
// one value per pixel, row by row from the top: p1 the brightness, p2 the brightness step from
// the left neighbour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"

namespace melvane {

// Name of the converter program in its folder.
inline constexpr const char* kPixconvProgram = "Pixconv";
// Side length the converter scales to.
inline constexpr int32_t kImageSide = 15;
// Largest BMP accepted.
inline constexpr std::size_t kBmpBufferSize = 10240;

// Reads the converter's BMP into afp.p1/p2 and afp.loaded (typ is left alone). False with
// lasterror "CreateAfp(img): " + the reason when the BMP is not what the converter writes.
bool ReadImageBmp(const uint8_t* data, std::size_t size, RAFP& afp, std::string& lasterror);

class TAFPDecoder_img {
public:
    // Folder of the converter program; empty disables image fingerprints.
    const std::string& ExtDecoderPath() const { return fExtDecoderPath; }
    void SetExtDecoderPath(const std::string& value) { fExtDecoderPath = value; }

    // Runs the converter on filename and reads its output into AFP. True when it ran and its
    // output was read; AFP.loaded then tells whether the picture has enough structure. Raises
    // "Decoder nicht gefunden: Pixconv" when the program is missing.
    bool ExtDoDecode(const std::string& filename, RAFP& AFP, std::string& lasterror);

private:
    std::string fExtDecoderPath;
};

}  // namespace melvane
