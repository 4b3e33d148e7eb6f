#pragma once
// Turns a media file into a fingerprint: picks an input decoder for the file, lets it deliver
// the samples of the first channel, condenses them into one pair of values per quarter second,
// normalises the pairs over the whole piece, trims the ends and copies the result.
#include <string>

#include "afp/afpconst_unit.h"
#include "afp/afpdecoder_acm_unit.h"
#include "afp/afpdecoder_ext_unit.h"
#include "afp/afpdecoder_img_unit.h"
#include "afp/afpdecoder_pcm_unit.h"
#include "afp/afpframes_unit.h"

namespace melvane {

class TAFPDecoder {
public:
    TAFPDecoder();
    TAFPDecoder(const TAFPDecoder&) = delete;
    TAFPDecoder& operator=(const TAFPDecoder&) = delete;

    // Clears the last error and all frame data.
    void Init();

    // True when resafp holds a new loaded fingerprint; false otherwise, with the reason in
    // LastError (empty for an empty name, a picture without converter folder, and MIDI files).
    // Never raises. One object may decode many files, one at a time.
    bool AFPDecode(const std::string& datei, RAFP& resafp);

    RAfpDecodertype Decodertype() const { return FDecodertype; }
    void SetDecodertype(RAfpDecodertype value) { FDecodertype = value; }
    const std::string& PixconvDir() const { return FAFPDecoder_img.ExtDecoderPath(); }
    void SetPixconvDir(const std::string& value) { FAFPDecoder_img.SetExtDecoderPath(value); }
    const std::string& ExtDecodercmd() const { return FAFPDecoder_ext.ExtDecodercmd(); }
    void SetExtDecodercmd(const std::string& value) { FAFPDecoder_ext.SetExtDecodercmd(value); }
    const std::string& ExtDecoderPipeOutParam() const { return FAFPDecoder_ext.ExtDecoderPipeOutParam(); }
    void SetExtDecoderPipeOutParam(const std::string& value) {
        FAFPDecoder_ext.SetExtDecoderPipeOutParam(value);
    }
    const std::string& TempDir() const { return FAFPDecoder_ext.TempDir(); }
    void SetTempDir(const std::string& value) { FAFPDecoder_ext.SetTempDir(value); }
    const std::string& LastError() const { return Flasterror; }

private:
    static void SampleEntry(void* self, int16_t sample, int32_t samplespersec);
    static bool BlockEntry(void* self, const int16_t* samples, std::size_t count,
                           int32_t samplespersec);
    PcbSampleprocessing SampleCallback();

    bool DecodeImage(const std::string& datei, RAFP& resafp);
    void DecodeAudio(const std::string& datei, std::string& tempFile);
    void DecodeWithTempFile(const std::string& datei, std::string& tempFile);

    std::string Flasterror;
    RAfpDecodertype FDecodertype = RAfpDecodertype::dtACM;
    TAFPDecoder_ext FAFPDecoder_ext;
    TAFPDecoder_pcm FAFPDecoder_pcm;
    TAFPDecoder_img FAFPDecoder_img;
    TAFPDecoder_acm FAFPDecoder_acm;
    RAFPDecoderData FAFPDecoderData;
    RAFPDecoderTempData FAFPDecoderTempData;
};

}  // namespace melvane
