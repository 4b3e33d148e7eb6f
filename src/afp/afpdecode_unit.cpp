/*
 * Routes a file by its type and turns its content into a fingerprint. Images go to a converter of
 * their own, while audio goes through DecodeAudio, which picks an input decoder and passes it a
 * callback. Through that callback the samples reach FAFPDecoderData and FAFPDecoderTempData, which
 * must be reset before each run and finished before the result is copied. Exceptions raised while
 * decoding are caught and end as text in Flasterror.
 */
#include "afp/afpdecode_unit.h"

#include <cstdio>
#include <exception>

#include "mediainfo/mediainfo_unit.h"
#include "platform/exception.h"
#include "tags/filetype_unit.h"

namespace melvane {

namespace {

constexpr uint16_t kFormatTagPcm = 1;

// The header is consulted only after a successful read. WAV files with another format tag, such as
// float, give false and go to the configured decoder.
bool IsPcmWav(bool read, const RHeaderinf& hi) {
    return read && hi.FormatReadOk && hi.Format == RHeaderInfFormat::HIF_WAV &&
           hi.Wave.WaveFormatEx.wFormatTag == kFormatTagPcm;
}

// Stream header of a file; only the first frames of an MP3 are looked at.
bool ReadHeader(const std::string& file, RHeaderinf& hi) {
    return TMediaInfo::ReadFrameHeader(file, /*doalwaysframescan=*/false,
                                       /*donotframescan=*/true, PcbStatus(), hi);
}

// Once caught, this text replaces whatever a decoder left in Flasterror.
[[noreturn]] void Fail(const char* text) { throw Exception(text); }

}  // namespace

TAFPDecoder::TAFPDecoder() { Init(); }

void TAFPDecoder::Init() {
    Flasterror.clear();
    ResetDecoderData(FAFPDecoderData, FAFPDecoderTempData, true);
}

void TAFPDecoder::SampleEntry(void* self, int16_t sample, int32_t samplespersec) {
    auto* d = static_cast<TAFPDecoder*>(self);
    ProcessSample(d->FAFPDecoderData, d->FAFPDecoderTempData, sample, samplespersec);
}

// The result travels back through Deliver, so false lets the decoder stop reading early.
bool TAFPDecoder::BlockEntry(void* self, const int16_t* samples, std::size_t count,
                             int32_t samplespersec) {
    auto* d = static_cast<TAFPDecoder*>(self);
    return ProcessSamples(d->FAFPDecoderData, d->FAFPDecoderTempData, samples, count,
                          samplespersec);
}

// The callback holds a plain pointer to this object and must not outlive it.
PcbSampleprocessing TAFPDecoder::SampleCallback() {
    return PcbSampleprocessing(this, &SampleEntry, &BlockEntry);
}

bool TAFPDecoder::DecodeImage(const std::string& datei, RAFP& resafp) {
    // Leaves Flasterror empty and typ at afpTypNone.
    if (PixconvDir().empty()) return false;
    resafp.typ = afpTypImage;
    try {
        if (FAFPDecoder_img.ExtDoDecode(datei, resafp, Flasterror)) return true;
        Fail("img decode error");
    } catch (const std::exception& e) {
        Flasterror = e.what();
    }
    return false;
}

// tempFile is set before the command runs, so AFPDecode can delete the file even when this throws.
// Output that is not PCM WAV delivers no samples and raises nothing here; the length check in
// AFPDecode then rejects it.
void TAFPDecoder::DecodeWithTempFile(const std::string& datei, std::string& tempFile) {
    if (!FAFPDecoder_ext.extdodecodetofile(datei, tempFile)) {
        Fail("ext decode error (filemode,decode)");
    }
    RHeaderinf hi;
    const bool read = ReadHeader(tempFile, hi);
    if (IsPcmWav(read, hi) &&
        !FAFPDecoder_pcm.pcmdodecode(tempFile, hi, SampleCallback(), Flasterror)) {
        Fail("ext decode error (filemode,pcmread)");
    }
}

void TAFPDecoder::DecodeAudio(const std::string& datei, std::string& tempFile) {
    RHeaderinf hi;
    const bool read = ReadHeader(datei, hi);
    // PCM WAV is read directly, whatever FDecodertype says.
    if (IsPcmWav(read, hi)) {
        if (!FAFPDecoder_pcm.pcmdodecode(datei, hi, SampleCallback(), Flasterror)) {
            Fail("pcm decode error");
        }
        return;
    }
    switch (FDecodertype) {
        case RAfpDecodertype::dtACM:
            // The result is not examined: a decoder that gave up after delivering enough
            // samples still leads to a fingerprint; too few fail the length check.
            FAFPDecoder_acm.acmdodecode(datei, hi, SampleCallback(), Flasterror);
            return;
        case RAfpDecodertype::dtExtFile:
            DecodeWithTempFile(datei, tempFile);
            return;
        case RAfpDecodertype::dtExtPipe:
            if (!FAFPDecoder_ext.extdodecode(datei, hi, SampleCallback(), Flasterror)) {
                Fail("ext decode error (pipemode)");
            }
            return;
    }
    // Reached only when FDecodertype holds a number without an enumerator, such as a cast 3.
    Fail("invalid FDecodertype");
}

bool TAFPDecoder::AFPDecode(const std::string& datei, RAFP& resafp) {
    Flasterror.clear();
    // Cleared before the early returns, so no failure leaves the previous file's fingerprint in
    // resafp.
    resafp.Clear();
    if (datei.empty()) return false;
    if (IsFileType(datei, FileTypeImage)) return DecodeImage(datei, resafp);
    resafp.typ = afpTypAudio;
    if (IsFileType(datei, FileTypeMIDI)) return false;

    bool result = false;
    std::string tempFile;
    try {
        ResetDecoderData(FAFPDecoderData, FAFPDecoderTempData, true);
        DecodeAudio(datei, tempFile);
        FinishDecoderData(FAFPDecoderData);
        if (!CopyFingerprint(FAFPDecoderData, resafp)) Fail("decode result fehler (length)");
        resafp.loaded = true;
        result = true;
    } catch (const std::exception& e) {
        Flasterror = e.what();
    } catch (...) {
        Flasterror = "unknown error";
    }
    // Runs after success and failure alike. clear() alone would keep the capacity, and the index
    // returns to 0 to match the empty array.
    FAFPDecoderData.afpdaten.clear();
    FAFPDecoderData.afpdaten.shrink_to_fit();
    FAFPDecoderData.afpdatenindex = 0;
    // The name can be set although the command created no file; the removal then fails without
    // changing the result.
    if (!tempFile.empty()) std::remove(tempFile.c_str());
    return result;
}

}  // namespace melvane
