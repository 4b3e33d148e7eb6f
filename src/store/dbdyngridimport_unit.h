#pragma once
// Conversion of store files of the old line-based revisions "A" and "B" into the current
// format, in place, keeping the old file as a backup.
//
// Old layout: units end at CR; LF, CR and 0x00 belong to no unit; each byte is the ISO 8859-1
// character of its code. Header unit: "#DB" A1 count(10) A1 revision A1 columns A1 index A1.
// Record unit (16 bytes or more): BF number(10) BF flag(1) A1, then each value followed by A1;
// BF inside a value is a sub-field separator.
#include <functional>
#include <memory>
#include <string>

namespace melvane {

inline constexpr unsigned char kOldSeparator = 0xA1;
inline constexpr unsigned char kOldSubSeparator = 0xBF;
inline constexpr std::size_t kOldMinRecordBytes = 16;

// The progress display of a conversion. Headless runs write progress lines to standard error;
// a graphical shell installs a window ("Verarbeitung", a bar from 0 to 100).
class TDbImportProgress {
public:
    virtual ~TDbImportProgress() = default;
    virtual void Show() = 0;
    virtual void SetPosition(int position) = 0;
    virtual void Close() = 0;
};
using TDbImportProgressFactory = std::function<std::unique_ptr<TDbImportProgress>()>;
// Installs the display for later conversions and returns the previous factory; an empty
// factory brings back the progress lines on standard error.
TDbImportProgressFactory SetDbImportProgressFactory(TDbImportProgressFactory factory);

class TDBdyngridimport {
public:
    // Runs the conversion of `datei`; a failure is reported with a message.
    explicit TDBdyngridimport(const std::string& datei);

    // Checks the first 16 bytes; `istkonvertierbaredatei` is true for revisions "A" and "B".
    static bool checkheaderrevision(const std::string& datei, bool& istkonvertierbaredatei);

    // The backup name of the last conversion ("" when none was made).
    const std::string& backupname() const { return fbackup; }

private:
    bool DoConvert(const std::string& datei);

    std::string fbackup;
};

}  // namespace melvane
