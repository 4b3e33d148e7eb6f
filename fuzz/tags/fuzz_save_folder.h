#pragma once
// A folder of its own for fuzz targets that save: a save looks at every name in its folder (for
// temporary files of killed saves), so it must not be a shared one like /tmp.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace melvane::fuzz {

class SaveFolder {
public:
    SaveFolder()
    {
        char pattern[] = "/tmp/melvane-fuzz-save-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            fPath = pattern;
    }
    ~SaveFolder()
    {
        std::error_code ignored;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath, ignored);
    }
    // Writes the input as the file `name` of the folder.
    std::string write(const uint8_t* data, size_t size, const std::string& name) const
    {
        const std::string path = fPath + "/" + name;
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
        return path;
    }

private:
    std::string fPath;
};

}  // namespace melvane::fuzz
