#pragma once

// The window shell: one GTK 3 window with a WebKitGTK view per window label, the page served from
// the embedded assets on app://localhost/, the IPC bridge, events, custom schemes, the asset
// endpoint, pickers, the single-instance lock and the automation mode.
//
// This header is the shell's public face; its parts live in files of their own: ipc_boundary
// (the page's calls and events), uri_schemes, window, window_handle, folder_pickers, automation,
// main_thread, glib_values and glib_ptr.
//
// Threads: the builder, App::run and every registered handler run on the main thread unless a
// comment says otherwise. AppHandle and WindowHandle may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "ipc/event_sink.h"
#include "ipc/ipc_call.h"
#include "shell/asset_scope.h"
#include "shell/converted_assets.h"
#include "shell/embedded_assets.h"
#include "shell/scheme_request.h"
#include "shell/window_handle.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

class AppCore;
class AppHandle;

// --- Compiled-in context ---------------------------------------------------------------------

struct WindowConfig {
    std::string label = "main";
    // A key of the embedded assets without its leading "/" ("index.html").
    std::string page = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
};

// What the program tells the shell about itself. Built once before the application.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Attached to every HTML page served from app://localhost/. The shell appends its own
    // connect-src (the asset endpoint on loopback and the "stream" scheme) when the policy has
    // none.
    std::string content_security_policy;
    // Initial asset scope; "$TEMP/**" (the private temporary folder) and "$APPDATA/**" (the data
    // folder) are the recognised forms, besides absolute "folder/**" patterns.
    std::vector<std::string> asset_scope;
    AssetTable assets;
};

// --- Events of the run -----------------------------------------------------------------------

enum class WindowEventKind {
    // The user (or WindowHandle::close) asked to close the window. The shell closes it after the
    // handler returns unless the handler ended the process.
    CloseRequested,
    Destroyed,
};

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

using WindowEventHandler = std::function<void(const AppHandle&, const WindowEvent&)>;

enum class RunEventKind {
    // The main window exists and the setup step has returned.
    Ready,
    // A quit was asked for: AppHandle::request_quit, or SIGTERM / SIGINT / SIGHUP on the main
    // loop. When the callback returns, the loop ends and Exit follows.
    ExitRequested,
    // The event loop is ending. When the callback returns the shell ends the process with
    // status 0 (fflush, _exit); none of its own teardown runs.
    Exit,
};

enum class ExitReason { QuitRequest, Signal, LastWindowClosed };

struct RunEvent {
    RunEventKind kind;
    // Set for ExitRequested and Exit.
    std::optional<ExitReason> reason;
    // The signal number for ExitReason::Signal.
    int signal = 0;
};

using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// Run once on the main thread when the loop is ready and the main window exists, before any IPC
// call is dispatched. An error ends start-up: "Failed to setup app: {}" on stderr, status 101.
using SetupStep = std::function<tessil::ErrorOr<void>(const AppHandle&)>;

// Every IPC call from the page (after the shell's key and origin checks). Returns false when it
// does not know the command; the shell then rejects with "Command {} not found". The reply may be
// answered later from any thread; it is answered exactly once (a dropped reply rejects).
using CallHandler = std::function<bool(const AppHandle&, CommandCall&&)>;

// --- The running application -----------------------------------------------------------------

// The handle of the application: cheap to copy, usable from any thread.
class AppHandle final : public EventSink {
  public:
    AppHandle() = default;

    // Queues `fn` for the main loop; an error once the loop has ended.
    tessil::ErrorOr<void> run_on_main_thread(std::function<void()> fn) const;
    bool is_main_thread() const;

    // Sends `event` with `payload` to the listen() callbacks of the main window's page. From any
    // thread; delivery happens on the main thread. Errors: a payload that cannot be JSON text
    // (strings that are not UTF-8) and a loop that has ended. With no main window, or a page that
    // is not the application's own, nobody listens and nothing is sent. A failure inside the page
    // is logged with "[shell]".
    tessil::ErrorOr<void> emit(std::string_view event, const tessil::Json& payload) override;

    // Managed state: one object per type, registered once (a second registration of a type is
    // refused with false).
    template <typename T> bool manage(std::shared_ptr<T> state) const {
        return manage_any(std::type_index(typeid(T)),
                          std::static_pointer_cast<void>(std::move(state)));
    }
    // Null until a state of type T is registered.
    template <typename T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
    }

    AssetScope& asset_scope() const;
    // The asset endpoint's URL of `path` (absolute):
    // http://127.0.0.1:{port}/{token}/asset/{encoded}.
    std::string asset_url(const std::filesystem::path& path) const;

    const AppContext& context() const;
    // Folders: the data folder ($APPDATA) and the private temporary folder ($TEMP).
    const std::filesystem::path& data_dir() const;
    const std::filesystem::path& temp_dir() const;

    std::optional<WindowHandle> window(std::string_view label) const;

    // Asks the application to quit: ExitRequested, then Exit (see RunEventKind). From any thread.
    void request_quit() const;

    // Native folder pickers. Call them from a thread that is not the main thread (a command's
    // blocking job): the dialog runs on the main thread while the caller waits. Cancel gives none
    // (or an empty list); answers that are not local paths in UTF-8 are dropped. On the main
    // thread they give an error instead of blocking the loop.
    tessil::ErrorOr<std::optional<std::filesystem::path>> pick_folder(std::string title = {}) const;
    tessil::ErrorOr<std::vector<std::filesystem::path>> pick_folders(std::string title = {}) const;

  private:
    friend class AppCore;
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
    bool manage_any(std::type_index type, std::shared_ptr<void> state) const;
    std::shared_ptr<void> state_any(std::type_index type) const;

    std::shared_ptr<AppCore> m_core;
};

// Event sent to the page when files are dropped on the main window: {"paths": [..]}. The page
// does not navigate to dropped files.
inline constexpr std::string_view kDragDropEvent = "drag-drop";

// Sent to the page of the first instance when a second start raised it: {}.
inline constexpr std::string_view kSecondInstanceEvent = "single-instance";

class App {
  public:
    AppHandle handle() const;

    // Runs the loop on the main thread: creates the context's windows, runs the setup step, gives
    // Ready, and then carries events until the process ends. Never returns.
    [[noreturn]] void run(RunEventHandler on_run_event);

  private:
    friend class AppBuilder;
    explicit App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<AppCore> m_core;
};

class AppBuilder {
  public:
    AppBuilder();

    // An asynchronous custom scheme ("stream"): registered as secure and CORS-enabled.
    AppBuilder& register_async_uri_scheme(std::string name, SchemeHandler handler);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& setup(SetupStep step);
    AppBuilder& invoke_handler(CallHandler handler);

    // Lets WebKitWebDriver drive the window (the program's `--automation` flag): the main view is
    // created when the driver's session asks for it. Ignored unless the build honours it
    // (PAIRWICK_AUTOMATION, set for builds that run the window tests).
    AppBuilder& automation(bool enabled);
    // One running instance per user (on by default): a second start raises the first instance's
    // window and ends with status 0 inside build().
    AppBuilder& single_instance(bool enabled);
    // Files the webview cannot show are served converted by `converter`, the copies kept in
    // nx_asset_cache of the data folder (see ConvertedAssets).
    AppBuilder& asset_converter(AssetConverter converter);

    // Initialises GTK (no display gives an error: the caller ends with status 101), resolves the
    // folders, takes the single-instance lock, starts the asset endpoint and prepares the web
    // context. No window exists yet.
    tessil::ErrorOr<App> build(AppContext context);

  private:
    std::shared_ptr<AppCore> m_core;
};

} // namespace pairwick
