/*
 * Fills the facade's fields from ID3v2 frames and builds frame data from those fields, with one
 * table, kFieldFrames, steering both directions. On reading, FieldFrameReading finds the row that
 * lists a frame ID, and that row's apply function puts the frame into the tags or returns false.
 * On saving, FieldFrames hands out the rows in table order, and each build function returns the
 * frame's data, or nothing when the field gives no frame. The functions keep no state of their
 * own.
 */
#include "tags/tag_advanced_id3_fields.h"

#include <algorithm>

#include "tags/tag_advanced_id3_frames.h"
#include "tags/tag_advanced_id3_unit.h"
#include "tags/tag_advanced_id3_v24.h"
#include "tags/textenc_unit.h"

namespace melvane::id3 {

namespace {

using Tags = RAdvancedTags;

bool applyText(const FieldFrame& row, Tags& tags, const FrameRead& frame)
{
    // Replaces whatever the field held, so of two frames that fill the same field the one applied
    // last stays.
    tags.*row.text = frame.text;
    return true;
}

// The year of a 2.4 recording time; the years of 2.3 and 2.2 as they are.
bool applyYear(const FieldFrame& row, Tags& tags, const FrameRead& frame)
{
    tags.*row.text = frame.id == "TDRC" ? YearOfTimestamp(frame.text) : frame.text;
    return true;
}

// encoding byte | text (UTF-16 with its byte-order mark, or the single-byte code page)
TBytes buildText(const FieldFrame& row, const Tags& tags, const TextEncoding& encoding)
{
    const TBytes text = StringToBytes(tags.*row.text, encoding.codePage, true);
    if (text.empty())
        return {};
    return AddByte(encoding.encodingByte, text, 0);
}

// URL frames hold ISO-8859-1 by definition, whatever the other texts use; no encoding byte.
TBytes buildUrl(const FieldFrame& row, const Tags& tags, const TextEncoding&)
{
    return Latin1Bytes(tags.*row.text);
}

// encoding | language (3) | empty description with its terminator | text
TBytes buildComment(const FieldFrame& row, const Tags& tags, const TextEncoding& encoding)
{
    const TBytes comment = StringToBytes(tags.*row.text, encoding.codePage, true);
    if (comment.empty())
        return {};
    TBytes data{encoding.encodingByte};
    // The reader steps over exactly three language bytes, so a code of any other length would
    // shift the description and the text.
    const std::string language = SystemLanguageCode();
    data.insert(data.end(), language.begin(), language.end());
    if (encoding.unicode)
        data.insert(data.end(), {0xFF, 0xFE, 0x00, 0x00});
    else
        data.push_back(0);
    data.insert(data.end(), comment.begin(), comment.end());
    return data;
}

// A rating outside 1 to 5 gives no POPM frame and is no reason by itself to write a private
// record.
bool rated(const Tags& tags) { return tags.v_rating >= 1 && tags.v_rating <= 5; }

bool applyPrivateRecord(const FieldFrame&, Tags& tags, const FrameRead& frame)
{
    const auto record = ParsePrivateRecord(frame.text);
    if (!record)
        return false;
    // Each part is copied only when the record holds it, so a record without groups leaves
    // v_groups as it was.
    if (record->rating)
        tags.v_rating = *record->rating;
    if (record->groups)
        tags.v_groups = *record->groups;
    return true;
}

TBytes buildPrivateRecord(const FieldFrame&, const Tags& tags, const TextEncoding&)
{
    // Groups alone are enough for a record: rating 0 with groups is written with the digit 0.
    if (!rated(tags) && tags.v_groups.empty())
        return {};
    return BuildPrivateRecord(tags.v_rating, tags.v_groups);
}

bool applyPopularimeter(const FieldFrame&, Tags& tags, const FrameRead& frame)
{
    if (frame.raw.size() <= 1)
        return false;
    const auto zero = std::find(frame.raw.begin(), frame.raw.end(), 0);
    // Without a zero after the e-mail, or with nothing behind that zero, the rating becomes 0 and
    // the frame still counts as read.
    const bool hasRating = zero != frame.raw.end() && zero + 1 != frame.raw.end();
    tags.v_rating = hasRating ? RatingFromPopm(*(zero + 1)) : 0;
    return true;
}

// e-mail with its zero | rating byte; no play counter
TBytes buildPopularimeter(const FieldFrame&, const Tags& tags, const TextEncoding&)
{
    if (!rated(tags))
        return {};
    // The array's end includes the literal's closing zero, which serves as the e-mail's
    // terminator.
    TBytes data(std::begin(kPopmEmail), std::end(kPopmEmail));
    data.push_back(PopmFromRating(tags.v_rating));
    return data;
}

bool applyPosition(const FieldFrame&, Tags& tags, const FrameRead& frame)
{
    if (frame.raw.size() != kPossSize || frame.raw[0] != kPossMilliseconds)
        return false;
    tags.v_synchpos = static_cast<std::int32_t>(ReadUInt31BE(frame.raw.data() + 1));
    return true;
}

// time stamp format (milliseconds) | position (4, big-endian)
TBytes buildPosition(const FieldFrame&, const Tags& tags, const TextEncoding&)
{
    // Stops zero and negative positions before the cast to unsigned. A position of 1000 gives the
    // bytes 02 00 00 03 E8.
    if (tags.v_synchpos <= 0)
        return {};
    TBytes data{kPossMilliseconds};
    const auto value = WriteUInt32BE(static_cast<std::uint32_t>(tags.v_synchpos));
    data.insert(data.end(), value.begin(), value.end());
    return data;
}

// Rows with a null text member need their own apply and build functions, because the text
// functions dereference it. A row may read more IDs than it writes: TDRC fills Year, which is
// saved as TYER.
constexpr FieldFrame kFieldFrames[] = {
    {"TIT2", {"TIT2", "TT2"}, &Tags::Title, applyText, buildText},
    {"TPE1", {"TPE1", "TP1"}, &Tags::Artist, applyText, buildText},
    {"TALB", {"TALB", "TAL"}, &Tags::Album, applyText, buildText},
    {"TYER", {"TYER", "TYE", "TDRC"}, &Tags::Year, applyYear, buildText},
    {"TCON", {"TCON", "TCO"}, &Tags::genre, applyText, buildText},
    {"TRCK", {"TRCK", "TRK"}, &Tags::Track, applyText, buildText},
    {"TOPE", {"TOPE", "TOA"}, &Tags::orgartist, applyText, buildText},
    {"TCOM", {"TCOM", "TCM"}, &Tags::composer, applyText, buildText},
    {"WOAR", {"WXXX", "WOAR", "WXX"}, &Tags::url, applyText, buildUrl},
    {"COMM", {"COMM", "COM"}, &Tags::comment, applyText, buildComment},
    {"TCOP", {"TCOP", "WCP"}, &Tags::copyright, applyText, buildText},
    {"TENC", {"TENC", "TEN"}, &Tags::encoder, applyText, buildText},
    {"TBPM", {"TBPM"}, &Tags::bpm, applyText, buildText},
    {"PRIV", {"PRIV"}, nullptr, applyPrivateRecord, buildPrivateRecord},
    {"POPM", {"POPM"}, nullptr, applyPopularimeter, buildPopularimeter},
    {"POSS", {"POSS"}, nullptr, applyPosition, buildPosition},
};

}  // namespace

// Code page and encoding byte must name the same encoding; the unicode flag makes buildComment
// write a two-byte terminator.
TextEncoding TextEncodingOf(bool writeunicode)
{
    if (writeunicode)
        return {CP_UTF16LE, kEncodingUtf16, true};
    return {CP_WINDOWS1252, kEncodingLatin1, false};
}

std::span<const FieldFrame> FieldFrames() { return kFieldFrames; }

bool FieldFrameReplacing(std::string_view id)
{
    // Looks at the written IDs only: TYER gives true, while TDRC, which is only read, gives false.
    return id != "PRIV" && std::any_of(std::begin(kFieldFrames), std::end(kFieldFrames),
                                       [&](const FieldFrame& row) { return row.written == id; });
}

const FieldFrame* FieldFrameReading(std::string_view id)
{
    // Unused read slots are empty strings, so without the test for an empty ID such an ID would
    // match the first row with a free slot.
    for (const FieldFrame& row : kFieldFrames)
        if (std::find(row.read.begin(), row.read.end(), id) != row.read.end() && !id.empty())
            return &row;
    return nullptr;
}

}  // namespace melvane::id3
