#pragma once

// The URI schemes of the web context: "app" serves the embedded front end, the registered
// asynchronous schemes ("stream") hand their requests to their handlers.

#include <string>

namespace pairwick {

class AppCore;

// The Content-Security-Policy of the app's HTML pages: `policy`, with the page's own channels
// (the asset endpoint and media server on loopback, "stream") added when it has no connect-src.
std::string page_security_policy(std::string policy);

// Registers "app" and every scheme of `core.schemes` on `core.web_context`, each as secure and
// CORS-enabled.
void register_uri_schemes(AppCore& core);

} // namespace pairwick
