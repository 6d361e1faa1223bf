#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

using namespace pairwick;

// The page is served with nosniff: a file without its own type is not used as what it is (a
// style sheet loads with no rules), so every file of the front end must have one.
TEST(EmbeddedAssets, every_file_of_the_front_end_has_its_type) {
    AssetTable assets = web_assets();
    ASSERT_FALSE(assets.entries().empty());
    for (const auto& asset : assets.entries()) {
        SCOPED_TRACE(std::string(asset.key));
        EXPECT_FALSE(asset.mime_type.empty());
        EXPECT_NE(asset.mime_type, "application/octet-stream");
    }
    struct Case {
        std::string_view key;
        std::string_view type;
    };
    for (const auto& [key, type] : {Case{"/index.html", "text/html; charset=utf-8"},
                                    Case{"/style.css", "text/css; charset=utf-8"},
                                    Case{"/main.js", "text/javascript; charset=utf-8"}}) {
        SCOPED_TRACE(std::string(key));
        const EmbeddedAsset* asset = assets.find(key);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->mime_type, type);
    }
}
