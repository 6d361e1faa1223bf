#pragma once

// The GTK main thread: queueing work on its loop, and waiting elsewhere for a value computed there.

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <glib.h>

#include "shell/glib_ptr.h"
#include "tessil/result.h"

namespace pairwick {

// Queues `fn` (any callable, move-only ones too) on the default main context; never runs it
// synchronously. From any thread.
template <typename F> void post_to_main(F fn) {
    GlibPtr<GSource, g_source_unref> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        new F(std::move(fn)), [](gpointer data) { delete static_cast<F*>(data); });
    g_source_attach(source.get(), nullptr);
}

class MainThread {
  public:
    // The calling thread becomes the main thread; called once, before other threads exist.
    void adopt_current() { m_id = std::this_thread::get_id(); }
    bool is_current() const { return std::this_thread::get_id() == m_id; }

    // Once the loop has ended nothing queued runs any more.
    bool ended() const { return m_ended; }
    void mark_ended() { m_ended = true; }

    // Runs `fn` at once on the main thread, else queues it there.
    template <typename F> void run_or_post(F fn) const {
        if (is_current())
            fn();
        else
            post_to_main(std::move(fn));
    }

    // Runs `fn` on the main thread and waits for its value (directly when already there).
    template <typename T, typename F> tessil::ErrorOr<T> call(F fn) const {
        if (is_current())
            return fn();
        if (m_ended)
            return tessil::Error("the application has ended");
        auto promise = std::make_shared<std::promise<tessil::ErrorOr<T>>>();
        auto future = promise->get_future();
        post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        return future.get();
    }

  private:
    std::thread::id m_id;
    std::atomic<bool> m_ended{false};
};

} // namespace pairwick
