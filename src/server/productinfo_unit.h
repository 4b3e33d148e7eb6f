#pragma once
// What the information window "Produktinformationen" shows and opens, without the window: its
// version and date lines, the build date of the executable, and the addresses behind its links
// and buttons. The maker's identity (name, web address, donation page) is ours and fixed here;
// the support mail address lives with the mail composer (debug_unit.h).
#include <cstdint>
#include <string>

namespace melvane {

inline constexpr const char* kMakerName = "Das Melvane-Projekt";
// Maker's web address: the first part of the referer the web service sees, and the base of the
// window's addresses.
inline constexpr const char* kMakerWebAddress = "https://www.melvane.de";
inline constexpr const char* kDonationAddress = "https://www.melvane.de/spenden/";
inline constexpr const char* kBuildDateUnknown = "00.00.0000";

// "Melvane Version " and the version text.
std::string InfoVersionLine(const std::string& versionText);
// "(", the build date text, ")".
std::string InfoDateLine(const std::string& buildDate);
// Modification date of the file as "dd.mm.yyyy" (local time), "00.00.0000" when it cannot be read.
std::string FileDateText(const std::string& path);
// The running executable's build date text.
std::string BuildDateText();

// "Datenschutzerklärung": the web address followed by "/legal_de/".
std::string PrivacyStatementAddress(const std::string& webAddress);
// "auf Update prüfen": the web address, "/Melvane/version.html?" and the version text up to
// (not including) its first blank.
std::string UpdateCheckAddress(const std::string& webAddress, const std::string& versionText);

}  // namespace melvane
