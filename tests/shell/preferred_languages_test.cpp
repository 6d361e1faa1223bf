/*
 * Feeds rows of made-up environment variables to preferred_languages through a lookup callback and
 * compares the returned tags, order included, so the rows stand in for the process's own
 * environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/preferred_languages.h"

using pairwick::preferred_languages;

namespace {

struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> tags;
};

// An unset variable gives nullptr and one set to "" gives an empty string. The pointer leads into
// `env`, which must outlive the call.
std::vector<std::string> languages_of(const std::map<std::string, std::string>& env) {
    return preferred_languages([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

} // namespace

TEST(PreferredLanguages, follow_the_environment_as_gettext_reads_it) {
    // Example: LANGUAGE "de::de_AT:C" with LANG "de_AT.UTF-8" gives de, de-AT: the empty entry and
    // C drop out, and LANG's repeat is not listed twice.
    const std::vector<Case> cases = {
        {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
        {{{"LANGUAGE", "pt_BR:fr"}, {"LANG", "de_DE.UTF-8"}}, {"pt-BR", "fr", "de-DE"}},
        {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "ru_RU.UTF-8"}},
         {"ja-JP"}},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "sv_SE@euro"}, {"LANG", "ru_RU.UTF-8"}}, {"sv-SE"}},
        {{{"LANGUAGE", "de::de_AT:C"}, {"LANG", "de_AT.UTF-8"}}, {"de", "de-AT"}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANG", "POSIX"}}, {}},
        {{{"LANG", "x\"y"}}, {}},
        {{}, {}},
    };
    for (const auto& test : cases) {
        std::string shown;
        for (auto& [name, value] : test.env)
            shown += name + "=" + value + " ";
        EXPECT_EQ(languages_of(test.env), test.tags) << shown;
    }
}
