#pragma once
// The state that the tag facade shares with all its format classes (field values, error text,
// tag kind, kept raw items, pictures, work buffer), the file steps of every rewriting save, and
// the picture operations.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tags/tag_definitions_unit.h"

namespace melvane {

// A zero-initialised block of fixed size. zeroFill() makes it read as all zeros again, at a cost
// that follows the pages that were used, not the block's size.
class TWorkBuffer {
public:
    explicit TWorkBuffer(std::size_t size);
    ~TWorkBuffer();
    TWorkBuffer(const TWorkBuffer&) = delete;
    TWorkBuffer& operator=(const TWorkBuffer&) = delete;

    std::uint8_t* data() { return fData; }
    const std::uint8_t* data() const { return fData; }
    std::size_t size() const { return fSize; }
    std::uint8_t& operator[](std::size_t index) { return fData[index]; }
    std::uint8_t operator[](std::size_t index) const { return fData[index]; }
    std::span<std::uint8_t> span() { return {fData, fSize}; }
    std::span<const std::uint8_t> span() const { return {fData, fSize}; }
    operator std::span<std::uint8_t>() { return span(); }
    operator std::span<const std::uint8_t>() const { return span(); }

    void zeroFill();

private:
    std::uint8_t* fData = nullptr;
    std::size_t fSize = 0;
    bool fMapped = false;
    std::vector<unsigned char> fResident;  // page residency, reused by zeroFill
};

// An open file. Every failure raises melvane::Exception with a text naming what failed.
class TTagFileStream {
public:
    // Opens an existing file for reading; other readers and writers may keep it open.
    static TTagFileStream openRead(const std::string& fileName);
    // Opens an existing file for reading and writing.
    static TTagFileStream openReadWrite(const std::string& fileName);
    // Creates the file empty (an existing one is emptied) for reading and writing.
    static TTagFileStream create(const std::string& fileName);
    // Takes over an open descriptor; fileName names it in error texts.
    static TTagFileStream adopt(int fd, std::string fileName) { return {fd, std::move(fileName)}; }

    TTagFileStream() = default;
    TTagFileStream(TTagFileStream&& other) noexcept;
    TTagFileStream& operator=(TTagFileStream&& other) noexcept;
    TTagFileStream(const TTagFileStream&) = delete;
    TTagFileStream& operator=(const TTagFileStream&) = delete;
    ~TTagFileStream();

    bool isOpen() const { return fFd >= 0; }
    int handle() const { return fFd; }
    const std::string& fileName() const { return fFileName; }
    std::int64_t size() const;
    std::int64_t position() const { return fPosition; }
    void seek(std::int64_t position);
    void seekEnd() { fPosition = size(); }

    // Reads exactly count bytes at the position ("Stream read error" when the file ends before).
    void readBuffer(void* target, std::size_t count);
    // Reads up to count bytes; fewer only at the end of the file.
    std::size_t read(void* target, std::size_t count);
    void writeBuffer(const void* source, std::size_t count);
    // Writes the file's data through to the disk.
    void flushToDisk();
    void close();

private:
    TTagFileStream(int fd, std::string fileName) : fFd(fd), fFileName(std::move(fileName)) {}
    int fFd = -1;
    std::int64_t fPosition = 0;
    std::string fFileName;
};

// Kind of picture file that GetNewCoverInstance recognised.
enum class TCoverPictureKind : std::uint8_t { Bitmap, Jpeg, Png, Other };

// A decoded picture: its size and colour depth as a FLAC picture block states them: a bitmap's
// pixel format (1, 4, 8, 15, 16, 24 or 32 bits; 0 for any other), 24 (colour) or 8 (grey) for
// JPEG, the header's bit depth for PNG, 24 for any other decodable picture.
struct TCoverPicture {
    TCoverPictureKind kind = TCoverPictureKind::Other;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t colourDepth = 0;
};

// Header decoders by format; none when the bytes are not a picture of that format.
std::unique_ptr<TCoverPicture> DecodeBitmapPicture(std::span<const std::uint8_t> bytes);
std::unique_ptr<TCoverPicture> DecodeJpegPicture(std::span<const std::uint8_t> bytes);
std::unique_ptr<TCoverPicture> DecodePngPicture(std::span<const std::uint8_t> bytes);
std::unique_ptr<TCoverPicture> DecodeAnyPicture(std::span<const std::uint8_t> bytes);

class TAdvancedDatahandler {
public:
    // 5 MiB + 1: tags are parsed and built in it, files are copied through it in chunks of its size.
    static constexpr std::size_t kWorkBufferSize = 5242881;

    TAdvancedDatahandler();
    TAdvancedDatahandler(const TAdvancedDatahandler&) = delete;
    TAdvancedDatahandler& operator=(const TAdvancedDatahandler&) = delete;

    std::string fError;
    RTagtyp ftagtyp = RTagtyp::tt_unsupported;
    std::uint8_t ftagvers = 0;
    std::int32_t ftagsize = 0;
    bool ftagpresent = false;
    RAdvancedTags fTags;
    RAdvancedRawTags fMoreTags;
    // Why the last load did not read the tag whole (a tag larger than the work buffer, more items
    // than can be kept); empty when it did. Such a tag is never saved: what was not read would
    // be lost.
    std::string fIncomplete;
    RCovers fCovers;
    TWorkBuffer bufRW{kWorkBufferSize};

    const std::string& error() const { return fError; }
    RTagtyp tagTyp() const { return ftagtyp; }
    std::uint8_t tagVers() const { return ftagvers; }
    std::int32_t tagSize() const { return ftagsize; }
    bool tagPresent() const { return ftagpresent; }
    RAdvancedTags& Tags() { return fTags; }
    const RAdvancedTags& Tags() const { return fTags; }

    // The start of every load: no error text, the tag kind given, version, size and presence
    // zero, nothing noted as not read whole.
    void BeginLoad(RTagtyp tagtyp_);
    // Notes why the tag being loaded is not read whole; the first reason counts, and it becomes
    // the error text (a warning: the load goes on) unless there is one already.
    void MarkNotReadWhole(const std::string& why);
    // Raises when the last load did not read the tag whole: saving it would lose what was not read.
    void CheckReadWhole() const;

    // The source name with its extension replaced by "." + local time "yyyymmddhhnnsszzz" +
    // ".melvane-<pid>-<n>.tmp": unique in the process, and recognisable as a save's temporary file
    // so that one left by a killed save can be removed (tag_file_replacement.h).
    std::string FIO_createtmpfilename(const std::string& filenamesource) const;
    // An open read/write stream of that name, positioned at its end. A leftover file of the same
    // name is emptied first: its bytes would otherwise end up in front of the new file.
    TTagFileStream FIO_createtmpfilestream(const std::string& filenametmp) const;
    // Copies lenR bytes (the rest of FileR when lenR <= 0) from offsetR of FileR to the position
    // of FileW in chunks of the work buffer's size, reporting each chunk. Failures are raised.
    bool FIO_copyfiledata(TTagFileStream& FileR, TTagFileStream& FileW, const std::string& inf,
                          const PcbTagUserProcess& userprocesspointer, std::int64_t offsetR,
                          std::int64_t lenR);
    // Puts the finished temporary file in the place of the destination as TTagFileReplacement
    // does: its data are flushed to the disk; a symbolic link stays and its target is replaced;
    // a file with one name is replaced by a rename (with its permissions), so that it is at every
    // moment either the old or the new file; a hard-linked file gets the new content in place.
    bool FIO_movefile(const std::string& filenamesource, const std::string& filenamedest) const;

    void ClearCovers();
    std::unique_ptr<TCoverPicture> GetNewCoverInstance(std::int32_t iCoverIndex) const;
    bool SetCoverFromFile(const std::string& CoverFile, std::uint8_t CoverType);
};

// Trims the thirteen texts Track to bpm in place, as every save does first (v_groups stays).
void TrimFieldTexts(RAdvancedTags& tags);

// Progress report helper: calls the callback when one is given.
inline void ReportTagProgress(const PcbTagUserProcess& callback, std::int64_t ges,
                              std::int64_t done, const std::string& inf)
{
    if (callback)
        callback(static_cast<std::int32_t>(ges), static_cast<std::int32_t>(done), inf);
}

}  // namespace melvane
