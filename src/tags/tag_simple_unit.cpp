/*
 * Reads and writes the 128-byte ID3v1 block at the end of a file. Loading resets the object,
 * checks that the file exists and that its type takes a block, then fills the text fields from the
 * last 128 bytes. Saving makes the same two checks, builds the whole block in memory from those
 * fields and writes it over an existing block or behind the file's last byte. Failures inside load
 * and save come back as false, with the exception text in the error string.
 */
#include "tags/tag_simple_unit.h"


#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "tags/bufhelper_unit.h"
#include "tags/filetype_unit.h"
#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_advanced_mp4_unit.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

// ID3v1.1 block, the last 128 bytes of the file:
//   "TAG" | title 30 | artist 30 | album 30 | year 4 | comment 28 | 0 | track | genre
constexpr std::size_t kBlockSize = 128;
// Must stay at or above kBlockSize: the callers subtract 128 from a size that passed this check
// and seek there, which would otherwise give a negative position.
constexpr std::int64_t kMinFileSize = 200;  // a file of this size or less is refused
struct Field {
    std::size_t offset;
    std::size_t width;
};
constexpr Field kTitle{3, 30}, kArtist{33, 30}, kAlbum{63, 30}, kYear{93, 4}, kComment{97, 28};
constexpr std::size_t kZeroByte = 125, kTrackByte = 126, kGenreByte = 127;
constexpr std::uint8_t kUnknownGenre = 255;

bool hasBlockMark(const std::uint8_t* block) { return std::memcmp(block, "TAG", 3) == 0; }

std::string fieldText(const std::uint8_t* block, Field field)
{
    return BufToString(std::span<const std::uint8_t>(block, kBlockSize),
                       static_cast<std::int64_t>(field.offset),
                       static_cast<std::int64_t>(field.width), CP_ACP);
}

// The leading decimal number (after blanks and a sign); the rest of the text is ignored. A value
// above 255 gives 0; otherwise its low byte counts (so a negative number wraps).
std::uint8_t trackByte(const std::string& track)
{
    const std::string text = Trim(track);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    // The cap is applied after every digit, so value * 10 + 9 stays near ten billion and a long
    // run of digits cannot overflow the 64-bit value.
    std::int64_t value = 0;
    constexpr std::int64_t kCap = 1'000'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = std::min(value * 10 + (text[pos++] - '0'), kCap);
    }
    if (negative)
        value = -value;
    // Examples: "5/12" gives 5, "300" gives 0, "-1" gives 255.
    if (value > 255)
        return 0;
    return static_cast<std::uint8_t>(value & 0xFF);
}

// Inverse of the genre lookup done on load, ignoring case and surrounding blanks. The first
// matching table index wins; an empty text gives 0, a text that is not in the table gives 255.
std::uint8_t genreByte(const std::string& genre)
{
    const std::string text = UpperCase(Trim(genre));
    if (text.empty())
        return 0;
    for (std::size_t i = 0; i < kGenreCount; ++i)
        if (text == UpperCase(Trim(GenreNames[i])))
            return static_cast<std::uint8_t>(i);
    return kUnknownGenre;
}

}  // namespace

void TSimpleTag::tagsupport(const std::string& filename, bool& supportread, bool& supportwrite)
{
    const bool listed = IsFileType(filename, FileTypeMP3) || IsFileType(filename, FileTypeMP2) ||
                        IsFileType(filename, FileTypeAIFF) || IsFileType(filename, FileTypeAAC);
    // A file of the MP4 family carries no ID3v1 block: 128 bytes appended would not belong to
    // any of its boxes.
    const bool mp4 = IsFileType(filename, FileTypeMP4) && HasMp4Signature(filename);
    // Both results get the same value, so a type is either readable and writable or neither.
    supportread = supportwrite = listed && !mp4;
}

// Looks at size and mark without asking tagsupport. False can also mean that the file could not be
// opened or read.
bool TSimpleTag::taginfile(const std::string& filename)
{
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        const std::int64_t size = file.size();
        if (size <= kMinFileSize)
            return false;
        std::uint8_t block[kBlockSize];
        file.seek(size - static_cast<std::int64_t>(kBlockSize));
        file.readBuffer(block, kBlockSize);
        return hasBlockMark(block);
    } catch (const std::exception&) {
        return false;
    }
}

void TSimpleTag::cleanup()
{
    fError.clear();
    ftagtyp = RTagtyp::tt_unsupported;
    ftagvers = 0;
    ftagsize = 0;
    ftagpresent = false;
    fTags = RSimpleTags{};
}

// True means that nothing failed, not that a tag was found: a type without ID3v1 support also
// returns true, with empty fields. Ask tagPresent() for the difference.
bool TSimpleTag::loadfromfile(const std::string& filename)
{
    fError.clear();
    // Runs before the checks so that values of a previously loaded file cannot survive a failed
    // load.
    cleanup();
    if (!PathExists(filename)) {
        fError = filename + " " + "Datei nicht gefunden";
        return false;
    }
    bool read = false, write = false;
    tagsupport(filename, read, write);
    if (!read)
        return true;
    return loadfromfileid3v1(filename);
}

bool TSimpleTag::loadfromfileid3v1(const std::string& filename)
{
    try {
        // Type, version and size are set before the file is opened and keep these values when the
        // read fails or no block exists; ftagpresent alone tells whether one was found.
        ftagtyp = RTagtyp::tt_id3v1;
        ftagvers = 1;
        ftagsize = static_cast<std::int32_t>(kBlockSize);
        ftagpresent = false;
        TTagFileStream file = TTagFileStream::openRead(filename);
        const std::int64_t size = file.size();
        if (size <= kMinFileSize)
            throw Exception(filename + " <= 200 Bytes!");
        std::uint8_t block[kBlockSize];
        file.seek(size - static_cast<std::int64_t>(kBlockSize));
        file.readBuffer(block, kBlockSize);
        file.close();
        if (!hasBlockMark(block))
            return true;
        ftagpresent = true;
        fTags.Title = Trim(fieldText(block, kTitle));
        fTags.Artist = Trim(fieldText(block, kArtist));
        fTags.Album = Trim(fieldText(block, kAlbum));
        fTags.Year = Trim(fieldText(block, kYear));
        fTags.comment = Trim(fieldText(block, kComment));
        fTags.Track = std::to_string(block[kTrackByte]);
        fTags.genre = Trim(GenreName(block[kGenreByte]));
        return true;
    } catch (const std::exception& e) {
        fError = std::string(e.what()) + " (loadfromfileid3v1)";
        return false;
    }
}

// An unsupported type returns false with an empty error text, so callers cannot rely on the text
// to detect a refusal.
bool TSimpleTag::prepareWrite(const std::string& filename)
{
    fError.clear();
    if (!PathExists(filename)) {
        fError = filename + " " + "Datei nicht gefunden";
        return false;
    }
    bool read = false, write = false;
    tagsupport(filename, read, write);
    if (!write)
        return false;
    return true;
}

bool TSimpleTag::savetofile(const std::string& filename)
{
    if (!prepareWrite(filename))
        return false;
    try {
        TTagFileStream file = TTagFileStream::openReadWrite(filename);
        const std::int64_t size = file.size();
        if (size <= kMinFileSize)
            throw Exception(filename + " <= 200 Bytes!");
        std::uint8_t last[kBlockSize];
        file.seek(size - static_cast<std::int64_t>(kBlockSize));
        file.readBuffer(last, kBlockSize);
        const bool allZero = std::all_of(std::begin(last), std::end(last),
                                         [](std::uint8_t b) { return b == 0; });
        // A block with the mark, or 128 zero bytes, is overwritten in place; anything else is kept
        // and the new block goes behind it. For a file of 1000 bytes that is position 872 or 1000.
        const std::int64_t writePosition =
            (hasBlockMark(last) || allZero) ? size - static_cast<std::int64_t>(kBlockSize) : size;

        std::uint8_t block[kBlockSize] = {};
        const std::span<std::uint8_t> buffer(block, kBlockSize);
        int position = 0;
        auto put = [&](const std::string& text, Field field) {
            // Set anew from the field's offset on every call, so a text shorter than its field
            // does not shift the ones that follow.
            position = static_cast<int>(field.offset);
            if (!StringToBuf(text, buffer, position, static_cast<int>(field.width), 0))
                throw Exception("StringToBuf() error");
        };
        put("TAG", {0, 3});
        put(fTags.Title, kTitle);
        put(fTags.Artist, kArtist);
        put(fTags.Album, kAlbum);
        put(fTags.Year, kYear);
        put(fTags.comment, kComment);
        // In ID3v1.1 a zero here tells readers that the next byte is a track number and not the
        // end of a 30-byte comment.
        block[kZeroByte] = 0;
        block[kTrackByte] = trackByte(fTags.Track);
        block[kGenreByte] = genreByte(fTags.genre);

        // First change to the file. The block is complete by now, so a field that cannot be
        // converted raises while the file is still untouched.
        file.seek(writePosition);
        file.writeBuffer(block, kBlockSize);
        file.close();
        return true;
    } catch (const std::exception& e) {
        fError = std::string(e.what()) + " (savetofile)";
        return false;
    }
}

bool TSimpleTag::kill(const std::string& filename)
{
    // Checked before cleanup() so that a refused file leaves the object's fields as they were;
    // cleanup() would also erase the error text set here.
    if (!prepareWrite(filename))
        return false;
    cleanup();
    // The empty fields still produce a block that begins with "TAG", so taginfile() stays true for
    // the file afterwards.
    return savetofile(filename);
}

}  // namespace melvane
