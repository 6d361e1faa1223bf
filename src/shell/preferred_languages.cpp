/*
 * Turns the locale variables of the environment into language tags, most preferred first and
 * without repeats. The LANGUAGE list comes first, then one of the single-locale variables.
 */
#include "shell/preferred_languages.h"

#include <algorithm>
#include <string_view>

namespace pairwick {

namespace {

// "de_AT.UTF-8@euro" -> "de-AT"; empty for entries that name no language.
std::string language_tag(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    // "C.UTF-8" is already cut to "C" here, so it is dropped too.
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    std::string tag;
    for (char c : locale) {
        if (c == '_')
            c = '-';
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // One unexpected character drops the whole entry, not just that character.
        if (!allowed)
            return {};
        tag += c;
    }
    return tag;
}

} // namespace

// LANGUAGE=de_AT:de with LANG=en_US.UTF-8 gives de-AT, de, en-US.
std::vector<std::string>
preferred_languages(const std::function<const char*(const char*)>& getenv) {
    std::vector<std::string> tags;
    auto add = [&](std::string_view locale) {
        std::string tag = language_tag(locale);
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    };
    if (const char* list = getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    // The first variable that is not empty ends the search even if it yields no tag: LC_ALL=C
    // hides LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') {
            add(value);
            break;
        }
    }
    return tags;
}

} // namespace pairwick
