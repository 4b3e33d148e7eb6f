/*
 * Gives store targets a folder to load from: Reset empties it and writes the input there as a
 * single .db file. The first call of Folder also installs the message and progress handlers, so it
 * must come before a store is opened; calling Reset first ensures this.
 */
#pragma once
// Shared set-up of the store fuzz targets: a private folder, silent messages and progress.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/msgbox.h"
#include "store/dbdyngridimport_unit.h"

namespace storefuzz {

struct SilentProgress : melvane::TDbImportProgress {
    void Show() override {}
    void SetPosition(int) override {}
    void Close() override {}
};

inline const std::string& Folder() {
    // The initialiser runs once per process, so later inputs reuse the same folder and handlers.
    static const std::string folder = [] {
        char pattern[] = "/tmp/melvane-fuzz-store-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        melvane::SetMessageBoxHandler([](melvane::MessageKind, const std::string&, melvane::MessageButtons b) {
            return melvane::CautiousAnswer(b);
        });
        melvane::SetDbImportProgressFactory([] { return std::make_unique<SilentProgress>(); });
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

inline void Reset(const std::string& name, const uint8_t* data, size_t size) {
    std::error_code ec;
    // Files left by the previous input, such as backups, would otherwise be counted for this one.
    for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove_all(entry.path(), ec);
    std::ofstream out(Folder() + "/" + name + ".db", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace storefuzz
