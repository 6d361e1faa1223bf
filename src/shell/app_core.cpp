/*
 * Opens the configured windows once, finds them by label, and routes page calls and the end of the
 * run to the registered handlers. Calls that arrive before setup_done is set wait in
 * deferred_calls until App::run dispatches them.
 */
#include "shell/app_core.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

namespace pairwick {

ShellWindow* AppCore::find_window(std::string_view label) {
    for (auto& window : windows) {
        if (window->config.label == label)
            return window.get();
    }
    return nullptr;
}

ShellWindow* AppCore::main_window() {
    return context.windows.empty() ? nullptr : find_window(context.windows.front().label);
}

void AppCore::create_windows() {
    if (windows_created)
        return;
    windows_created = true;
    for (const auto& config : context.windows)
        windows.push_back(open_window(*this, config));
}

void AppCore::accept_call(CommandCall call) {
    if (!setup_done)
        deferred_calls.push_back(std::move(call));
    else
        dispatch_call(std::move(call));
}

void AppCore::dispatch_call(CommandCall call) {
    // Both are copied first because the call is moved into the handler, yet a refusal still needs
    // them.
    auto reply = call.reply;
    auto command = call.command;
    bool handled = call_handler && call_handler(handle(), std::move(call));
    if (!handled)
        reply->reject(fmt::format("Command {} not found", command));
}

void AppCore::begin_exit(ExitReason reason, int signal) {
    if (exiting)
        return;
    exiting = true;
    // Stored before the callback runs; App::run delivers it after gtk_main returns.
    exit_event = RunEvent{RunEventKind::Exit, reason, signal};
    deliver_run_event(RunEvent{RunEventKind::ExitRequested, reason, signal});
    gtk_main_quit();
}

} // namespace pairwick
