/*
 * Turns frames of a 2.4 tag into frames that a 2.3 tag can hold. ConvertFrameTo23 handles IDs
 * known to both versions: it translates the flags, reorders the extra bytes in front of the data
 * and re-encodes text where 2.3 could not read it. It refuses IDs that exist only in 2.4;
 * recording time, original release time and people lists have functions of their own that build
 * the older frames from decoded text. The functions share no changing state and return new data.
 */
#include "tags/tag_advanced_id3_v24.h"

#include <algorithm>

#include "tags/bufhelper_unit.h"
#include "tags/tag_advanced_id3_frames.h"
#include "tags/textenc_unit.h"

namespace melvane::id3 {

namespace {

// Status flags: 2.4 %0abc0000, 2.3 %abc00000 (tag alter, file alter, read only preservation).
constexpr std::uint8_t kStatusMask24 = 0x70;
// Format flags of 2.4 beyond those in tag_advanced_id3_frames.h.
constexpr std::uint8_t kFlag24Grouping = 0x40, kFlag24Unsynchronised = 0x02,
                       kFlag24DataLength = 0x01;
constexpr std::uint8_t kFlag23Grouping = 0x20;
constexpr std::size_t kDataLengthSize = 4;
constexpr std::string_view kValueSeparator23 = "/";

// ConvertFrameTo23 returns nothing for these, so a caller that wants to save the content of TDRC,
// TDOR, TIPL or TMCL must handle them before calling it.
constexpr std::string_view kVersion24Only[] = {
    "ASPI", "EQU2", "RVA2", "SEEK", "SIGN", "TDEN", "TDOR", "TDRC", "TDRL",
    "TDTG", "TIPL", "TMCL", "TMOO", "TPRO", "TSOA", "TSOP", "TSOT", "TSST",
};

bool digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adds no terminator; callers append the two zero bytes where another text follows or the list
// needs them.
void appendUtf16(TBytes& out, const std::string& text)
{
    const TBytes bytes = StringToBytes(text, CP_UTF16LE, true);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (bytes.empty())  // an empty text still has its byte-order mark
        out.insert(out.end(), {0xFF, 0xFE});
}

// Joins from index first on: {"a", "b", "c"} with first 1 gives "b/c". A first beyond the end
// gives an empty text.
std::string joined(const std::vector<std::string>& values, std::size_t first)
{
    std::string out;
    for (std::size_t i = first; i < values.size(); ++i)
        out += (i > first ? std::string(kValueSeparator23) : std::string()) + values[i];
    return out;
}

// Text frames: UTF-16 with byte-order mark when the encoding is 2.4-only or there are several
// values (2.3 holds one; TXXX one description and one value).
std::optional<TBytes> convertText(std::string_view id, std::span<const std::uint8_t> data)
{
    // No result here and below means that the caller copies the data unchanged.
    if (data.empty())
        return std::nullopt;
    const std::uint8_t encoding = data[0];
    std::vector<std::string> values = SplitFrameStrings(data.subspan(1), encoding);
    const std::size_t fixedParts = id == "TXXX" ? 1 : 0;
    // TXXX may have two strings, description and value, before this is true; other text frames may
    // have one. An artist frame with "A" and "B" counts as several and becomes "A/B".
    const bool several = values.size() > fixedParts + 1;
    if (encoding <= kEncodingUtf16 && !several)
        return std::nullopt;
    TBytes out{kEncodingUtf16};
    if (fixedParts == 1) {
        appendUtf16(out, values.empty() ? std::string() : values.front());
        out.insert(out.end(), {0, 0});
    }
    appendUtf16(out, joined(values, fixedParts));
    return out;
}

// USLT: encoding | language (3) | description, terminated | text
std::optional<TBytes> convertLyrics(std::span<const std::uint8_t> data)
{
    constexpr std::size_t kLanguageEnd = 4;
    // Data too short to hold encoding and language is left unchanged, as is text in an encoding
    // that 2.3 knows.
    if (data.size() < kLanguageEnd || data[0] <= kEncodingUtf16)
        return std::nullopt;
    std::vector<std::string> parts = SplitFrameStrings(data.subspan(kLanguageEnd), data[0]);
    TBytes out{kEncodingUtf16};
    out.insert(out.end(), data.begin() + 1, data.begin() + kLanguageEnd);
    appendUtf16(out, parts.empty() ? std::string() : parts.front());
    out.insert(out.end(), {0, 0});
    appendUtf16(out, joined(parts, 1));
    return out;
}

Frame23 latin1TextFrame(std::string id, std::string_view text)
{
    // Fills the whole buffer with the encoding byte, then overwrites all but the first. Round
    // brackets matter: braces would make a list of two bytes.
    TBytes data(1 + text.size(), kEncodingLatin1);
    std::copy(text.begin(), text.end(), data.begin() + 1);
    return {std::move(id), {0, 0}, std::move(data)};
}

}  // namespace

bool IsVersion24OnlyFrame(std::string_view id)
{
    return std::find(std::begin(kVersion24Only), std::end(kVersion24Only), id) != std::end(kVersion24Only);
}

// Drops one zero after each 0xFF: FF 00 E0 becomes FF E0, and FF 00 00 becomes FF 00. A 0xFF at
// the very end is kept.
TBytes RemoveUnsynchronisation(std::span<const std::uint8_t> data)
{
    TBytes out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        out.push_back(data[i]);
        if (data[i] == 0xFF && i + 1 < data.size() && data[i + 1] == 0)
            ++i;
    }
    return out;
}

std::optional<Frame23> ConvertFrameTo23(std::string_view id, std::span<const std::uint8_t> flags,
                                        std::span<const std::uint8_t> data)
{
    if (id.size() != 4 || IsVersion24OnlyFrame(id) || flags.size() != 2)
        return std::nullopt;
    const std::uint8_t format = flags[1];
    // Undone first, because the prefix bytes are read from the result and the 2.3 frame carries no
    // flag for it.
    const TBytes plain = (format & kFlag24Unsynchronised) != 0 ? RemoveUnsynchronisation(data)
                                                               : TBytes(data.begin(), data.end());
    // 2.4 puts group, encryption method and data length (synchsafe) in front of the data,
    // 2.3 the data length (plain, only for compressed frames), encryption method and group.
    const bool grouped = (format & kFlag24Grouping) != 0;
    const bool encrypted = (format & kFlag24Encrypted) != 0;
    const bool compressed = (format & kFlag24Compressed) != 0;
    const bool hasLength = (format & kFlag24DataLength) != 0;
    const std::size_t prefix = (grouped ? 1 : 0) + (encrypted ? 1 : 0) + (hasLength ? kDataLengthSize : 0);
    // The prefix check makes the reads below safe from running past the end. A compressed frame
    // without a data length is refused, since 2.3 requires that length in front of the data.
    if (plain.size() < prefix || (compressed && !hasLength))
        return std::nullopt;
    std::size_t pos = 0;
    const std::uint8_t group = grouped ? plain[pos++] : 0;
    const std::uint8_t method = encrypted ? plain[pos++] : 0;
    std::uint32_t length = 0;
    if (hasLength) {
        length = ReadSynchsafe(plain.data() + pos);
        pos += kDataLengthSize;
    }
    const std::span<const std::uint8_t> payload(plain.data() + pos, plain.size() - pos);

    Frame23 frame;
    frame.id = std::string(id);
    // The three status bits sit one place higher in 2.3, so 0x40 becomes 0x80; other bits are
    // masked off.
    frame.flags[0] = static_cast<std::uint8_t>((flags[0] & kStatusMask24) << 1);
    frame.flags[1] = static_cast<std::uint8_t>((compressed ? kFlag23Compressed : 0) |
                                               (encrypted ? kFlag23Encrypted : 0) |
                                               (grouped ? kFlag23Grouping : 0));
    if (compressed) {
        // The same number in another form: synchsafe 0, 0, 2, 1 is 257, written here as 0, 0, 1,
        // 1.
        const auto size = WriteUInt32BE(length);
        frame.data.insert(frame.data.end(), size.begin(), size.end());
    }
    if (encrypted)
        frame.data.push_back(method);
    if (grouped)
        frame.data.push_back(group);
    std::optional<TBytes> converted;
    // Compressed or encrypted bytes cannot be read as text, so they are passed on unchanged behind
    // the rearranged prefix.
    if (!compressed && !encrypted) {
        if (id.front() == 'T')
            converted = convertText(id, payload);
        else if (id == "USLT")
            converted = convertLyrics(payload);
    }
    if (converted)
        frame.data.insert(frame.data.end(), converted->begin(), converted->end());
    else
        frame.data.insert(frame.data.end(), payload.begin(), payload.end());
    return frame;
}

// "2004-05-17" gives "2004"; a text that does not begin with four digits is returned whole.
std::string YearOfTimestamp(std::string_view timestamp)
{
    if (timestamp.size() >= 4 && digits(timestamp.substr(0, 4)))
        return std::string(timestamp.substr(0, 4));
    return std::string(timestamp);
}

std::vector<Frame23> DateFramesOf(std::string_view recordingTime, std::string_view yearWritten)
{
    // yyyy-MM-ddTHH:mm:ss
    std::vector<Frame23> frames;
    // The length test comes first, as it covers the positions read after it. A different year
    // yields no frames, so that an old day and month are not joined to a new year.
    if (recordingTime.size() < 10 || recordingTime.substr(0, 4) != yearWritten || !digits(yearWritten) ||
        recordingTime[4] != '-' || recordingTime[7] != '-')
        return frames;
    const std::string_view month = recordingTime.substr(5, 2), day = recordingTime.substr(8, 2);
    if (!digits(month) || !digits(day))
        return frames;
    // TDAT holds day before month, so "2004-05-17T21:30" gives TDAT "1705" and, below, TIME
    // "2130". Seconds are dropped, and an unusable time still leaves the date.
    frames.push_back(latin1TextFrame("TDAT", std::string(day) + std::string(month)));
    if (recordingTime.size() >= 16 && recordingTime[10] == 'T' && recordingTime[13] == ':') {
        const std::string_view hour = recordingTime.substr(11, 2), minute = recordingTime.substr(14, 2);
        if (digits(hour) && digits(minute))
            frames.push_back(latin1TextFrame("TIME", std::string(hour) + std::string(minute)));
    }
    return frames;
}

std::optional<Frame23> OriginalYearFrameOf(std::string_view releaseTime)
{
    // "1987-06" gives TORY "1987"; without four leading digits there is no year to write and no
    // frame.
    if (releaseTime.size() < 4 || !digits(releaseTime.substr(0, 4)))
        return std::nullopt;
    return latin1TextFrame("TORY", releaseTime.substr(0, 4));
}

std::vector<std::string> TextValues(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return {};
    return SplitFrameStrings(data.subspan(1), data[0]);
}

Frame23 InvolvedPeopleFrame(const std::vector<std::string>& texts)
{
    // The data starts with the encoding byte, and each text, the last one too, gets its own
    // byte-order mark and terminator.
    Frame23 frame{"IPLS", {0, 0}, {kEncodingUtf16}};
    for (const std::string& text : texts) {
        appendUtf16(frame.data, text);
        frame.data.insert(frame.data.end(), {0, 0});
    }
    return frame;
}

}  // namespace melvane::id3
