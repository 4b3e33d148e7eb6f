// The language written into comment frames: three lower-case letters (ISO 639-2) of the locale's
// language.
#include <cstdlib>
#include <string>
#include <string_view>

#include "tags/tag_advanced_id3_unit.h"
#include "tags/textenc_unit.h"

namespace melvane {

namespace {

struct LanguageCode {
    std::string_view twoLetter;
    std::string_view threeLetter;
};

constexpr LanguageCode kLanguages[] = {
    {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"}, {"de", "deu"},
    {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fi", "fin"}, {"fr", "fra"},
    {"he", "heb"}, {"hr", "hrv"}, {"hu", "hun"}, {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"},
    {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"}, {"nn", "nor"},
    {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"},
    {"sl", "slv"}, {"sr", "srp"}, {"sv", "swe"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"},
    {"vi", "vie"}, {"zh", "zho"},
};

// The first set of the locale variables that decide the messages' language.
std::string localeName()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return {};
}

}  // namespace

std::string SystemLanguageCode()
{
    const std::string locale = LowerCase(localeName());
    // "de_DE.UTF-8", "de@euro", "deu": the language is the part before "_", "." or "@".
    const std::string language = locale.substr(0, locale.find_first_of("_.@"));
    for (const LanguageCode& code : kLanguages)
        if (language == code.twoLetter || language == code.threeLetter)
            return std::string(code.threeLetter);
    return "eng";
}

}  // namespace melvane
