// MelvaneTag: shows, sets and removes the tags of media files through the tag library.
//   MelvaneTag show [--id3v1] FILE...   (exit code 1 also when a tag was read with a warning)
//   MelvaneTag set FILE [--title T] ... [--cover IMAGE:TYPE]... [--ansi]
//   MelvaneTag kill [--id3v1] FILE
// Exit code 0 on success, 1 with the error text on standard error otherwise, 2 for a wrong
// command line.
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "melvanetag_json.h"
#include "tags/filetype_unit.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"
#include "tags/textenc_unit.h"

namespace melvane {
namespace {

// Runs one of the commands show, set and kill on media files through TAdvancedTag, or through
// TSimpleTag when show or kill gets --id3v1. main hands the arguments to run, which calls
// InitFileTypes before the command and turns the outcome into the exit code. Wrong arguments are
// thrown as UsageError from any depth and caught in run; failures of the library arrive as false
// with an error text or as exceptions. set changes the loaded tag in memory and saves once at its
// end, so an error before that returns without saving.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage:\n"
    "  MelvaneTag show [--id3v1] FILE...\n"
    "      One JSON object per file (an array for several files). Exit code 1 when a file\n"
    "      could not be read or its tag only in part (the JSON's Error says why).\n"
    "  MelvaneTag set FILE [--title T] [--artist A] [--album A] [--track N] [--year Y]\n"
    "      [--genre G] [--bpm N] [--synpos MS] [--comment C] [--composer C] [--orgartist A]\n"
    "      [--url U] [--copyright C] [--encoder E] [--rating N] [--groups G]\n"
    "      [--cover IMAGE:TYPE]... [--ansi]\n"
    "      Changes the given fields and saves (texts in UTF-16 unless --ansi). A cover replaces\n"
    "      the pictures of its type (0 to 20, 3 = front cover).\n"
    "  MelvaneTag kill [--id3v1] FILE\n"
    "      Removes the tag (--id3v1: empties the ID3v1 block).\n";

// Not derived from std::exception, so handlers for library failures do not take it for one; run
// catches it by its own type and adds the usage text.
struct UsageError {
    std::string text;
};

// show adds an object for a failed file too, so whether one object or an array is printed depends
// on the number of files given and not on how many could be read.
void printJson(const std::vector<nlohmann::ordered_json>& objects)
{
    const auto replace = nlohmann::ordered_json::error_handler_t::replace;
    if (objects.size() == 1)
        std::cout << objects.front().dump(2, ' ', false, replace) << '\n';
    else
        std::cout << nlohmann::ordered_json(objects).dump(2, ' ', false, replace) << '\n';
}

int failed(const std::string& file, const std::string& error)
{
    // A text from the library is printed as it is; only an empty one is replaced, by the file name
    // and "failed".
    std::cerr << (error.empty() ? file + ": failed" : error) << '\n';
    return kExitFailed;
}

int show(const std::vector<std::string>& args)
{
    bool id3v1 = false;
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        if (arg == "--id3v1")
            id3v1 = true;
        else if (arg.rfind("--", 0) == 0)
            throw UsageError{"unknown option " + arg};
        else
            files.push_back(arg);
    }
    if (files.empty())
        throw UsageError{"show needs at least one file"};
    std::vector<nlohmann::ordered_json> objects;
    // No later success sets this back, so one bad file among several decides the exit code.
    int result = kExitOk;
    if (id3v1) {
        TSimpleTag tag;
        for (const std::string& file : files) {
            if (!tag.loadfromfile(file))
                result = failed(file, tag.error());
            objects.push_back(SimpleTagJson(file, tag));
        }
    } else {
        TAdvancedTag tag;
        for (const std::string& file : files) {
            // A tag read with a warning (one not read whole) is reported as a failure too.
            if (!tag.loadfromfile(file, true) || !tag.Error().empty())
                result = failed(file, tag.Error());
            objects.push_back(AdvancedTagJson(file, tag));
        }
    }
    printJson(objects);
    return result;
}

// Accepts the text only if stol uses all of it and the value lies from low to high, both included.
// With 0 to 5, "3" gives 3, while "3x", "6" and an empty text are refused.
std::int32_t number(const std::string& option, const std::string& text, std::int32_t low,
                    std::int32_t high)
{
    // The exceptions of stol, for text without digits and for values too large for a long, are
    // dropped here so that they end in the same UsageError as a value out of range.
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used, 10);
        if (used == text.size() && value >= low && value <= high)
            return static_cast<std::int32_t>(value);
    } catch (const std::exception&) {
    }
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high)};
}

struct Cover {
    std::string file;
    std::uint8_t type;
};

Cover coverArgument(const std::string& text)
{
    // The last colon separates the type, so the path may hold colons itself: "a:b.jpg:3" gives the
    // file "a:b.jpg" and type 3.
    const auto colon = text.find_last_of(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError{"--cover needs IMAGE:TYPE"};
    return {text.substr(0, colon),
            static_cast<std::uint8_t>(number("--cover", text.substr(colon + 1), 0, 20))};
}

int set(const std::vector<std::string>& args)
{
    // A leading "--" here means that an option stands where the file name belongs.
    if (args.empty() || args.front().rfind("--", 0) == 0)
        throw UsageError{"set needs a file first"};
    const std::string file = args.front();
    using Setter = void (TAdvancedTag::*)(const std::string&);
    // Options whose value goes to the tag as text. Track, year and bpm are among them, so unlike
    // --rating and --synpos they get no number check here.
    static const std::map<std::string, Setter> kTexts = {
        {"--title", &TAdvancedTag::setTitle},         {"--artist", &TAdvancedTag::setArtist},
        {"--album", &TAdvancedTag::setAlbum},         {"--track", &TAdvancedTag::setTrack},
        {"--year", &TAdvancedTag::setYear},           {"--genre", &TAdvancedTag::setGenre},
        {"--bpm", &TAdvancedTag::setBpm},             {"--comment", &TAdvancedTag::setComment},
        {"--composer", &TAdvancedTag::setComposer},   {"--orgartist", &TAdvancedTag::setOrgArtist},
        {"--url", &TAdvancedTag::setUrl},             {"--copyright", &TAdvancedTag::setCopyright},
        {"--encoder", &TAdvancedTag::setEncoder},     {"--groups", &TAdvancedTag::setv_groups},
    };
    // Values are collected before the file is loaded, so a wrong option ends the command without
    // opening it. The list keeps the order given; when an option is repeated, its last value is
    // set last.
    std::vector<std::pair<Setter, std::string>> texts;
    std::optional<std::int32_t> rating, synpos;
    std::vector<Cover> covers;
    bool unicode = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // This option has no value, so it must be handled before the next argument is taken as
        // one.
        if (option == "--ansi") {
            unicode = false;
            continue;
        }
        if (i + 1 >= args.size())
            throw UsageError{option.rfind("--", 0) == 0 ? option + " needs a value"
                                                        : "unexpected argument " + option};
        // The next argument is the value even if it looks like an option: `--title --ansi` sets
        // the title to "--ansi".
        const std::string value = ValidUtf8(args[++i]);
        if (const auto text = kTexts.find(option); text != kTexts.end())
            texts.emplace_back(text->second, value);
        else if (option == "--rating")
            rating = number(option, value, 0, 5);
        else if (option == "--synpos")
            synpos = number(option, value, 0, INT32_MAX);
        else if (option == "--cover")
            covers.push_back(coverArgument(value));
        else
            throw UsageError{"unknown option " + option};
    }

    TAdvancedTag tag;
    if (!tag.loadfromfile(file, true))
        return failed(file, tag.Error());
    for (const auto& [setter, value] : texts)
        (tag.*setter)(value);
    // The optional tells "not given" from 0: --rating 0 is passed on, a missing --rating leaves
    // the field alone.
    if (rating)
        tag.setv_rating(*rating);
    if (synpos)
        tag.setv_synchpos(*synpos);
    if (!covers.empty()) {
        // A new picture replaces the ones of its type.
        RCovers& list = tag.dataHandler().fCovers;
        // All removals come before the first addition. In a single loop, the second of two covers
        // of type 3 would erase the first one just added.
        for (const Cover& cover : covers)
            std::erase_if(list, [&](const RCover& c) { return c.CoverType == cover.type; });
        for (const Cover& cover : covers) {
            try {
                tag.SetCoverFromFile(cover.file, cover.type);
            } catch (const std::exception& e) {
                // Leaves before the save, so the pictures erased above are gone only from the tag
                // in memory.
                return failed(file, e.what());
            }
        }
    }
    // A false result without an error text is reported as a file type that cannot be written.
    if (!tag.savetofile(file, nullptr, unicode))
        return failed(file, tag.Error().empty() ? file + ": tags of this file type cannot be written"
                                                : tag.Error());
    return kExitOk;
}

int kill(const std::vector<std::string>& args)
{
    bool id3v1 = false;
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        if (arg == "--id3v1")
            id3v1 = true;
        else if (arg.rfind("--", 0) == 0)
            throw UsageError{"unknown option " + arg};
        else
            files.push_back(arg);
    }
    // Unlike show, kill takes exactly one file, so a list of names is refused before anything is
    // removed.
    if (files.size() != 1)
        throw UsageError{"kill needs one file"};
    const std::string& file = files.front();
    if (id3v1) {
        TSimpleTag tag;
        if (!tag.kill(file))
            return failed(file, tag.error().empty() ? file + ": this file type has no ID3v1 block"
                                                    : tag.error());
        return kExitOk;
    }
    TAdvancedTag tag;
    if (!tag.kill(file, nullptr))
        return failed(file, tag.Error().empty() ? file + ": tags of this file type cannot be removed"
                                                : tag.Error());
    return kExitOk;
}

int run(const std::vector<std::string>& args)
{
    // Both cases print the usage, but a call without arguments counts as a wrong command line and
    // returns 2, while a request for help returns 0.
    if (args.empty() || args.front() == "--help" || args.front() == "-h") {
        std::cout << kUsage;
        return args.empty() ? kExitUsage : kExitOk;
    }
    const std::string command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        // Stands inside the try, so an exception from it also ends with a message and exit code 1.
        InitFileTypes("", "", "");
        if (command == "show")
            return show(rest);
        if (command == "set")
            return set(rest);
        if (command == "kill")
            return kill(rest);
        throw UsageError{"unknown command " + command};
    } catch (const UsageError& e) {
        std::cerr << "MelvaneTag: " << e.text << "\n" << kUsage;
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return kExitFailed;
    }
}

}  // namespace
}  // namespace melvane

int main(int argc, char** argv)
{
    // A file size limit must make the write fail with an error (the save then cleans up), not
    // end the program in the middle of it.
    std::signal(SIGXFSZ, SIG_IGN);
    return melvane::run(std::vector<std::string>(argv + 1, argv + argc));
}
