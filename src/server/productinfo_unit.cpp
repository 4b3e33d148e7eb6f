/*
 * Turns version, date and web address strings into the texts and links of the product window; the
 * one value read from the system is a file's modification time, used as the build date.
 */
#include "server/productinfo_unit.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "server/melvane_glob_unit.h"

namespace melvane {

std::string InfoVersionLine(const std::string& versionText) {
    return std::string(kProgramName) + " Version " + versionText;
}

std::string InfoDateLine(const std::string& buildDate) { return "(" + buildDate + ")"; }

std::string FileDateText(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return kBuildDateUnknown;
    std::tm local{};
    if (localtime_r(&info.st_mtime, &local) == nullptr) return kBuildDateUnknown;
    char text[32];
    // tm_mon counts from 0 and tm_year from 1900, so 2, 124 prints as 03.2024.
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return text;
}

std::string BuildDateText() { return FileDateText("/proc/self/exe"); }

std::string PrivacyStatementAddress(const std::string& webAddress) { return webAddress + "/legal_de/"; }

std::string UpdateCheckAddress(const std::string& webAddress, const std::string& versionText) {
    // "1.2 beta" sends "1.2"; without a blank, find gives npos and substr keeps everything.
    return webAddress + "/Melvane/version.html?" + versionText.substr(0, versionText.find(' '));
}

}  // namespace melvane
