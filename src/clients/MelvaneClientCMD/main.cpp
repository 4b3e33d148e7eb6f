// MelvaneClientCMD <file>: asks the running server for the metadata of one media file and writes
// the server's reply document to standard output, byte for byte. Every outcome is such a
// document: local failures are written as an error document whose text begins with
// "CLIENTERR: ". Exit code 0 when the server's reply was written (also an error reply), 1 for a
// local error.
#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "clients/melvaneclient_share_unit.h"
#include "clients/melvaneclient_unit.h"
#include "platform/exception.h"

namespace {

constexpr int kExitReplyWritten = 0;
constexpr int kExitLocalError = 1;

// Unbuffered, unconverted, no line break added.
void WriteToStdout(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

int WriteLocalError(const std::string& text) {
    WriteToStdout(melvane::client::SaveClientApiDocument(
        *melvane::client::CreateErrorResponse("CLIENTERR: " + text)));
    return kExitLocalError;
}

// A file in the sense of the check: something that exists and is not a folder.
bool FileExists(const std::string& name) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string TypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

int Run(const std::string& fileName) {
    if (fileName.empty()) return WriteLocalError("Dateiparameter fehlt");
    if (!FileExists(fileName)) return WriteLocalError("Datei " + fileName + " existiert nicht");

    std::string reply;
    bool replied = false;
    {
        melvane::TMelvaneClient client;
        client.DoRequest(fileName);
        client.WaitFinishedOrTerminated();
        // A reply that arrived counts even when the server closed the connection right after.
        replied = client.Finished();
        if (replied) reply = client.ReceivedStream();
    }
    if (!replied) return WriteLocalError("Die Verbindung wurde unterbrochen");
    WriteToStdout(reply);
    return kExitReplyWritten;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fileName = argc > 1 ? argv[1] : "";
    try {
        return Run(fileName);
    } catch (const melvane::Exception& error) {
        return WriteLocalError(std::string("Exception ") + error.className() + " " + error.what());
    } catch (const std::exception& error) {
        return WriteLocalError("Exception " + TypeName(error) + " " + error.what());
    } catch (...) {
        return WriteLocalError("Exception Exception ");
    }
}
