/*
 * Holds what AppBuilder collects, what build() prepares from it, and what changes while the loop
 * runs. AppHandle and App keep the object alive through shared pointers and forward to it. The
 * window list and the start-up flags carry no lock and belong to the main thread, while managed
 * states have their own mutex.
 */
#pragma once

// Internal to the shell: the state every part of it shares, behind AppHandle, App and AppBuilder.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/application.h"
#include "shell/asset_server.h"
#include "shell/desktop_colour_scheme.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
#include "shell/single_instance.h"
#include "shell/window.h"

namespace pairwick {

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    AppContext context;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    WindowEventHandler window_handler;
    SetupStep setup_step;
    CallHandler call_handler;
    RunEventHandler run_handler;
    bool automation = false;
    bool single_instance = true;
    std::optional<AssetConverter> asset_converter;

    MainThread main_thread;
    std::filesystem::path data_dir;
    std::filesystem::path temp_dir;
    std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();
    std::unique_ptr<AssetServer> asset_server;
    // Null when single_instance is off or the lock could not be claimed; App::run then listens for
    // no second start.
    std::unique_ptr<InstanceLock> instance_lock;
    std::string ipc_key;
    std::string content_security_policy;
    GObjectPtr<WebKitWebContext> web_context;
    std::unique_ptr<DesktopColourScheme> colour_scheme;

    // Main thread only.
    std::vector<std::unique_ptr<ShellWindow>> windows;
    bool windows_created = false;
    bool setup_done = false;
    bool exiting = false;
    // This default is delivered after the loop unless begin_exit has replaced it.
    RunEvent exit_event{RunEventKind::Exit, ExitReason::QuitRequest, 0};
    std::vector<CommandCall> deferred_calls;

    // Guards states, which handles on different threads read and fill.
    mutable std::mutex state_mutex;
    // The type index is the only record of what each void pointer holds, so lookups must cast back
    // to that same type.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    // Works only while a shared_ptr owns this object, as the AppBuilder constructor arranges.
    AppHandle handle() { return AppHandle(shared_from_this()); }

    ShellWindow* find_window(std::string_view label);
    ShellWindow* main_window();

    void create_windows();
    // A call that passed the IPC checks: held until the setup step has run, then handed to the
    // call handler.
    void accept_call(CommandCall call);
    void dispatch_call(CommandCall call);
    void begin_exit(ExitReason reason, int signal);
    void deliver_run_event(const RunEvent& event) {
        if (run_handler)
            run_handler(handle(), event);
    }
};

} // namespace pairwick
