#pragma once

// Automation (the `--automation` flag): WebKitWebDriver may drive the main window. The window is
// created when the driver's session asks for its view.

namespace pairwick {

class AppCore;

// Allows automation on `core.web_context` and answers the sessions it starts.
void enable_automation(AppCore& core);

} // namespace pairwick
