/*
 * Turns the builder's settings into a running GTK and WebKit application and gives the rest of the
 * program a handle to it. The builder methods only record settings in a shared AppCore; build()
 * prepares the services from them, and App::run opens the windows and serves the loop until the
 * process ends. Handle methods that need a window hand the work to the main thread, while managed
 * state is reached under a mutex. Call build() and run() on one thread, since build() adopts its
 * caller as the main thread.
 */
#include "shell/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/app_folders.h"
#include "shell/app_core.h"
#include "shell/asset_server.h"
#include "shell/automation.h"
#include "shell/folder_pickers.h"
#include "shell/glib_ptr.h"
#include "shell/glib_values.h"
#include "shell/ipc_boundary.h"
#include "shell/main_thread.h"
#include "shell/preferred_languages.h"
#include "shell/single_instance.h"
#include "shell/uri_schemes.h"
#include "tessil/log.h"
#include "tessil/random.h"

namespace pairwick {

namespace fs = std::filesystem;

// --- AppHandle -------------------------------------------------------------------------------

tessil::ErrorOr<void> AppHandle::run_on_main_thread(std::function<void()> fn) const {
    if (m_core->main_thread.ended())
        return tessil::Error("the application has ended");
    post_to_main(std::move(fn));
    return {};
}

bool AppHandle::is_main_thread() const {
    return m_core->main_thread.is_current();
}

tessil::ErrorOr<void> AppHandle::emit(std::string_view event, const tessil::Json& payload) {
    std::string text;
    try {
        // Serialised on the calling thread so that the caller gets the error. The strict handler
        // makes dump throw on invalid UTF-8 instead of replacing or dropping bytes.
        text = payload.dump(-1, ' ', false, tessil::Json::error_handler_t::strict);
    } catch (const tessil::Json::exception& error) {
        // The event name is not validated until the next check, so it goes through valid_utf8
        // before entering the message.
        return tessil::Error::formatted("event {} cannot be sent: {}", valid_utf8(event),
                                        error.what());
    }
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
        return tessil::Error("event name is not UTF-8");
    if (m_core->main_thread.ended())
        return tessil::Error("the application has ended");
    auto core = m_core;
    // On the main thread the event is delivered before emit returns; from other threads it is
    // queued.
    if (core->main_thread.is_current()) {
        deliver_event(core->main_window(), std::string(event), std::move(text));
        return {};
    }
    // The job owns the name and the text because the caller's view may be gone by the time it
    // runs. The main window is looked up inside the job, as the window list must not be read from
    // other threads.
    post_to_main([core, name = std::string(event), text = std::move(text)]() mutable {
        deliver_event(core->main_window(), std::move(name), std::move(text));
    });
    return {};
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> state) const {
    std::lock_guard lock(m_core->state_mutex);
    return m_core->states.try_emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    // The lock covers only the lookup; the returned shared pointer keeps the state alive
    // afterwards. Access to the object itself is not guarded here.
    std::lock_guard lock(m_core->state_mutex);
    auto it = m_core->states.find(type);
    return it == m_core->states.end() ? nullptr : it->second;
}

AssetScope& AppHandle::asset_scope() const {
    return *m_core->scope;
}

std::string AppHandle::asset_url(const fs::path& path) const {
    return m_core->asset_server->url_for(path);
}

const AppContext& AppHandle::context() const {
    return m_core->context;
}
const fs::path& AppHandle::data_dir() const {
    return m_core->data_dir;
}
const fs::path& AppHandle::temp_dir() const {
    return m_core->temp_dir;
}

std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
    auto core = m_core;
    std::string wanted(label);
    // The lookup runs on the main thread, where the window list lives. An unknown label and a
    // failed call both give nullopt, and the result carries the label rather than a window
    // pointer.
    auto found = core->main_thread.call<bool>(
        [core, wanted]() -> tessil::ErrorOr<bool> { return core->find_window(wanted) != nullptr; });
    if (found.is_error() || !found.value())
        return std::nullopt;
    return WindowHandle(core, std::move(wanted));
}

void AppHandle::request_quit() const {
    auto core = m_core;
    if (core->main_thread.ended())
        return;
    // begin_exit calls GTK and the run handler, so it has to run on the main thread.
    post_to_main([core] { core->begin_exit(ExitReason::QuitRequest, 0); });
}

tessil::ErrorOr<std::optional<fs::path>> AppHandle::pick_folder(std::string title) const {
    auto picked = TRY(run_folder_picker(*m_core, std::move(title), PickerSelection::One));
    if (picked.empty())
        return std::optional<fs::path>{};
    return std::optional<fs::path>(std::move(picked.front()));
}

tessil::ErrorOr<std::vector<fs::path>> AppHandle::pick_folders(std::string title) const {
    return run_folder_picker(*m_core, std::move(title), PickerSelection::Many);
}

// --- App and AppBuilder ----------------------------------------------------------------------

AppHandle App::handle() const {
    return m_core->handle();
}

void App::run(RunEventHandler on_run_event) {
    // A raw pointer is enough for the callbacks below: run() ends in _exit, so m_core is not
    // released while they can fire.
    AppCore* core = m_core.get();
    core->run_handler = std::move(on_run_event);

    // GLib runs these callbacks from the main loop, not in signal context, so they may call GTK
    // and the run handler. The source stays installed, and begin_exit ignores a repeated signal.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<AppCore*, int>*>(data);
                pair->first->begin_exit(ExitReason::Signal, pair->second);
                return G_SOURCE_CONTINUE;
            },
            new std::pair<AppCore*, int>(core, signal));
    }
    if (core->instance_lock && core->instance_lock->listen_fd() >= 0) {
        g_unix_fd_add(
            core->instance_lock->listen_fd(), G_IO_IN,
            [](gint, GIOCondition, gpointer data) -> gboolean {
                auto* core = static_cast<AppCore*>(data);
                if (core->instance_lock->accept_raise_request()) {
                    // The main window can be absent, for example before the idle step has created
                    // it; the event is then still emitted and its result ignored.
                    if (ShellWindow* main = core->main_window();
                        main != nullptr && main->window != nullptr)
                        gtk_window_present(GTK_WINDOW(main->window));
                    (void)core->handle().emit(kSecondInstanceEvent, tessil::Json::object());
                }
                return G_SOURCE_CONTINUE;
            },
            core);
    }

    // Start-up is queued as an idle job so that it runs inside gtk_main, and G_SOURCE_REMOVE makes
    // it run once. Windows come before the setup step, which may look them up.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* core = static_cast<AppCore*>(data);
            core->create_windows();
            if (core->setup_step) {
                auto result = core->setup_step(core->handle());
                if (result.is_error()) {
                    tessil::log_error_line(
                        fmt::format("Failed to setup app: {}", result.error().text()));
                    // _exit skips the usual flush of stdio buffers, so the error line could be
                    // lost without this.
                    std::fflush(nullptr);
                    _exit(101);
                }
            }
            // Raised before the queue is drained, so accept_call no longer appends to it. If calls
            // A and B arrived during setup, A is dispatched, then B, and only then is Ready
            // delivered.
            core->setup_done = true;
            auto deferred = std::move(core->deferred_calls);
            for (auto& call : deferred)
                core->dispatch_call(std::move(call));
            core->deliver_run_event(RunEvent{RunEventKind::Ready, std::nullopt, 0});
            return G_SOURCE_REMOVE;
        },
        core);

    gtk_main();

    // Marked before the Exit event, so a handler that calls emit or run_on_main_thread there gets
    // an error instead of queueing work that no loop would run.
    core->main_thread.mark_ended();
    core->deliver_run_event(core->exit_event);
    std::fflush(nullptr);
    _exit(0);
}

AppBuilder::AppBuilder() : m_core(std::make_shared<AppCore>()) {}

AppBuilder& AppBuilder::register_async_uri_scheme(std::string name, SchemeHandler handler) {
    // Only recorded here: the web context does not exist until build() creates it.
    m_core->schemes.emplace_back(std::move(name), std::move(handler));
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    m_core->window_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    m_core->setup_step = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CallHandler handler) {
    m_core->call_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::automation(bool enabled) {
    // Stays false when automation is not built in, whatever the caller asks for, and build() then
    // skips enable_automation.
    m_core->automation = enabled && automation_built_in();
    return *this;
}

AppBuilder& AppBuilder::single_instance(bool enabled) {
    m_core->single_instance = enabled;
    return *this;
}

AppBuilder& AppBuilder::asset_converter(AssetConverter converter) {
    m_core->asset_converter = std::move(converter);
    return *this;
}

tessil::ErrorOr<App> AppBuilder::build(AppContext context) {
    auto core = m_core;
    // main_window() takes the first configured window as the main one, so at least one is needed.
    if (context.windows.empty())
        return tessil::Error("the context names no window");
    // Unlike gtk_init, this returns false when the display cannot be opened, which lets the caller
    // handle the error.
    if (!gtk_init_check(nullptr, nullptr))
        return tessil::Error("cannot open the display");
    core->main_thread.adopt_current();
    core->context = std::move(context);
    // The page's prefers-color-scheme follows the desktop's from the start on.
    core->colour_scheme = std::make_unique<DesktopColourScheme>();

    std::error_code error;
    // A relative folder is fixed against the current directory now: "data" started from /srv/x
    // becomes /srv/x/data.
    core->data_dir = fs::absolute(resolve_data_dir(), error);
    if (error)
        return tessil::Error::formatted("data folder: {}", error.message());
    core->temp_dir = TRY(pairwick::temp_dir());

    if (core->single_instance) {
        // Claimed before the asset server starts, so a second start ends without having opened
        // one. A failed claim is only logged, and the program goes on without the lock.
        auto claim = claim_instance(core->data_dir);
        if (claim.is_error()) {
            tessil::log_error_line(
                fmt::format("[shell] single-instance lock unavailable: {}", claim.error().text()));
        } else if (!claim.value().lock) {
            // Another instance runs and has been asked to come forward.
            std::fflush(nullptr);
            _exit(0);
        } else {
            core->instance_lock = std::move(claim.value().lock);
        }
    }

    // Both folders must be resolved by now, since patterns may refer to them. One rejected pattern
    // fails the whole build.
    for (const auto& pattern : core->context.asset_scope)
        TRY(core->scope->allow_pattern(pattern, core->temp_dir, core->data_dir));
    std::shared_ptr<ConvertedAssets> converted;
    if (core->asset_converter)
        converted = std::make_shared<ConvertedAssets>(std::move(*core->asset_converter),
                                                      core->data_dir / kConvertedAssetsFolder);
    // The server gets the same scope object that AppHandle::asset_scope returns. The converter
    // argument stays null when none was set.
    core->asset_server = TRY(AssetServer::start(core->scope, {}, std::move(converted)));
    core->ipc_key = tessil::random_hex(32);

    core->content_security_policy = page_security_policy(core->context.content_security_policy);

    // Without a cache folder the data folder stands in: with /d as data folder, both WebKit
    // directories become /d/webview.
    auto cache_root = app_cache_dir().value_or(core->data_dir);
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", (core->data_dir / "webview").c_str(), "base-cache-directory",
        (cache_root / "webview").c_str(), nullptr));
    core->web_context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    webkit_web_context_set_cache_model(core->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page's navigator.languages: WebKit does not read the locale variables itself.
    std::vector<std::string> languages =
        preferred_languages([](const char* name) -> const char* { return std::getenv(name); });
    // An empty list leaves WebKit's own default in place.
    if (!languages.empty()) {
        // These pointers borrow from languages, which must stay unchanged until the call below.
        // WebKit expects a null-terminated array, so "de" and "en" become three entries.
        std::vector<const gchar*> list;
        for (const auto& tag : languages)
            list.push_back(tag.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(core->web_context.get(), list.data());
    }
    // Must follow the creation of the web context.
    register_uri_schemes(*core);
    if (core->automation)
        enable_automation(*core);
    return App(core);
}

} // namespace pairwick
