#pragma once
// INI files with the behaviour of the Windows profile functions: section and key names are
// compared without regard to case, each write goes to the file at once, and whatever the
// program does not touch (other sections, keys, comments, blank lines) stays as it was.
//
// File layout, UTF-8 (an initial byte-order mark is kept), LF or CR LF line ends (kept; new
// files get LF):
//   [Section]          the name is the text between "[" and "]", trimmed
//   key = value        key: text before the first "=", value: text after it, both trimmed;
//                      a value enclosed in matching ' or " quotes loses them when read
//   ; comment          lines starting with ";" or "#" and lines without "=" are no keys
// The first section of a name and its first key of a name count.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace melvane {

class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }

    // A missing file or key gives the default; a key with an empty value gives "".
    std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // Decimal, or hexadecimal with "$" or "0x"; anything else, or a number outside 32 bits,
    // gives the default.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const;
    // Read as an integer: any value other than 0 is true.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

    // Writes replace the file as a whole (new file, then rename), so it is never left half
    // written. They return false when the file could not be written, or when a name or value
    // would break the layout (a line break anywhere, "=" in a key, "]" in a section name).
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, int32_t value);
    // Written as "1" or "0".
    bool WriteBool(const std::string& section, const std::string& key, bool value);

    // Removes every section of that name with all its lines.
    bool EraseSection(const std::string& section);
    bool DeleteKey(const std::string& section, const std::string& key);

    // True when the section holds at least one key.
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    // Key names of the section in file order (first spelling of each name).
    std::vector<std::string> ReadSection(const std::string& section) const;
    // Section names in file order.
    std::vector<std::string> ReadSections() const;
    // Keys with their values, in file order.
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section) const;

    // Nothing is buffered: every write has reached the file already.
    void UpdateFile() {}

private:
    std::string fileName_;
};

}  // namespace melvane
