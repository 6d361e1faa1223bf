#pragma once

// Automation (the `--automation` flag): WebKitWebDriver may drive the main window. The window is
// created when the driver's session asks for its view.

namespace pairwick {

class AppCore;

// True when this build honours `--automation` (builds that run the window tests); elsewhere the
// request is ignored and the window can only be driven by its user.
bool automation_built_in();

// Allows automation on `core.web_context` and answers the sessions it starts.
void enable_automation(AppCore& core);

} // namespace pairwick
