#pragma once
#include <string>

namespace melvane {

// Three lower-case letters naming the system's default language (ISO 639-2), taken from the
// locale in LC_ALL, else LANG: "de_DE.UTF-8" gives "deu". "eng" when it is unknown or unset.
std::string SystemLanguageCode3();

// The same for a given locale name ("fr_CA", "pt_BR.UTF-8@euro", "C", "").
std::string LanguageCode3FromLocale(const std::string& locale);

}  // namespace melvane
