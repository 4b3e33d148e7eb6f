/*
 * Sends each load, save and removal of tags to the class for the file's format, chosen by
 * extension and, for names in the MP4 list, by the file's signature too. The format objects are
 * built on one TAdvancedDatahandler, so what a load puts there is what the getters return, the
 * setters change and a save writes. A load resets that state first; a save does not, because it
 * writes what the state holds.
 */
#include "tags/tag_advanced_unit.h"


#include "platform/file_helpers.h"
#include "tags/bufhelper_unit.h"
#include "tags/tag_file_replacement.h"
#include "tags/filetype_unit.h"
#include "tags/tag_advanced_id3_unit.h"
#include "tags/tag_advanced_midi_unit.h"
#include "tags/tag_advanced_mp4_unit.h"
#include "tags/tag_advanced_vorbis_unit.h"
#include "tags/tag_advanced_wav_unit.h"
#include "tags/tag_advanced_wma_unit.h"

namespace melvane {

namespace {

// The format a file's extension selects, lists tested in this order.
enum class Format { Id3v2, Mp4, Wma, Ogg, Opus, Midi, Wav, Flac, Other };

// Goes by the name alone, and the first list that matches wins. An extension in both the AAC and
// the MP4 list therefore comes back as Id3v2, and formatOf settles that case by looking into the
// file.
Format formatByName(const std::string& filename)
{
    if (IsFileType(filename, FileTypeMP3) || IsFileType(filename, FileTypeMP2) ||
        IsFileType(filename, FileTypeAAC))
        return Format::Id3v2;
    if (IsFileType(filename, FileTypeMP4))
        return Format::Mp4;
    if (IsFileType(filename, FileTypeWMA) || IsFileType(filename, FileTypeWMV))
        return Format::Wma;
    if (IsFileType(filename, FileTypeOGG))
        return Format::Ogg;
    if (IsFileType(filename, FileTypeOPUS))
        return Format::Opus;
    if (IsFileType(filename, FileTypeMID))
        return Format::Midi;
    if (IsFileType(filename, FileTypeWAV))
        return Format::Wav;
    if (IsFileType(filename, FileTypeFLAC))
        return Format::Flac;
    return Format::Other;
}

// The format of an existing file: a name of the MP4 family is an MP4 file when its first box is
// "ftyp" (an .m4a file without one is read as the ID3v2 file it was taken for).
Format formatOf(const std::string& filename)
{
    const Format byName = formatByName(filename);
    // With the signature, both results become Mp4. Without it, a name that only the MP4 list knows
    // becomes Other, which has no reader or writer.
    if ((byName == Format::Id3v2 || byName == Format::Mp4) && IsFileType(filename, FileTypeMP4)) {
        if (HasMp4Signature(filename))
            return Format::Mp4;
        return byName == Format::Mp4 ? Format::Other : Format::Id3v2;
    }
    return byName;
}

// The checks before every write: the format has a writer (else false, error untouched) and the
// user may write the file (else false with the text in error).
bool writable(const std::string& filename, Format format, std::string& error)
{
    // Keep this list in step with the switches in savetofile and kill: a format left out here
    // never reaches its writer, and one added only here ends in their default branch.
    if (format != Format::Id3v2 && format != Format::Mp4 && format != Format::Wma &&
        format != Format::Flac && format != Format::Opus)
        return false;
    try {
        CheckFileWritable(filename);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here, so
// fDataHandler must stay declared ahead of the format objects that are built from it.
TAdvancedTag::TAdvancedTag()
    : fDataHandler(std::make_unique<TAdvancedDatahandler>()),
      fID3(std::make_unique<TAdvancedID3>(*fDataHandler)),
      fMIDI(std::make_unique<TAdvancedMIDI>(*fDataHandler)),
      fVORBIS(std::make_unique<TAdvancedVORBIS>(*fDataHandler)),
      fWAV(std::make_unique<TAdvancedWav>(*fDataHandler)),
      fWMA(std::make_unique<TAdvancedWMA>(*fDataHandler)),
      fMP4(std::make_unique<TAdvancedMP4>(*fDataHandler))
{
    cleanup(false);
}

TAdvancedTag::~TAdvancedTag()
{
    cleanup(false);
    fID3.reset();
    fVORBIS.reset();
    fWMA.reset();
    fWAV.reset();
    fMIDI.reset();
    fMP4.reset();
    fDataHandler->ClearCovers();
}

// Does not open the file. ID3v2 and MP4 share one case, so an extension in both lists gets the
// right flags without the signature check.
void TAdvancedTag::tagsupport(const std::string& filename, bool& supportread, bool& supportwrite,
                              bool& supportcover, bool& supportrating)
{
    supportread = supportwrite = supportcover = supportrating = false;
    switch (formatByName(filename)) {
    case Format::Id3v2:
    case Format::Mp4:
        supportread = supportwrite = supportcover = supportrating = true;
        break;
    case Format::Wma:
        supportread = supportwrite = supportrating = true;
        break;
    case Format::Ogg:
    case Format::Midi:
    case Format::Wav:
        supportread = true;
        break;
    case Format::Flac:
    case Format::Opus:
        supportread = supportwrite = supportcover = true;
        break;
    case Format::Other:
        break;
    }
}

// Resets the error text as well, so a caller that still needs it must copy it first. With
// keepmoretags only the raw items in fMoreTags survive; fields, covers and the mark of an
// incomplete read go in either case.
void TAdvancedTag::cleanup(bool keepmoretags)
{
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.fError.clear();
    handler.ftagtyp = RTagtyp::tt_unsupported;
    handler.ftagvers = 0;
    handler.ftagsize = 0;
    handler.ftagpresent = false;
    handler.fTags = RAdvancedTags{};
    handler.fIncomplete.clear();
    handler.ClearCovers();
    if (!keepmoretags)
        handler.fMoreTags.clear();
    handler.bufRW.zeroFill();
}

bool TAdvancedTag::loadfromfile(const std::string& filename, bool readbinaryobjects)
{
    fDataHandler->fError.clear();
    cleanup(false);
    if (!PathExists(filename)) {
        fDataHandler->fError = filename + " " + "Datei wurde nicht gefunden";
        return false;
    }
    removeStaleTemporaryFiles(filename);
    switch (formatOf(filename)) {
    case Format::Id3v2:
        return fID3->loadfromfile_id3v2(filename, RTagtyp::tt_id3v2, readbinaryobjects);
    case Format::Mp4:
        return fMP4->loadfromfile_mp4(filename, RTagtyp::tt_mp4, readbinaryobjects);
    case Format::Wma:
        return fWMA->loadfromfile_wma(filename, RTagtyp::tt_wma);
    case Format::Ogg:
        return fVORBIS->loadfromfile_vorbis(filename, RTagtyp::tt_vorbis);
    case Format::Opus:
        return fVORBIS->loadfromfile_vorbis(filename, RTagtyp::tt_opus);
    case Format::Midi:
        return fMIDI->loadfromfile_midi(filename, RTagtyp::tt_midi);
    case Format::Wav:
        return fWAV->loadfromfile_wav(filename, RTagtyp::tt_wav);
    case Format::Flac:
        return fVORBIS->loadfromfile_vorbis(filename, RTagtyp::tt_flac);
    // An unknown type is no error: the result is true, and ftagtyp is still tt_unsupported from
    // cleanup, which lets a caller tell this case apart.
    case Format::Other:
        break;
    }
    return true;
}

bool TAdvancedTag::savetofile(const std::string& filename,
                              const PcbTagUserProcess& userprocesspointer, bool writeunicode)
{
    fDataHandler->fError.clear();
    if (!PathExists(filename)) {
        fDataHandler->fError = filename + " " + "Datei wurde nicht gefunden";
        return false;
    }
    // The format is worked out afresh from this file, which need not be the one loaded last.
    const Format format = formatOf(filename);
    if (!writable(filename, format, fDataHandler->fError))
        return false;
    switch (format) {
    case Format::Id3v2:
        return fID3->savetofile_id3v2(filename, false, userprocesspointer, writeunicode);
    case Format::Mp4:
        return fMP4->savetofile_mp4(filename, false, userprocesspointer);
    case Format::Wma:
        return fWMA->savetofile_wma(filename, false);
    case Format::Flac:
        return fVORBIS->savetofile_vorbis(filename, false, RTagtyp::tt_flac, userprocesspointer);
    case Format::Opus:
        return fVORBIS->savetofile_vorbis(filename, false, RTagtyp::tt_opus, userprocesspointer);
    default:
        return false;
    }
}

// The checks come before any cleanup, so a missing, unsupported or write-protected file costs the
// caller only the old error text, not the tags held in memory.
bool TAdvancedTag::kill(const std::string& filename, const PcbTagUserProcess& userprocesspointer)
{
    fDataHandler->fError.clear();
    if (!PathExists(filename)) {
        fDataHandler->fError = filename + " " + "Datei wurde nicht gefunden";
        return false;
    }
    const Format format = formatOf(filename);
    if (!writable(filename, format, fDataHandler->fError))
        return false;
    switch (format) {
    case Format::Id3v2:
        cleanup(false);
        return fID3->savetofile_id3v2(filename, true, userprocesspointer, false);
    case Format::Mp4:
        cleanup(false);
        return fMP4->savetofile_mp4(filename, true, userprocesspointer);
    // The WMA writer gets the same arguments as in a normal save; the tags go because cleanup has
    // emptied the state first, so the order of these two calls matters.
    case Format::Wma:
        cleanup(false);
        return fWMA->savetofile_wma(filename, false);
    case Format::Flac:
        return fVORBIS->savetofile_vorbis(filename, true, RTagtyp::tt_flac, userprocesspointer);
    case Format::Opus:
        cleanup(false);
        return fVORBIS->savetofile_vorbis(filename, true, RTagtyp::tt_opus, userprocesspointer);
    default:
        return false;
    }
}

void TAdvancedTag::removeStaleTemporaryFiles(const std::string& filename)
{
    try {
        // The folder is that of the resolved save target, which can differ from the one in
        // filename. A failure here must not stop the load, so exceptions end in the handler below.
        const std::string target = ResolveSaveTarget(filename);
        RemoveStaleTemporaryFiles(FolderOf(target));
    } catch (const std::exception&) {
        // housekeeping only
    }
}

void TAdvancedTag::ClearCovers() { fDataHandler->ClearCovers(); }

std::unique_ptr<TCoverPicture> TAdvancedTag::GetNewCoverInstance(std::int32_t iCoverIndex) const
{
    return fDataHandler->GetNewCoverInstance(iCoverIndex);
}

bool TAdvancedTag::SetCoverFromFile(const std::string& CoverFile, std::uint8_t CoverType)
{
    return fDataHandler->SetCoverFromFile(CoverFile, CoverType);
}

}  // namespace melvane
