#pragma once

// The IPC trust boundary between the page and the program. Inbound: only the application's own
// page (app://localhost/) in the main window may call, only from its top frame, only through the
// bridge that alone holds the per-process key; the message becomes a typed CommandCall. Outbound:
// events reach only the application's own page.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace pairwick {

struct ShellWindow;

inline constexpr std::string_view kAppOrigin = "app://localhost/";

bool is_app_uri(const char* uri);

// Injects the bridge into the top frame of `window`'s app pages and takes the calls it posts
// (`window.content` must exist).
void install_ipc(ShellWindow& window);

// Delivers `event` (payload as JSON text) to the listeners of `window`'s page; nothing when no
// application page is shown. A failure in the page is logged.
void deliver_event(ShellWindow* window, std::string event, std::string payload);

} // namespace pairwick
