#pragma once

// The URI schemes of the web context: "app" serves the embedded front end, the registered
// asynchronous schemes ("stream") hand their requests to their handlers.

namespace pairwick {

class AppCore;

// Registers "app" and every scheme of `core.schemes` on `core.web_context`, each as secure and
// CORS-enabled.
void register_uri_schemes(AppCore& core);

} // namespace pairwick
