#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pairwick {

// The user's languages as BCP 47 tags, most wanted first, from the environment the way gettext
// reads it: the LANGUAGE list, then the first of LC_ALL, LC_MESSAGES and LANG that is set
// ("de_AT.UTF-8" gives "de-AT"). "C" and "POSIX" name no language. `getenv` is the lookup.
std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& getenv);

} // namespace pairwick
