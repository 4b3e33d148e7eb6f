/*
 * Turns a locale name into a three-letter language code. The environment supplies the name, its
 * leading letters are cut out and lowered, and a two-letter result is looked up in a table; what
 * cannot be resolved becomes "eng".
 */
#include "platform/system_language.h"

#include <cstdlib>
#include <cstring>

namespace melvane {

namespace {

constexpr const char* kFallback = "eng";

struct LanguagePair {
    const char* twoLetter;    // ISO 639-1, as locales name languages
    const char* threeLetter;  // ISO 639-2 (terminology form)
};

constexpr LanguagePair kLanguages[] = {
    {"af", "afr"}, {"ar", "ara"}, {"be", "bel"}, {"bg", "bul"}, {"bs", "bos"}, {"ca", "cat"},
    {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"},
    {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"},
    {"fo", "fao"}, {"fr", "fra"}, {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"},
    {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"},
    {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"}, {"ka", "kat"}, {"kk", "kaz"}, {"ko", "kor"},
    {"lb", "ltz"}, {"lt", "lit"}, {"lv", "lav"}, {"mk", "mkd"}, {"ms", "msa"}, {"mt", "mlt"},
    {"nb", "nob"}, {"nl", "nld"}, {"nn", "nno"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"},
    {"rm", "roh"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"},
    {"sr", "srp"}, {"sv", "swe"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"},
    {"zh", "zho"},
};

// Compares ASCII ranges directly, so the result does not depend on the process's own locale as
// isalpha() would.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string LanguageCode3FromLocale(const std::string& locale) {
    // "ll_CC.charset@modifier": the language is the run of letters at the start.
    std::string language;
    for (const char c : locale) {
        if (!IsLetter(c)) break;
        language += Lower(c);
    }
    if (language.size() == 2) {
        for (const LanguagePair& pair : kLanguages) {
            if (language == pair.twoLetter) return pair.threeLetter;
        }
        // A two-letter code missing from the table, such as "sw", ends here.
        return kFallback;
    }
    // Locales of languages without a two-letter code use the three-letter one ("fil_PH").
    if (language.size() == 3) return language;
    // Other lengths are not language codes: "C.UTF-8" yields one letter, "POSIX" five and an empty
    // name none.
    return kFallback;
}

std::string SystemLanguageCode3() {
    for (const char* variable : {"LC_ALL", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first variable that is not empty decides, even if its language is unknown: LC_ALL=C
        // gives "eng" although LANG may be de_DE.
        if (value && *value) return LanguageCode3FromLocale(value);
    }
    return kFallback;
}

}  // namespace melvane
