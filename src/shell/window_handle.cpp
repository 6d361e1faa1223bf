/*
 * Lets any thread work with a window through its label. A handle stores no window pointer: each
 * operation looks the label up again on the main thread, so a handle that outlives its window
 * yields an error. Most methods pass a small body to with_window and wait for its result. close()
 * and evaluate() post their work instead, because the first may end the process and the second has
 * to wait for the page's answer without blocking the main loop.
 */
#include "shell/window_handle.h"

#include <chrono>
#include <future>

#include "shell/app_core.h"
#include "shell/glib_ptr.h"
#include "shell/glib_values.h"
#include "shell/main_thread.h"

namespace pairwick {

namespace {

// Counted from the posting of the task, so time spent queued behind other main-thread work is
// included.
constexpr auto kEvaluateTimeout = std::chrono::seconds(30);

// Runs `body` on the main thread with the live window and hands back its result or error. The
// closure holds its own copies of the core reference, the label and the body.
template <typename T, typename F>
tessil::ErrorOr<T> with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                               F body) {
    return core->main_thread.call<T>([core, label, body]() -> tessil::ErrorOr<T> {
        ShellWindow* window = core->find_window(label);
        // The second test covers a window in the middle of its destruction, whose entry is still
        // listed while its widget pointer is already null.
        if (window == nullptr || window->window == nullptr)
            return tessil::Error::formatted("window {} does not exist", label);
        return body(*window);
    });
}

using EvaluatePromise = std::promise<tessil::ErrorOr<tessil::Json>>;

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the heap-allocated shared_ptr that evaluate() passed through the C callback and
    // frees it on both ways out.
    std::unique_ptr<std::shared_ptr<EvaluatePromise>> promise(
        static_cast<std::shared_ptr<EvaluatePromise>*>(data));
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, &raw_error));
    GErrorPtr error(raw_error);
    if (error) {
        (*promise)->set_value(tessil::Error(error->message));
        return;
    }
    (*promise)->set_value(json_of(value.get()));
}

} // namespace

tessil::ErrorOr<std::string> WindowHandle::title() const {
    return with_window<std::string>(
        m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<std::string> {
            // GTK owns this string, so it is copied while still on the main thread; it is null
            // when no title is set.
            const char* title = gtk_window_get_title(GTK_WINDOW(window.window));
            return std::string(title != nullptr ? title : "");
        });
}

tessil::ErrorOr<void> WindowHandle::set_title(std::string title) {
    // The bool carries no information; only an error matters, and TRY returns it to the caller.
    TRY(with_window<bool>(m_core, m_label, [title](ShellWindow& window) -> tessil::ErrorOr<bool> {
        gtk_window_set_title(GTK_WINDOW(window.window), title.c_str());
        return true;
    }));
    return {};
}

tessil::ErrorOr<WindowGeometry> WindowHandle::geometry() const {
    return with_window<WindowGeometry>(
        m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<WindowGeometry> {
            WindowGeometry geometry;
            gtk_window_get_position(GTK_WINDOW(window.window), &geometry.x, &geometry.y);
            gtk_window_get_size(GTK_WINDOW(window.window), &geometry.width, &geometry.height);
            return geometry;
        });
}

tessil::ErrorOr<std::pair<int, int>> WindowHandle::min_size() const {
    return with_window<std::pair<int, int>>(
        m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<std::pair<int, int>> {
            // Gives the limits the window was opened with, not a value read back from GTK; 0 means
            // no limit.
            return std::pair{window.config.min_width, window.config.min_height};
        });
}

tessil::ErrorOr<void> WindowHandle::set_size(int width, int height) {
    TRY(with_window<bool>(m_core, m_label,
                          [width, height](ShellWindow& window) -> tessil::ErrorOr<bool> {
                              // This is a request to the window manager, and GTK needs both values
                              // above zero. geometry() may still return the old size right
                              // afterwards.
                              gtk_window_resize(GTK_WINDOW(window.window), width, height);
                              return true;
                          }));
    return {};
}

tessil::ErrorOr<void> WindowHandle::close() {
    // Queued rather than waited for: the close request may end the process on the main thread.
    auto core = m_core;
    auto label = m_label;
    // Reports a missing window to the caller now, since the posted task below has no way to return
    // an error. Success means that the close was queued, not that the window has closed.
    TRY(with_window<bool>(core, label, [](ShellWindow&) -> tessil::ErrorOr<bool> { return true; }));
    post_to_main([core, label] {
        // Looked up again because the window may have gone between the check and this task.
        if (ShellWindow* window = core->find_window(label);
            window != nullptr && window->window != nullptr)
            gtk_window_close(GTK_WINDOW(window->window));
    });
    return {};
}

tessil::ErrorOr<void> WindowHandle::present() {
    TRY(with_window<bool>(m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<bool> {
        gtk_widget_show(window.window);
        gtk_window_deiconify(GTK_WINDOW(window.window));
        gtk_window_present(GTK_WINDOW(window.window));
        return true;
    }));
    return {};
}

tessil::ErrorOr<std::string> WindowHandle::uri() const {
    return with_window<std::string>(m_core, m_label,
                                    [](ShellWindow& window) -> tessil::ErrorOr<std::string> {
                                        const char* uri = webkit_web_view_get_uri(window.view);
                                        return std::string(uri != nullptr ? uri : "");
                                    });
}

tessil::ErrorOr<tessil::Json> WindowHandle::evaluate(std::string body, tessil::Json args) const {
    // The task and the page's answer both need the main loop, so waiting on that thread would
    // block the very work it waits for.
    if (m_core->main_thread.is_current())
        return tessil::Error("evaluate cannot be waited for on the main thread");
    if (!args.is_object())
        return tessil::Error("evaluate takes an object of named arguments");
    // Shared with the task and the callback, so an answer that arrives after the timeout still
    // finds a live promise and is simply not read.
    auto promise = std::make_shared<EvaluatePromise>();
    auto future = promise->get_future();
    auto core = m_core;
    auto label = m_label;
    post_to_main([core, label, promise, body = std::move(body), args = std::move(args)] {
        ShellWindow* window = core->find_window(label);
        if (window == nullptr || window->view == nullptr) {
            promise->set_value(tessil::Error::formatted("window {} does not exist", label));
            return;
        }
        // A conversion error must go through the promise; returning without setting it would lose
        // the reason for the failure.
        auto arguments = to_variant(args);
        if (arguments.is_error()) {
            promise->set_value(arguments.release_error());
            return;
        }
        // The three nulls are the script world, which makes this the page's own, the source URI
        // and the cancellable. With no cancellable, a timeout ends the wait but not the script.
        webkit_web_view_call_async_javascript_function(
            window->view, body.c_str(), static_cast<gssize>(body.size()), arguments.value(),
            nullptr, nullptr, nullptr, on_evaluated, new std::shared_ptr<EvaluatePromise>(promise));
    });
    if (future.wait_for(kEvaluateTimeout) != std::future_status::ready)
        return tessil::Error("the page did not answer in time");
    return future.get();
}

} // namespace pairwick
