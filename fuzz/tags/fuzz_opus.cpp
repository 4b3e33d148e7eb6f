// Ogg Opus comments through the facade on arbitrary files: load, and where that succeeds, save
// changed fields (the comment then takes a different number of pages) and load again. A saved
// file must load and show what was saved, with the audio packets unchanged.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_save_folder.h"
#include "tags/ogg_page_format.h"
#include "tags/tag_advanced_unit.h"

namespace {

std::vector<melvane::ogg::Bytes> AudioPackets(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<melvane::ogg::Bytes> audio;
    for (auto& packet : melvane::ogg::AssemblePackets(bytes, 64))
        if (packet.complete) audio.push_back(std::move(packet.data));
    if (audio.size() >= 2) audio.erase(audio.begin(), audio.begin() + 2);
    return audio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const melvane::fuzz::SaveFolder folder;
    static melvane::TAdvancedTag tag;
    const std::string file = folder.write(data, size, "input.opus");
    if (!tag.loadfromfile(file, true) || !tag.TagPresent()) return 0;
    const auto audioBefore = AudioPackets(file);
    tag.setTitle(std::string(size % 3000, 't'));
    tag.setArtist("Fuzz \xC3\xA4");
    if (!tag.savetofile(file, nullptr, true)) return 0;
    if (!tag.loadfromfile(file, true) || tag.Artist() != "Fuzz \xC3\xA4" ||
        tag.Title() != std::string(size % 3000, 't') || AudioPackets(file) != audioBefore)
        std::abort();
    return 0;
}
