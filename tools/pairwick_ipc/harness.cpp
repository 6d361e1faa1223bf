#include "pairwick_ipc/harness.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "app/app_state.h"
#include "app/models_dir.h"
#include "app/setup_sequence.h"
#include "app/upkeep/exit_cleanup.h"
#include "commands/command_host.h"
#include "commands/command_router.h"
#include "ipc/call_reply.h"
#include "pairwick_ipc/harness_line.h"
#include "pairwick_ipc/harness_output.h"
#include "platform/app_folders.h"
#include "tessil/log.h"

namespace pairwick::ipc {

namespace {

// Counts the calls not yet answered, so the end of input waits for the last answer.
class PendingCalls {
  public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void done() {
        std::lock_guard lock(m_mutex);
        --m_count;
        m_changed.notify_all();
    }
    void wait_for_none() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_count == 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_count{0};
};

// Each call is answered once on the output, also one whose task ended without answering.
std::shared_ptr<CallReply> harness_reply(tessil::Json id, HarnessOutput& output,
                                         PendingCalls& pending) {
    pending.add();
    return std::make_shared<OnceReply>([id = std::move(id), &output, &pending](CallAnswer answer) {
        if (auto* value = std::get_if<JsonText>(&answer))
            output.write_ok(id, value->text);
        else
            output.write_err(id, std::get<std::string>(answer));
        pending.done();
    });
}

class HarnessHost final : public CommandHost {
  public:
    HarnessHost(std::shared_ptr<AppState> state, HarnessOutput& output)
        : m_state(std::move(state)), m_output(output) {}

    std::shared_ptr<AppState> app_state() const override { return m_state; }
    EventSink& events() override { return m_output; }
    // No window, no dialog: the pickers answer as if the user cancelled.
    tessil::ErrorOr<std::optional<std::filesystem::path>> pick_folder() override {
        tessil::log_error_line("[ipc] select_folder: no window in the harness, answering null "
                               "(cancelled)");
        return std::optional<std::filesystem::path>();
    }
    tessil::ErrorOr<std::vector<std::filesystem::path>> pick_folders() override {
        tessil::log_error_line("[ipc] select_folders: no window in the harness, answering [] "
                               "(cancelled)");
        return std::vector<std::filesystem::path>();
    }

  private:
    std::shared_ptr<AppState> m_state;
    HarnessOutput& m_output;
};

struct Dispatch {
    std::shared_ptr<HarnessHost> host;
    CommandCall call;
};

// Runs on the event-loop thread, as the window shell dispatches a page's call.
gboolean dispatch_on_loop(gpointer data) {
    std::unique_ptr<Dispatch> dispatch(static_cast<Dispatch*>(data));
    auto reply = dispatch->call.reply;
    std::string command = dispatch->call.command;
    if (!ipc_command_router(std::move(dispatch->call), dispatch->host))
        reply->reject(fmt::format("Command {} not found", command));
    return G_SOURCE_REMOVE;
}

gboolean quit_on_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Queues `function` to run on the loop, in the order queued, once the loop runs.
// g_main_context_invoke would instead run it at once on this thread while the loop has not
// started yet, and a quit given before g_main_loop_run starts is lost: the loop never ends.
void queue_on_loop(GMainLoop* loop, GSourceFunc function, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, function, data, nullptr);
    g_source_attach(source, g_main_loop_get_context(loop));
    g_source_unref(source);
}

void read_calls(std::FILE* input, std::shared_ptr<HarnessHost> host, HarnessOutput& output,
                PendingCalls& pending, GMainLoop* loop) {
    uint64_t line_number = 0;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = ::getline(&buffer, &capacity, input)) >= 0) {
        std::string_view line(buffer, static_cast<size_t>(length));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        ++line_number;
        auto parsed = parse_harness_line(line, line_number);
        if (parsed.is_error()) {
            output.write_err(tessil::Json(nullptr), parsed.error().text());
            continue;
        }
        HarnessCall call = parsed.release_value();
        auto reply = harness_reply(call.id, output, pending);
        auto* dispatch = new Dispatch{host, CommandCall{.command = std::move(call.command),
                                                        .payload = std::move(call.args),
                                                        .window_label = "main",
                                                        .reply = std::move(reply)}};
        queue_on_loop(loop, dispatch_on_loop, dispatch);
    }
    std::free(buffer);
    pending.wait_for_none();
    queue_on_loop(loop, quit_on_loop, loop);
}

} // namespace

int run_harness(std::FILE* input, int out_fd) {
    HarnessOutput output(out_fd);

    auto temp = temp_dir();
    if (temp.is_error()) {
        tessil::log_error_line(fmt::format("[ipc] no temporary folder: {}", temp.error().text()));
        return 1;
    }
    CoreSetupOptions options{
        .data_dir = resolve_data_dir(),
        .temp_dir = temp.release_value(),
        .models_dir = resolve_models_dir(),
        .after_start_recorded = {},
        .register_state = {},
    };
    // Without the lock another instance runs: its journal is left alone.
    auto instance_lock = claim_headless_instance(options.data_dir);
    auto state = setup_core(options);
    if (state.is_error()) {
        tessil::log_error_line(fmt::format("Failed to setup app: {}", state.error().text()));
        return 101;
    }
    auto host = std::make_shared<HarnessHost>(state.release_value(), output);

    GMainContext* context = g_main_context_default();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    PendingCalls pending;
    std::thread reader(read_calls, input, host, std::ref(output), std::ref(pending), loop);
    g_main_loop_run(loop);
    reader.join();
    g_main_loop_unref(loop);
    // The window's way out: no encoder and none of our temporary files outlive the harness.
    exit_cleanup();
    return 0;
}

} // namespace pairwick::ipc
