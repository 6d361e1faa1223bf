/*
 * Lets a WebDriver session drive the main window through two chained signals: the context
 * announces a session, which is given the product name and version, and that session later asks
 * for a view. The core is passed as a bare pointer, so it must outlive both connections.
 */
#include "shell/automation.h"

#include <cstdio>

#include "shell/app_core.h"
#include "shell/glib_ptr.h"

namespace pairwick {

namespace {

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    // Has to come first, as the main window is looked up right after; without one the session gets
    // no view.
    core->create_windows();
    ShellWindow* main = core->main_window();
    return main == nullptr ? nullptr : main->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    GlibPtr<WebKitApplicationInfo, webkit_application_info_unref> info(
        webkit_application_info_new());
    webkit_application_info_set_name(info.get(), core->context.product_name.c_str());
    // Zeroes stand for parts the text lacks: "2.1" is reported as 2.1.0.
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(core->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info.get(), static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}

} // namespace

bool automation_built_in() {
    return PAIRWICK_AUTOMATION != 0;
}

void enable_automation(AppCore& core) {
    webkit_web_context_set_automation_allowed(core.web_context.get(), TRUE);
    g_signal_connect(core.web_context.get(), "automation-started",
                     G_CALLBACK(on_automation_started), &core);
}

} // namespace pairwick
