#include "clients/communitytags_apply_unit.h"

#include <exception>
#include <memory>

#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"

namespace melvane::client {

namespace {

using TextGetter = const std::string& (TAdvancedTag::*)() const;
using TextSetter = void (TAdvancedTag::*)(const std::string&);

enum class TValueRule {
    NonEmptyText,    // written when the element's text is not empty
    PositiveNumber,  // written as decimal text when the element's number is greater than 0
};

// The facade fields a reply fills, in the order of the result document. SYNPOS is a number in
// the facade and is handled apart.
struct TTextField {
    const char* element;
    TValueRule rule;
    TextGetter get;
    TextSetter set;
};
constexpr TTextField kTextFields[] = {
    {"TITLE", TValueRule::NonEmptyText, &TAdvancedTag::Title, &TAdvancedTag::setTitle},
    {"ARTIST", TValueRule::NonEmptyText, &TAdvancedTag::Artist, &TAdvancedTag::setArtist},
    {"ALBUM", TValueRule::NonEmptyText, &TAdvancedTag::Album, &TAdvancedTag::setAlbum},
    {"TRACK", TValueRule::PositiveNumber, &TAdvancedTag::Track, &TAdvancedTag::setTrack},
    {"YEAR", TValueRule::PositiveNumber, &TAdvancedTag::Year, &TAdvancedTag::setYear},
    {"GENRE", TValueRule::NonEmptyText, &TAdvancedTag::Genre, &TAdvancedTag::setGenre},
    {"BPM", TValueRule::PositiveNumber, &TAdvancedTag::Bpm, &TAdvancedTag::setBpm},
};
constexpr const char* kSynPosElement = "SYNPOS";

// The value the reply gives for a field, or "" when the field keeps the file's value.
std::string ReplyValue(const TClientApiResponse& reply, const TTextField& field) {
    if (field.rule == TValueRule::NonEmptyText) return reply.Text(field.element);
    const int32_t number = reply.Number(field.element);
    return number > 0 ? std::to_string(number) : std::string();
}

std::string SynPosText(int32_t value) { return value == 0 ? std::string() : std::to_string(value); }

// Sets the reply's values on the loaded facade and lists what differs from the file.
std::vector<TTagChange> SetReplyValues(TAdvancedTag& tags, const TClientApiResponse& reply) {
    std::vector<TTagChange> changes;
    for (const TTextField& field : kTextFields) {
        const std::string value = ReplyValue(reply, field);
        if (value.empty()) continue;
        const std::string old = (tags.*field.get)();
        if (old != value) changes.push_back({field.element, old, value});
        (tags.*field.set)(value);
    }
    const int32_t synPos = reply.Number(kSynPosElement);
    if (synPos > 0) {
        if (tags.v_synchpos() != synPos) {
            changes.push_back({kSynPosElement, SynPosText(tags.v_synchpos()), SynPosText(synPos)});
        }
        tags.setv_synchpos(synPos);
    }
    return changes;
}

bool SimpleTagWritable(const std::string& filename) {
    bool read = false, write = false;
    TSimpleTag::tagsupport(filename, read, write);
    return write;
}

TApplyOutcome Failed(TApplyOutcome outcome, TApplyResult result, const char* text,
                     std::string detail) {
    outcome.result = result;
    outcome.messages.emplace_back(text);
    outcome.detail = std::move(detail);
    return outcome;
}

// Empties the old ID3v1 block after the full tag was saved.
void ClearSimpleTag(const std::string& filename, TApplyOutcome& outcome) {
    if (!SimpleTagWritable(filename)) return;
    TSimpleTag simple;
    if (simple.kill(filename)) {
        outcome.simpleTagCleared = true;
    } else {
        outcome.messages.emplace_back(kSimpleTagNotRemovedText);
        if (outcome.detail.empty()) outcome.detail = simple.error();
    }
}

}  // namespace

TApplyOutcome ApplyCommunityTags(const std::string& filename, const TClientApiResponse& reply,
                                 bool dryRun) {
    TApplyOutcome outcome;
    bool read = false, write = false, cover = false, rating = false;
    TAdvancedTag::tagsupport(filename, read, write, cover, rating);
    if (!write) return outcome;

    std::unique_ptr<TAdvancedTag> tags;
    try {
        tags = std::make_unique<TAdvancedTag>();
    } catch (const std::exception& error) {
        return Failed(std::move(outcome), TApplyResult::LoadFailed, kLoadMetadataFailedText,
                      error.what());
    }
    if (!tags->loadfromfile(filename, /*readbinaryobjects=*/true)) {
        return Failed(std::move(outcome), TApplyResult::LoadFailed, kLoadMetadataFailedText,
                      tags->Error());
    }
    outcome.changes = SetReplyValues(*tags, reply);
    if (dryRun) {
        outcome.result = TApplyResult::DryRun;
        outcome.simpleTagCleared = SimpleTagWritable(filename) && TSimpleTag::taginfile(filename);
        return outcome;
    }
    if (!tags->savetofile(filename, PcbTagUserProcess(), /*writeunicode=*/true)) {
        return Failed(std::move(outcome), TApplyResult::SaveFailed, kSaveMetadataFailedText,
                      tags->Error());
    }
    outcome.result = TApplyResult::Written;
    ClearSimpleTag(filename, outcome);
    return outcome;
}

}  // namespace melvane::client
