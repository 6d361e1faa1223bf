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
    // The page's files carry content hashes in their names: judge each by its extension.
    struct Case {
        std::string_view extension;
        std::string_view type;
        bool required;
    };
    const Case cases[] = {{".html", "text/html; charset=utf-8", true},
                          {".css", "text/css; charset=utf-8", true},
                          {".js", "text/javascript; charset=utf-8", true},
                          {".woff2", "font/woff2", true},
                          {".svg", "image/svg+xml", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extension));
        size_t seen = 0;
        for (const auto& asset : assets.entries()) {
            if (!asset.key.ends_with(c.extension))
                continue;
            ++seen;
            EXPECT_EQ(asset.mime_type, c.type) << asset.key;
        }
        if (c.required) {
            EXPECT_GT(seen, 0u);
        }
    }
}
