/*
 * Declares the function that builds the application's context and holds the content security
 * policy it hands over.
 */
#pragma once

#include "shell/application.h"

namespace pairwick {

// The adjacent literals join into one string, so each piece but the last has to end in a space, or
// two sources would fuse. Loopback hosts are allowed on any port for images and media, while
// scripts are limited to 'self'.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data: asset: https://asset.localhost "
    "http://asset.localhost asset://* http://127.0.0.1:* http://localhost:*; media-src 'self' "
    "blob: asset: https://asset.localhost http://asset.localhost asset://* stream: "
    "stream://localhost http://stream.localhost https://stream.localhost http://127.0.0.1:* "
    "http://localhost:*; video-src 'self' blob: asset: https://asset.localhost "
    "http://asset.localhost asset://* stream: stream://localhost http://stream.localhost "
    "https://stream.localhost http://127.0.0.1:* http://localhost:*; child-src 'self' asset: "
    "https://asset.localhost http://asset.localhost asset://*; frame-src 'self' asset: "
    "https://asset.localhost http://asset.localhost asset://*; style-src 'self' "
    "'unsafe-inline'; script-src 'self';";

// The compiled-in context: identity, the main window, the page's policy, the asset scope and the
// embedded front end.
AppContext app_context(AssetTable assets);

} // namespace pairwick
