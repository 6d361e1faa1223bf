/*
 * Feeds patterns one at a time to a fresh AssetScope and checks that each either opens one folder
 * or is refused with an exact message. The folders passed to allow_pattern are what $TEMP and
 * $APPDATA resolve to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/asset_scope.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick;
using pairwick::testing::TempFolder;

namespace {

// The context's scope patterns: which folder each allows, or the error it gives.
TEST(AssetScope, patterns_allow_their_folder_or_say_why_not) {
    TempFolder root;
    fs::create_directories(root / "temp");
    fs::create_directories(root / "data");
    fs::create_directories(root / "media");
    const std::string media = (root / "media").string();
    struct Case {
        std::string pattern;
        std::optional<fs::path> allowed;
        std::string error;
    };
    const Case cases[] = {
        {"$TEMP/**", root / "temp", ""},
        {"$APPDATA/**", root / "data", ""},
        {media + "/**", root / "media", ""},
        {"media/**", std::nullopt, "asset scope pattern media/** is not understood"},
        {"$HOME/**", std::nullopt, "asset scope pattern $HOME/** is not understood"},
        {"/**", std::nullopt, "asset scope pattern /** is not understood"},
        {media, std::nullopt, "asset scope pattern " + media + " is not a folder/** pattern"},
        {"**", std::nullopt, "asset scope pattern ** is not a folder/** pattern"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.pattern);
        AssetScope scope;
        auto result = scope.allow_pattern(test.pattern, root / "temp", root / "data");
        // A refused pattern must also leave the scope empty, so a bad entry opens nothing.
        if (!test.allowed) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().text(), test.error);
            EXPECT_TRUE(scope.folders().empty());
            continue;
        }
        ASSERT_FALSE(result.is_error()) << result.error().text();
        // The photo is never created: the scope answers for paths that do not exist.
        EXPECT_TRUE(scope.contains(*test.allowed / "photo.jpg"));
        EXPECT_FALSE(scope.contains(root / "elsewhere" / "photo.jpg"));
    }
}

} // namespace
