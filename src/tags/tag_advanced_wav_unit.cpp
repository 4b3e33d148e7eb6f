/*
 * Reads the INFO list of a RIFF/WAVE file into the field record of the shared data handler. The
 * handler is reset for the new load first; then the search walks the open file through a callback,
 * and the body of the list found is copied into the handler's bufRW. ReadInfoList splits those
 * bytes into values, and FieldOf picks the member that each value fills. Every std::exception on
 * this path ends as a plain false.
 */
#include "tags/tag_advanced_wav_unit.h"

#include <algorithm>
#include <array>

#include "platform/exception.h"
#include "tags/bufhelper_unit.h"
#include "tags/riff_info_format.h"
#include "tags/textenc_unit.h"

namespace melvane {
namespace {

// INFO sub-chunk IDs (compared exactly) and the fields they fill.
struct InfoField {
    std::string_view id;
    std::string RAdvancedTags::*field;
};
constexpr std::array<InfoField, 12> kInfoFields = {{
    {"ITRK", &RAdvancedTags::Track},
    {"INAM", &RAdvancedTags::Title},
    {"IART", &RAdvancedTags::Artist},
    {"IALB", &RAdvancedTags::Album},
    {"IYER", &RAdvancedTags::Year},
    {"IGNR", &RAdvancedTags::genre},
    {"ICMT", &RAdvancedTags::comment},
    {"ICOM", &RAdvancedTags::composer},
    {"IURL", &RAdvancedTags::url},
    {"BCPR", &RAdvancedTags::copyright},
    {"ISFT", &RAdvancedTags::encoder},
    {"IPBM", &RAdvancedTags::bpm},
}};

// Returns a pointer to member, so the caller can assign to any field through one expression.
// "IART" gives &RAdvancedTags::Artist; an ID outside the table gives null, and the caller skips
// that value.
std::string RAdvancedTags::*FieldOf(const std::string& id) {
    for (const InfoField& f : kInfoFields)
        if (id == f.id) return f.field;
    return nullptr;
}

}  // namespace

bool TAdvancedWav::loadfromfile_wav(const std::string& filename, RTagtyp tagtyp_) {
    TAdvancedDatahandler& handler = *fDataHandler;
    handler.BeginLoad(tagtyp_);
    try {
        TTagFileStream file = TTagFileStream::openRead(filename);
        const int64_t fileSize = file.size();
        if (fileSize < kMinFileSize) throw Exception("filesizeerror");
        riff::ListSearch search =
            riff::FindFirstList(uint64_t(fileSize), [&file](uint64_t offset, uint8_t* out, size_t n) {
                file.seek(int64_t(offset));
                return file.read(out, n);
            });
        if (search.result == riff::ListSearchResult::BadLength)
            throw Exception(riff::BadLengthText(search.chunk));
        if (search.result != riff::ListSearchResult::ListFound) return true;
        const riff::Chunk& list = search.chunk;
        // A body no longer than its list type holds no values.
        if (list.offset == 0 || list.length <= riff::kListTypeSize) return true;

        // A list larger than bufRW is cut to the buffer. The count then shrinks to the bytes
        // really read, so the span never covers leftovers of an earlier load.
        size_t count = std::min<size_t>(list.length, handler.bufRW.size());
        file.seek(int64_t(list.offset + riff::kChunkHeaderSize));
        count = file.read(handler.bufRW.data(), count);
        std::span<const uint8_t> data(handler.bufRW.data(), count);
        riff::InfoList info = riff::ReadInfoList(data);
        if (!info.isInfo) return true;
        handler.ftagpresent = true;
        // When an ID occurs twice, the later value replaces the earlier one.
        for (const riff::InfoValue& value : info.values)
            if (auto field = FieldOf(value.id))
                handler.fTags.*field =
                    BufToString(data, int64_t(value.offset), int64_t(value.length), CP_UTF8);
        return true;
    } catch (const std::exception&) {
        // The reasons ("filesizeerror", the chunk length text) are not kept in the error text.
        return false;
    }
}

}  // namespace melvane
