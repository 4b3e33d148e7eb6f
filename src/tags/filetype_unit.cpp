/*
 * Keeps global lists of file extensions and tests file names against them. The lists start with
 * built-in text, InitFileTypes resets them and adds the caller's extras, and ClearFileTypes
 * empties them. IsFileType turns a name's extension into the same dot-and-comma form and looks it
 * up as plain text, so the match depends on the lists being upper case with a comma after each
 * entry. The globals are changed without locking, so set them before other threads read them.
 */
#include "tags/filetype_unit.h"

#include "tags/textenc_unit.h"

namespace melvane {

namespace {

constexpr std::string_view kWAV = ".WAV,";
constexpr std::string_view kMP2 = ".MP2,";
constexpr std::string_view kMP3 = ".MP3,.MP3(D),";
constexpr std::string_view kOGG = ".OGG,";
constexpr std::string_view kAAC = ".AAC,.M4A,";
constexpr std::string_view kAIFF = ".AIFF,";
constexpr std::string_view kFLAC = ".FLAC,";
constexpr std::string_view kMID = ".MID,";
constexpr std::string_view kWMA = ".WMA,";
constexpr std::string_view kWMV = ".WMV,";
constexpr std::string_view kMIDI = ".MID,.MIDI,.RMI,.KAR,.MIZ,";
constexpr std::string_view kCUE = ".CUE,";
constexpr std::string_view kAudio =
    ".MP3,.MP3(D),.MP2,.MP1,.AAC,.APL,.WMA,.MID,.MIDI,.RMI,.KAR,.MIZ,.MOD,.MDZ,.NST,.STM,.STZ,"
    ".S3M,.S3Z,.IT,.ITZ,.XM,.XMZ,.MTM,.ULT,.669,.FAR,.AMF,.OKT,.PTM,.OGG,.MP4,.M4A,.M4B,.M4P,"
    ".CDA,.WAV,.VOC,.AU,.SND,.AIF,.AIFF,.NSA,.AVR,.CAF,.HTK,.IFF,.MAT,.PAF,.PVF,.RAW,.SD2,.SDS,"
    ".SF,.W64,.FLAC,.OPOS,";
constexpr std::string_view kVideo =
    ".NSV,.MPG,.MPEG,.M2V,.AVI,.ASF,.WMV,.DIVX,.VIDX,.MKV,.MP4,.M4V,.MOV,.FLV,.WEBM,";
constexpr std::string_view kImage = ".GIF,.PNG,.JPG,.JPEG,.BMP,.ICO,.EMF,.WMF,.TIF,.TIFF,";
constexpr std::string_view kMP4 = ".M4A,.M4B,.MP4,";
constexpr std::string_view kOPUS = ".OPUS,";

// Extra text that is blank after trimming adds nothing. Only the ends are trimmed, and no dot is
// supplied, so each extra entry has to bring its own.
void appendExtra(std::string& list, std::string_view extra)
{
    std::string normalised = UpperCase(Trim(extra));
    if (normalised.empty())
        return;
    // The comma closes the last entry; without it IsFileType, which searches for the extension
    // with its comma, would not find that entry.
    if (normalised.back() != ',')
        normalised += ',';
    list += normalised;
}

}  // namespace

// The lists hold their built-in content from the start, as after InitFileTypes("", "", "").
std::string FileTypeWAV{kWAV};
std::string FileTypeMP2{kMP2};
std::string FileTypeMP3{kMP3};
std::string FileTypeOGG{kOGG};
std::string FileTypeAAC{kAAC};
std::string FileTypeAIFF{kAIFF};
std::string FileTypeFLAC{kFLAC};
std::string FileTypeMID{kMID};
std::string FileTypeWMA{kWMA};
std::string FileTypeWMV{kWMV};
std::string FileTypeMIDI{kMIDI};
std::string FileTypeCUE{kCUE};
std::string FileTypeAudio{kAudio};
std::string FileTypeVideo{kVideo};
std::string FileTypeImage{kImage};
std::string FileTypeMP4{kMP4};
std::string FileTypeOPUS{kOPUS};

void InitFileTypes(std::string_view extraAudio, std::string_view extraVideo,
                   std::string_view extraImage)
{
    // Every list is assigned afresh before the extras are appended, so a repeated call replaces
    // earlier extras instead of piling them up.
    FileTypeWAV = kWAV;
    FileTypeMP2 = kMP2;
    FileTypeMP3 = kMP3;
    FileTypeOGG = kOGG;
    FileTypeAAC = kAAC;
    FileTypeAIFF = kAIFF;
    FileTypeFLAC = kFLAC;
    FileTypeMID = kMID;
    FileTypeWMA = kWMA;
    FileTypeWMV = kWMV;
    FileTypeMIDI = kMIDI;
    FileTypeCUE = kCUE;
    FileTypeAudio = kAudio;
    FileTypeVideo = kVideo;
    FileTypeImage = kImage;
    FileTypeMP4 = kMP4;
    FileTypeOPUS = kOPUS;
    appendExtra(FileTypeAudio, extraAudio);
    appendExtra(FileTypeVideo, extraVideo);
    appendExtra(FileTypeImage, extraImage);
}

void ClearFileTypes()
{
    // Once cleared, each list makes IsFileType accept every name, since an empty list means no
    // restriction.
    for (std::string* list :
         {&FileTypeWAV, &FileTypeMP2, &FileTypeMP3, &FileTypeOGG, &FileTypeAAC, &FileTypeAIFF,
          &FileTypeFLAC, &FileTypeMID, &FileTypeWMA, &FileTypeWMV, &FileTypeMIDI, &FileTypeCUE,
          &FileTypeAudio, &FileTypeVideo, &FileTypeImage, &FileTypeMP4, &FileTypeOPUS})
        list->clear();
}

bool IsFileType(std::string_view fileName, std::string_view list)
{
    if (list.empty())
        return true;
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    // The leading dot becomes a blank, which the trim then removes with any other blanks.
    std::string extension(fileName.substr(dot));
    extension[0] = ' ';
    // The dot and comma force a whole-entry match: "song.mp3" searches for ".MP3,", while
    // "song.mp" searches for ".MP,", which ".MP3," does not contain. A name ending in a dot
    // searches for ".,".
    const std::string needle = "." + UpperCase(Trim(extension)) + ",";
    return list.find(needle) != std::string_view::npos;
}

}  // namespace melvane
