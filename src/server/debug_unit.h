#pragma once
// The diagnostic file "debug.tmp": not a growing log but a fixed layout rewritten from offset 0
// by every entry, holding a header, the latest action and the last five actions. Plus the mail
// composer that sends exception reports and feedback through the desktop's mail program.
//
// File content after an entry (CR LF = carriage return, line feed):
//   header CR LF
//   "letzte aktion: " message CR LF
//   "->letzte Aktionen" CR LF
//   slot 0 .. slot 4, each CR LF       (slot order, not time order)
//   "<-letzte Aktionen" CR LF
//   "(EOF)" 00 00
// One byte per UTF-16 code unit (its low eight bits), at most the first 10240 bytes, written from
// offset 0 without truncating, so a longer earlier content may show behind the end marker.
#include <cstdint>
#include <string>
#include <vector>

namespace melvane {

constexpr const char* kDebugFileName = "debug.tmp";
constexpr std::size_t kDebugFileMaxBytes = 10240;
constexpr int kDebugRingSize = 5;

bool Debug_Init(const std::string& header, const std::string& folder);
// deleteFile 1 also removes the file.
bool Debug_Done(int deleteFile);
// Adds an entry; does nothing unless the log runs. Never throws.
void DebugEntry(const std::string& message);
// The file's content up to its first zero byte, or the texts of a log that does not run.
std::string debugdump();

// The file content for a header, the latest action and the five ring slots (exposed for tests).
std::string BuildDebugContent(const std::string& header, const std::string& latest,
                              const std::string (&ring)[kDebugRingSize]);

// Mail composer. Every character with a code of 32 or less, and "%", becomes "%" and two
// upper-case hexadecimal digits; everything else stays.
std::string PercentEncodeMailText(const std::string& text);
std::string BuildMailtoAddress(const std::string& recipient, const std::string& subject,
                               const std::string& body);
bool SendMail(const std::string& recipient, const std::string& subject, const std::string& body);

struct ReportIdentity {
    std::string programName;
    std::string versionText;
    std::string userId;
    int32_t startCounter = 0;
    int32_t daysSinceInstallation = 0;
};

std::string BuildReportBody(const ReportIdentity& who, const std::string& reportText);
bool SendReport(const ReportIdentity& who, const std::string& subject, const std::string& reportText);

// What the exception report lists of the user interface (empty in headless runs).
struct ReportWindows {
    std::vector<std::string> visibleWindowNames;
    std::string activeControlName;
    std::string activeControlClass;
};

// The application-wide report of an unhandled error: asks the user, then mails the report.
void ExceptionReport(const std::string& errorMessage, const ReportIdentity& who,
                     const ReportWindows& windows);

// Recipient of reports and feedback.
void SetSupportMailAddress(const std::string& address);
std::string SupportMailAddress();

}  // namespace melvane
