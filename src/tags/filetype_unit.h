#pragma once
// The file-type lists: texts of upper-case extensions, each written as a dot, the extension and a
// comma (".MP3,.MP3(D),"). Set at start-up, read-only afterwards.
#include <string>
#include <string_view>

namespace melvane {

extern std::string FileTypeWAV;
extern std::string FileTypeMP2;
extern std::string FileTypeMP3;
extern std::string FileTypeOGG;
extern std::string FileTypeAAC;
extern std::string FileTypeAIFF;
extern std::string FileTypeFLAC;
extern std::string FileTypeMID;
extern std::string FileTypeWMA;
extern std::string FileTypeWMV;
extern std::string FileTypeMIDI;
extern std::string FileTypeCUE;
extern std::string FileTypeAudio;
extern std::string FileTypeVideo;
extern std::string FileTypeImage;
// Beyond the lists above, for the tag facade: the MP4 family (iTunes-style items; a file counts as
// one only when its first box is "ftyp") and Ogg Opus.
extern std::string FileTypeMP4;
extern std::string FileTypeOPUS;

// Sets all lists to their built-in content, then appends each extra list (trimmed, upper-cased,
// a comma added when missing) to the audio, video and image lists.
void InitFileTypes(std::string_view extraAudio, std::string_view extraVideo,
                   std::string_view extraImage);
// Empties all lists.
void ClearFileTypes();

// True when the name's extension (from its last ".") is in the list; an empty list accepts every
// name, a name without "." is in no non-empty list.
bool IsFileType(std::string_view fileName, std::string_view list);

}  // namespace melvane
