/*
 * Keeps a small debug log that holds only the latest actions, and builds the mails that carry it
 * to support. Debug_Init opens the file and resets the shared state; DebugEntry then puts a
 * message into a ring in memory and rewrites the file from its start, and debugdump reads the text
 * back. Debug_Done closes the file and can delete it. ExceptionReport logs the error, asks the
 * user, adds the dump to the report and passes it through SendReport and SendMail to ShellOpen as
 * a mailto address. One mutex guards the log state, another the support address.
 */
#include "server/debug_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/os_api_unit.h"
#include "platform/text_codec.h"

namespace melvane {

namespace {

constexpr const char* kCrLf = "\r\n";
// Message-box line break of the server: line feed, then carriage return.
constexpr int32_t kCounterLimit = 2147483647;
// Size of the single read in debugdump; text beyond it does not appear in a dump.
constexpr std::size_t kDumpReadBytes = 10241;

struct DebugState {
    std::mutex lock;
    // Set by a successful Debug_Init and left set by Debug_Done, so enabled without open means
    // that the log was started but its file is closed.
    bool enabled = false;
    bool open = false;
    int fd = -1;
    std::string folder;
    std::string header;
    int32_t counter = 0;
    // Slot of the newest entry; -1 before the first one, so that adding one leads to slot 0.
    int ringIndex = -1;
    std::string ring[kDebugRingSize];
};

// A local static is built on first use, so logging does not depend on the order in which globals
// are initialised.
DebugState& State() {
    static DebugState state;
    return state;
}

std::mutex& SupportLock() {
    static std::mutex lock;
    return lock;
}
std::string& SupportAddress() {
    static std::string address = "support@melvane.de";
    return address;
}

// Relies on Debug_Init having stored the folder with its trailing slash.
std::string FilePath(const DebugState& s) { return s.folder + kDebugFileName; }

std::string NowText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

void ResetRing(DebugState& s) {
    // A dash marks a slot not used yet; the file lists the slots in full from the first entry on.
    for (auto& slot : s.ring) slot = "-";
}

// Closes the file; the caller holds the lock.
bool CloseLocked(DebugState& s) {
    if (s.open && s.fd >= 0) {
        if (::close(s.fd) != 0) {
            // The descriptor is given up even though close failed: Linux releases the number
            // anyway, and a second close could hit a file opened since.
            s.fd = -1;
            s.open = false;
            ShowMessageBox(MessageKind::Warning, std::string("Debug_Done Fehler!") + "\r" + std::strerror(errno));
            return false;
        }
    }
    s.fd = -1;
    s.open = false;
    return true;
}

}  // namespace

// The slots appear in array order, not by age; the counter in each entry shows the sequence. The
// two zero bytes end the text for debugdump, because the file is overwritten but not shortened. If
// 450 bytes follow 500, offsets 450 to 499 keep old text, but the zeros at 448 and 449 stop the
// reader before it.
std::string BuildDebugContent(const std::string& header, const std::string& latest,
                              const std::string (&ring)[kDebugRingSize]) {
    std::string content = header + kCrLf + "letzte aktion: " + latest + kCrLf + "->letzte Aktionen" + kCrLf;
    for (const auto& slot : ring) content += slot + kCrLf;
    content += std::string("<-letzte Aktionen") + kCrLf + "(EOF)";
    content.append(2, '\0');
    return content;
}

bool Debug_Init(const std::string& header, const std::string& folder) {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Closing a previous run first; its failure means the log cannot restart cleanly.
    if (!CloseLocked(s)) {
        ShowMessageBox(MessageKind::Warning, "Debug_Init konnte nicht gestartet werden!");
        return false;
    }
    // The previous log is closed by now, but its folder, header and ring are still untouched.
    if (folder.empty()) return false;
    s.enabled = false;
    s.folder.clear();
    s.header.clear();
    s.counter = 0;
    s.ringIndex = -1;
    ResetRing(s);
    s.header = header;
    s.folder = WithTrailingSlash(folder);
    // Without O_TRUNC an existing file keeps its text until the first entry overwrites it.
    // O_CLOEXEC keeps the descriptor out of programs started from here.
    int fd = ::open(FilePath(s).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ShowMessageBox(MessageKind::Warning, std::string("Debug_Init Fehler!") + "\r" + std::strerror(errno));
        return false;
    }
    s.fd = fd;
    s.open = true;
    s.enabled = true;
    return true;
}

bool Debug_Done(int deleteFile) {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!CloseLocked(s)) return false;
    // Only the value 1 deletes the file. The folder stays stored after closing, so a later call
    // can still delete it.
    if (deleteFile == 1 && !s.folder.empty()) {
        if (PathExists(FilePath(s)) && ::unlink(FilePath(s).c_str()) != 0) {
            ShowMessageBox(MessageKind::Warning, "Debug_Done Fehler beim Löschen der Debugdatei!");
            return false;
        }
    }
    return true;
}

void DebugEntry(const std::string& message) {
    DebugState& s = State();
    if (!s.enabled || !s.open) return;
    try {
        std::lock_guard<std::mutex> guard(s.lock);
        // Asked again under the lock, since the log may have been closed while this thread waited
        // for it.
        if (!s.open) return;
        ++s.counter;
        // Keeps the counter from overflowing: after 2147483646 the increment reaches the limit and
        // the entry is numbered 0.
        if (s.counter >= kCounterLimit || s.counter < 0) s.counter = 0;
        // Wraps to slot 0 after the last slot, so the oldest entry is the one overwritten.
        s.ringIndex = (s.ringIndex + 1) % kDebugRingSize;
        s.ring[s.ringIndex] = NowText() + " (" + std::to_string(s.counter) + ")> " + message;
        // One byte per character: the low eight bits of each UTF-16 code unit.
        const std::string bytes =
            Utf16LowBytes(BuildDebugContent(s.header, message, s.ring), Utf8Errors::kReplaceSequence);
        std::size_t count = std::min(bytes.size(), kDebugFileMaxBytes);
        std::size_t written = 0;
        // pwrite may accept fewer bytes than asked, so the loop goes on behind what was written.
        // An error ends it without a message.
        while (written < count) {
            ssize_t n = ::pwrite(s.fd, bytes.data() + written, count - written, static_cast<off_t>(written));
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // A diagnostic write must never disturb the program.
    }
}

std::string debugdump() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Failures come back as text, not as exceptions, so ExceptionReport can insert the result into
    // its report unchecked.
    if (!s.enabled) return "debugdump fehler: debug nicht aktiv!";
    if (!s.open) return "debugdump fehler: debugdatei nicht offen!";
    char buffer[kDumpReadBytes];
    ssize_t n = ::pread(s.fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::string("debug_dump exception: ") + std::strerror(errno);
    if (n == 0) return "";
    // Up to the first zero byte after the first byte.
    std::size_t end = 1;
    while (end < static_cast<std::size_t>(n) && buffer[end] != '\0') ++end;
    // Reverses the one-byte form of DebugEntry for characters up to U+00FF. Others come back
    // changed: the euro sign U+20AC is stored as AC and read as U+00AC.
    return Latin1ToUtf8(std::string_view(buffer, end));
}

std::string PercentEncodeMailText(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        // With a signed char, UTF-8 bytes from 0x80 up would be negative and pass the test for 32
        // and below. As unsigned values they are copied unchanged. "50 %" becomes "50%20%25".
        auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c == '%') {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        } else {
            encoded += ch;
        }
    }
    return encoded;
}

std::string BuildMailtoAddress(const std::string& recipient, const std::string& subject,
                               const std::string& body) {
    return "mailto:" + recipient + "?subject=" + PercentEncodeMailText(subject) +
           "&body=" + PercentEncodeMailText(body);
}

// True means that ShellOpen threw nothing, not that a mail was sent.
bool SendMail(const std::string& recipient, const std::string& subject, const std::string& body) {
    constexpr int kShowNormal = 1;
    try {
        DebugEntry("E-Mail versenden");
        ShellOpen("Open", BuildMailtoAddress(recipient, subject, body), "", "", kShowNormal);
        return true;
    } catch (const std::exception& error) {
        ShowMessageBox(MessageKind::Warning, error.what());
        return false;
    }
}

std::string BuildReportBody(const ReportIdentity& who, const std::string& reportText) {
    int32_t major = 0;
    int32_t minor = 0;
    std::string osText;
    // A failed query puts a note in place of the system name, and the report is still built.
    if (!GetOSVersion(major, minor, osText)) osText = "GetOSVersion() failed";
    std::string body = std::string("<Ihre Nachricht>") + kCrLf + kCrLf + std::string(42, '-') + kCrLf +
                       "Betriebssystem: " + osText + kCrLf + "Programmversion: " + who.programName + " " +
                       who.versionText + kCrLf + "User: " + who.userId + "_U" +
                       std::to_string(who.startCounter) + "_D" + std::to_string(who.daysSinceInstallation) +
                       kCrLf;
    // A report of blanks only is left out together with its heading. In the part above, user id
    // "abc" with 12 starts and 30 days gives "User: abc_U12_D30".
    std::string trimmed = Trim(reportText);
    if (!trimmed.empty()) body += std::string(kCrLf) + "Report:" + kCrLf + trimmed;
    return body;
}

bool SendReport(const ReportIdentity& who, const std::string& subject, const std::string& reportText) {
    return SendMail(SupportMailAddress(), subject, BuildReportBody(who, reportText));
}

void ExceptionReport(const std::string& errorMessage, const ReportIdentity& who,
                     const ReportWindows& windows) {
    // Logged before the dump is taken, so with an open log the report shows this exception as the
    // latest action.
    DebugEntry("Exception Report: " + errorMessage);
    const std::string question = std::string("Es ist folgendes Problem aufgetreten:") + kMessageLineBreak + errorMessage +
                                 kMessageLineBreak + kMessageLineBreak + kMessageLineBreak +
                                 "Wollen Sie das Problem zur allgemeinen Programmverbesserung an die Entwicklung schicken?";
    // The answer is kept until after the next box, because the advice about newer versions is
    // shown whether or not the user agrees to send.
    MessageAnswer answer = ShowMessageBox(MessageKind::Warning, question, MessageButtons::YesNo);
    ShowMessageBox(MessageKind::Information,
                   "Bitte überprüfen Sie bei Problemen immer ob eine neuere Programmversion vorliegt.");
    if (answer != MessageAnswer::Yes) return;
    try {
        std::string report = "Exception: " + errorMessage + kMessageLineBreak + kMessageLineBreak + debugdump() + kMessageLineBreak + kMessageLineBreak;
        for (const auto& name : windows.visibleWindowNames) report += name + " / ";
        report += kMessageLineBreak;
        // Without an active control, as in the headless server, this part is dropped while the
        // line breaks around it stay.
        if (!windows.activeControlName.empty()) {
            report += "Aktive Control: " + windows.activeControlName + " [" + windows.activeControlClass + "]";
        }
        report += kMessageLineBreak;
        SendReport(who, "ExceptionReport", report);
    } catch (...) {
        // The report is a courtesy; failing to send it changes nothing.
    }
}

void SetSupportMailAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(SupportLock());
    SupportAddress() = address;
}

std::string SupportMailAddress() {
    // The returned string is copied while the lock is held, so a concurrent SetSupportMailAddress
    // cannot change it halfway.
    std::lock_guard<std::mutex> guard(SupportLock());
    return SupportAddress();
}

}  // namespace melvane
