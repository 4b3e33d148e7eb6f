#pragma once
// Small helpers every folder needs: what a path names, its folder, the integers of binary
// formats, and the plain text operations of names and fields. Stateless, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace melvane {

// ---------------------------------------------------------------------------------------------
// Paths (links are followed; an empty path names nothing)

// Something exists under the path: a file, a folder, a device, ...
bool PathExists(const std::string& path);
// Something exists under the path and it is not a folder.
bool FileExists(const std::string& path);
// A regular file exists under the path.
bool RegularFileExists(const std::string& path);
// A folder exists under the path.
bool FolderExists(const std::string& path);

// Writes all bytes to the descriptor, going on after short writes and interruptions; false on
// any other failure (errno tells which).
bool WriteAll(int fd, std::string_view bytes);

// The folder part of a path: "." for a bare name, "/" for a name in the root folder.
std::string FolderOf(const std::string& path);
// The folder with one "/" at its end ("/" for an empty folder).
std::string WithTrailingSlash(const std::string& folder);
// The folder without the "/" at its end; the root folder "/" stays.
std::string WithoutTrailingSlashes(std::string folder);

// ---------------------------------------------------------------------------------------------
// Integers of binary formats; the caller has checked that the bytes are there.

inline std::uint16_t ReadU16LE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32LE(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t ReadU16BE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t ReadU24BE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t ReadU32BE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
// The low 16 bits of the value, least significant byte first.
inline void WriteU16LE(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value & 0xFF);
    p[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Plain text operations on UTF-8 texts

// Removes leading and trailing characters whose code is 32 or less (blanks, control characters,
// zero bytes).
std::string Trim(std::string_view text);
// Change only the letters a to z / A to Z.
inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// a to z become A to Z, ä Ä, ö Ö, ü Ü; every other character stays (ß included).
std::string UpperCaseDE(std::string_view text);
// A message pattern with its first "%s" replaced by `text`, which may be of any length and is
// not read as a pattern itself; a pattern without "%s" comes back as it is.
std::string WithText(std::string_view pattern, std::string_view text);
// An integer as Delphi's StrToInt reads it: an optional sign, then decimal digits or "$" / "0x"
// and hexadecimal digits, nothing else, the digits' value at most 0xFFFFFFFF. Callers map
// sign and value to their range (hexadecimal usually spells the 32 bits: $FFFFFFFF is -1).
struct TIntegerText {
    bool negative = false;
    bool hexadecimal = false;
    std::uint32_t magnitude = 0;
};
std::optional<TIntegerText> ParseIntegerText(std::string_view text);

// Equal / starts with the prefix when the letters a to z and A to Z count as the same.
bool SameTextNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace melvane
