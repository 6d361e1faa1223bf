/*
 * Builds the AppContext from the product constants, one window labelled "main" that loads
 * index.html, and the header's content policy; the constants are copied into owned strings, while
 * the asset table is passed on as given.
 */
#include "app/app_context.h"

#include "platform/product.h"

namespace pairwick {

AppContext app_context(AssetTable assets) {
    return AppContext{
        .product_name = std::string(kProductName),
        .version = std::string(kProductVersion),
        .identifier = std::string(kBundleIdentifier),
        .windows = {WindowConfig{
            .label = "main",
            .page = "index.html",
            .title = std::string(kProductName),
            .width = 1200,
            .height = 800,
            .min_width = 640,
            .min_height = 480,
        }},
        .content_security_policy = std::string(kContentSecurityPolicy),
        .asset_scope = {"$TEMP/**", "$APPDATA/**"},
        .assets = assets,
    };
}

} // namespace pairwick
