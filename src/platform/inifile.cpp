/*
 * Reads and edits INI files as lists of raw lines that are parsed only when asked about. Reads and
 * edits load the file anew, so an object keeps nothing but the file name and sees what other
 * programs wrote. FindSection and FindKey turn names into line indices; reads take the value from
 * there, edits change, insert or erase lines, and Serialise and SaveAtomically write the document
 * back. Edits hold WriteLock from loading to saving, while reads take no lock, as the rename shows
 * them one whole file.
 */
#include "platform/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/file_helpers.h"

namespace melvane {

namespace {

constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// One line of the file with its own line end ("\n", "\r\n" or none for a last line).
struct IniLine {
    std::string text;
    std::string end;
};

// Load splits a file into this and Serialise joins it again byte for byte, so lines that an edit
// leaves alone come back unchanged, comments and odd spacing included.
struct IniDocument {
    bool bom = false;
    std::vector<IniLine> lines;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Profile names and values lose blanks and tabs at both ends; other control characters stay.
std::string TrimBlanks(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Only the leading "[" makes a header. "[Net] x" has its "]" at index 4, so three characters from
// index 1 give "Net"; "[Net" takes the rest of the line. "[]" gives an empty name rather than
// nullopt, so it still ends the section above it.
std::optional<std::string> SectionNameOf(const IniLine& line) {
    const std::string trimmed = TrimBlanks(line.text);
    if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
    const std::size_t close = trimmed.find(']');
    return TrimBlanks(
        trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

struct KeyValue {
    std::string key;
    std::string value;
};

// The first "=" splits the line: "a = b = c" gives key "a" and value "b = c", "a=" gives an empty
// value, and "=x" is no key. The value still has its quotes, which the readers drop through
// Unquoted.
std::optional<KeyValue> KeyValueOf(const IniLine& line) {
    const std::string trimmed = TrimBlanks(line.text);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#' || trimmed.front() == '[') {
        return std::nullopt;
    }
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos) return std::nullopt;
    KeyValue pair{TrimBlanks(trimmed.substr(0, equals)), TrimBlanks(trimmed.substr(equals + 1))};
    if (pair.key.empty()) return std::nullopt;
    return pair;
}

// Takes off one pair of equal quotes. The length test keeps a lone quote, which is both first and
// last character, from counting as a pair. Blanks inside the quotes survive, since trimming has
// happened before.
std::string Unquoted(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// A missing file gives an empty document: reads then find nothing and return their defaults, and a
// first write starts from no lines and creates the file.
IniDocument Load(const std::string& fileName) {
    IniDocument document;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return document;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    // The mark is cut off because it would stand before the "[" of a header in the first line and
    // hide it. Content shorter than three bytes simply compares unequal.
    if (content.compare(0, 3, kUtf8Bom) == 0) {
        document.bom = true;
        content.erase(0, 3);
    }
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t newline = content.find('\n', start);
        IniLine line;
        if (newline == std::string::npos) {
            line.text = content.substr(start);
            start = content.size();
        } else {
            line.text = content.substr(start, newline - start);
            line.end = "\n";
            start = newline + 1;
        }
        // A "\r" at the end belongs to the line end: "a=1\r\n" becomes text "a=1" and end "\r\n".
        // Left in the text it would become part of the value, as TrimBlanks removes only blanks
        // and tabs.
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.end = "\r" + line.end;
        }
        document.lines.push_back(std::move(line));
    }
    return document;
}

// Line end for new lines: the file's own style, LF for a new file.
std::string LineEndOf(const IniDocument& document) {
    // Where a file mixes line ends, the first one found decides for new lines; existing lines keep
    // their own.
    for (const IniLine& line : document.lines) {
        if (!line.end.empty()) return line.end;
    }
    return "\n";
}

// Index range [begin, end) of the lines below the first header of the section.
struct SectionRange {
    std::size_t header;
    std::size_t begin;
    std::size_t end;
};

std::optional<SectionRange> FindSection(const IniDocument& document, const std::string& section,
                                        std::size_t from = 0) {
    for (std::size_t i = from; i < document.lines.size(); ++i) {
        const auto name = SectionNameOf(document.lines[i]);
        if (!name || !SameTextNoCase(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < document.lines.size() && !SectionNameOf(document.lines[end])) ++end;
        return SectionRange{i, i + 1, end};
    }
    return std::nullopt;
}

// Gives the first match, and only a line that KeyValueOf accepts, which is why callers dereference
// the KeyValueOf result for that line without a test.
std::optional<std::size_t> FindKey(const IniDocument& document, const SectionRange& range, const std::string& key) {
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const auto pair = KeyValueOf(document.lines[i]);
        if (pair && SameTextNoCase(pair->key, key)) return i;
    }
    return std::nullopt;
}

std::optional<std::string> FindValue(const IniDocument& document, const std::string& section, const std::string& key) {
    const auto range = FindSection(document, section);
    if (!range) return std::nullopt;
    const auto index = FindKey(document, *range, key);
    if (!index) return std::nullopt;
    return Unquoted(KeyValueOf(document.lines[*index])->value);
}

std::string Serialise(const IniDocument& document) {
    std::string content = document.bom ? kUtf8Bom : "";
    for (const IniLine& line : document.lines) content += line.text + line.end;
    return content;
}

// A link to the file is followed, so the link stays and its target gets the new content.
std::string ResolvedTarget(const std::string& fileName) {
    char resolved[PATH_MAX];
    struct stat info {};
    // A rename onto the link's own name would replace the link, so the real path is needed. lstat
    // looks at the link itself, where stat would look through it.
    if (::lstat(fileName.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::realpath(fileName.c_str(), resolved)) {
        return resolved;
    }
    return fileName;
}

// New content goes to a file beside the target first and replaces it by rename, so a crash
// leaves either the old or the new file, never a mix.
bool SaveAtomically(const std::string& fileName, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    const std::string target = ResolvedTarget(fileName);
    // The process id and the counter keep the names of simultaneous saves apart, between processes
    // and within one, and O_EXCL makes the open fail rather than take over an existing file. The
    // name lies in the target's folder because rename works only within one file system.
    const std::string temp = target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat existing {};
    bool ok = true;
    // An existing target passes its permission bits on; otherwise the rename would replace them
    // with those from creation, 0666 less the umask. fchmod is not subject to the umask.
    if (::stat(target.c_str(), &existing) == 0) ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    // Each step runs only if the ones before it worked, so incomplete content is never renamed
    // into place. fsync comes before the rename so that the name does not move to content still
    // missing on disk. The close runs in either case, and its failure counts too.
    ok = ok && WriteAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool ValidNames(const std::string& section, const std::string& key) {
    const std::string trimmedSection = TrimBlanks(section);
    const std::string trimmedKey = TrimBlanks(key);
    // Refuses names that would not read back as written: key "a=b" would return as "a", ";a" as a
    // comment, section "x]y" as "x". The first character is tested after trimming, since the
    // trimmed key is what gets written.
    return !HasLineBreak(section) && !HasLineBreak(key) && section.find(']') == std::string::npos &&
           key.find('=') == std::string::npos && !trimmedKey.empty() && trimmedKey.front() != ';' &&
           trimmedKey.front() != '#' && trimmedKey.front() != '[' && !trimmedSection.empty();
}

// Writes to one file are read-modify-write; within the process they must not interleave.
std::mutex& WriteLock() {
    // One lock serves all files and objects, because two TIniFile objects may name the same file.
    static std::mutex lock;
    return lock;
}

// Where a new key of the section goes: after its last non-blank line.
std::size_t InsertPosition(const IniDocument& document, const SectionRange& range) {
    // With a header at 0, a key at 1, a blank line at 2 and the next header at 3, the range is 1
    // to 3 and the result 2, so the blank line still separates the sections. A section with
    // nothing but blank lines gives begin, right below its header.
    std::size_t position = range.end;
    while (position > range.begin && TrimBlanks(document.lines[position - 1].text).empty())
        --position;
    return position;
}

// Without this, a line appended after an unended "a=1" would run into it and give "a=1b=2".
void EnsureLastLineEnded(IniDocument& document, const std::string& lineEnd) {
    if (!document.lines.empty() && document.lines.back().end.empty()) document.lines.back().end = lineEnd;
}

std::optional<int64_t> ParseInteger(const std::string& text) {
    const auto parsed = ParseIntegerText(text);
    if (!parsed) return std::nullopt;
    if (parsed->hexadecimal) {
        // Hexadecimal spells the 32 bits: $FFFFFFFF is -1.
        const auto bits = static_cast<int32_t>(parsed->magnitude);
        return parsed->negative ? -int64_t{bits} : int64_t{bits};
    }
    // The magnitude may reach 0xFFFFFFFF, so the sign is applied in 64 bits before the range test:
    // -2147483648 passes, 2147483648 does not.
    const int64_t value =
        parsed->negative ? -int64_t{parsed->magnitude} : int64_t{parsed->magnitude};
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return value;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

// The names are trimmed as the stored ones are, so " Net " finds "[Net]".
std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    const auto value = FindValue(Load(fileName_), TrimBlanks(section), TrimBlanks(key));
    return value ? *value : defaultValue;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const {
    const auto value = FindValue(Load(fileName_), TrimBlanks(section), TrimBlanks(key));
    if (!value) return defaultValue;
    const auto number = ParseInteger(*value);
    return number ? int32_t(*number) : defaultValue;
}

// Text such as "true" is no integer and therefore gives the default.
bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

// A missing section is appended with its key, a known key has its line rewritten, and a new key is
// inserted into its section. The value is stored as passed; trimming and unquoting happen on
// reading. Names are checked first, so a refused call leaves the file untouched.
bool TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    if (!ValidNames(section, key) || HasLineBreak(value)) return false;
    const std::string sectionName = TrimBlanks(section);
    const std::string keyName = TrimBlanks(key);
    std::lock_guard<std::mutex> guard(WriteLock());
    IniDocument document = Load(fileName_);
    const std::string lineEnd = LineEndOf(document);
    const auto range = FindSection(document, sectionName);
    if (!range) {
        EnsureLastLineEnded(document, lineEnd);
        // A blank line sets the new section apart, unless the file is empty or already ends with
        // one.
        if (!document.lines.empty() && !TrimBlanks(document.lines.back().text).empty()) {
            document.lines.push_back({"", lineEnd});
        }
        document.lines.push_back({"[" + sectionName + "]", lineEnd});
        document.lines.push_back({keyName + "=" + value, lineEnd});
    } else if (const auto index = FindKey(document, *range, keyName)) {
        // The stored spelling of the key stays.
        document.lines[*index].text = KeyValueOf(document.lines[*index])->key + "=" + value;
    } else {
        const std::size_t position = InsertPosition(document, *range);
        // Only the last line of a file can lack its line end, so an insertion further up needs no
        // such step.
        if (position == document.lines.size()) EnsureLastLineEnded(document, lineEnd);
        document.lines.insert(document.lines.begin() + std::ptrdiff_t(position), {keyName + "=" + value, lineEnd});
    }
    return SaveAtomically(fileName_, Serialise(document));
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::EraseSection(const std::string& section) {
    const std::string sectionName = TrimBlanks(section);
    std::lock_guard<std::mutex> guard(WriteLock());
    IniDocument document = Load(fileName_);
    bool changed = false;
    // FindSection gives only the first match, so the search starts over after each erase. Each
    // round removes at least the header, so the loop ends. Without a match the file is not written
    // and the result is true.
    while (const auto range = FindSection(document, sectionName)) {
        document.lines.erase(document.lines.begin() + std::ptrdiff_t(range->header),
                             document.lines.begin() + std::ptrdiff_t(range->end));
        changed = true;
    }
    return !changed || SaveAtomically(fileName_, Serialise(document));
}

// A section or key that is not there counts as success, and the file is then not rewritten.
bool TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> guard(WriteLock());
    IniDocument document = Load(fileName_);
    const auto range = FindSection(document, TrimBlanks(section));
    if (!range) return true;
    const auto index = FindKey(document, *range, TrimBlanks(key));
    if (!index) return true;
    document.lines.erase(document.lines.begin() + std::ptrdiff_t(*index));
    return SaveAtomically(fileName_, Serialise(document));
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : ReadSectionValues(section)) keys.push_back(key);
    return keys;
}

// Later duplicates are skipped without regard to case, so the list agrees with ReadString: "A=1"
// followed by "a=2" gives only A with 1.
std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> values;
    const IniDocument document = Load(fileName_);
    const auto range = FindSection(document, TrimBlanks(section));
    if (!range) return values;
    for (std::size_t i = range->begin; i < range->end; ++i) {
        const auto pair = KeyValueOf(document.lines[i]);
        if (!pair) continue;
        bool seen = false;
        for (const auto& known : values) seen = seen || SameTextNoCase(known.first, pair->key);
        if (!seen) values.emplace_back(pair->key, Unquoted(pair->value));
    }
    return values;
}

// A header is enough to be listed here, even for a section without keys, for which SectionExists
// is false.
std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> sections;
    const IniDocument document = Load(fileName_);
    for (const IniLine& line : document.lines) {
        const auto name = SectionNameOf(line);
        if (!name) continue;
        bool seen = false;
        for (const auto& known : sections) seen = seen || SameTextNoCase(known, *name);
        if (!seen) sections.push_back(*name);
    }
    return sections;
}

bool TIniFile::SectionExists(const std::string& section) const { return !ReadSection(section).empty(); }

// Looks for the key's line and not at its value, so "a=" exists.
bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    const IniDocument document = Load(fileName_);
    const auto range = FindSection(document, TrimBlanks(section));
    return range && FindKey(document, *range, TrimBlanks(key)).has_value();
}

}  // namespace melvane
