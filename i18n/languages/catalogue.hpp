#pragma once
// The message catalogue: key -> (language tag -> text). Built once before main and only
// read afterwards.
#include <map>
#include <string>

namespace i18n::languages {

using Catalogue = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

const Catalogue& AllLocales();

}  // namespace i18n::languages
