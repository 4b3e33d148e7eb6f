#pragma once
// Helpers of the store tests: a temporary folder, file bytes, hand-built records, and a
// message recorder standing in for the message boxes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/msgbox.h"

namespace melvane::storetest {

struct TempDir {
    std::string path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/storetest.XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A record as the store writes it: number, TAB, flag, 0x05, then BOM + value + 0x05 each.
inline std::string Record(const std::string& number, const std::string& flag, const std::vector<std::string>& values) {
    std::string r = number + "\t" + flag + "\x05";
    for (const auto& v : values) r += "\xEF\xBB\xBF" + v + "\x05";
    return r;
}

// A header of the current revision.
inline std::string Header(const std::string& count, const std::string& cols, const std::string& index,
                          const std::string& type = "", const std::string& params = "") {
    std::string h(1024, '\0');
    h.replace(0, 3, "#DB");
    h[15] = 'C';
    h.replace(17, count.size(), count);
    h.replace(28, cols.size(), cols);
    h.replace(39, index.size(), index);
    h.replace(100, type.size(), type);
    h.replace(161, params.size(), params);
    return h;
}

struct Message {
    MessageKind kind;
    std::string text;
};

// Records every message; confirmations get `answer`.
struct MessageRecorder {
    std::vector<Message> messages;
    MessageAnswer answer = MessageAnswer::No;
    ScopedMessageBoxHandler scope{[this](MessageKind kind, const std::string& text, MessageButtons buttons) {
        messages.push_back({kind, text});
        if (kind == MessageKind::Confirmation) return answer;
        return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
    }};
    bool Contains(const std::string& part) const {
        for (const auto& m : messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::string out;
        for (const auto& m : messages) out += m.text + "\n---\n";
        return out;
    }
};

}  // namespace melvane::storetest
