/*
 * Starts the process in one of two modes: a model download that returns a status, or the window
 * application, which does not return. For the window, the handlers are registered on a builder
 * first, then the context is created on its own thread and both are joined in the build step
 * before the event loop starts. Failures on this path are logged as one line and end the process,
 * so the later steps need no error handling of their own.
 */
#include "app/program_entry.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "app/app_context.h"
#include "app/exit_paths.h"
#include "app/prepare_model_command.h"
#include "app/setup_sequence.h"
#include "app/stream_protocol.h"
#include "app/window_command_host.h"
#include "commands/command_router.h"
#include "image_features/display_jpeg.h"
#include "tessil/fd.h"
#include "tessil/log.h"
#include "tessil/panic.h"

namespace pairwick {

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& message) {
    tessil::log_error_line(message);
    exit_process(101);
}

// Carries the result out of the thread; an empty context after the join means that the creation
// threw.
struct ContextJob {
    std::optional<AppContext> context;
};

void* build_context(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    // An exception leaving a thread's start function would terminate the process before the main
    // thread could log its own message.
    try {
        job->context = app_context(web_assets());
    } catch (...) {
        // Reported by the main thread; the crash reporter does not exist yet.
    }
    return nullptr;
}

} // namespace

AppContext build_app_context() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    // Lives on this stack frame while the other thread writes to it, so the frame must not be left
    // before the join. A failed join therefore exits instead of returning.
    ContextJob job;
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fail_start("unable to create thread with 8MiB stack: " + tessil::os_error_text(error));
    if (int join_error = pthread_join(thread, nullptr); join_error != 0)
        fail_start("failed to join thread: " + tessil::os_error_text(join_error));
    if (!job.context)
        fail_start("the compiled-in application context failed during its creation");
    return std::move(*job.context);
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the number is free. Left free, it would go to the next file the process
        // opens, and text meant for stdout or stderr would end up in that file.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = ::open("/dev/null", O_RDWR);
        // open gives the lowest free number, which is `fd` itself.
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

AppBuilder make_app_builder(bool automation) {
    // One command host for the life of the window; made at the first call, on the main thread.
    auto host = std::make_shared<std::shared_ptr<CommandHost>>();
    AppBuilder builder;
    builder.register_async_uri_scheme("stream", stream_protocol_handler)
        .on_window_event(on_window_event)
        .setup(setup_app)
        .invoke_handler([host](const AppHandle& app, CommandCall&& call) {
            // The handle needed to make the host arrives only with a call. The outer shared
            // pointer lets copies of this handler fill and see the same slot.
            if (!*host)
                *host = make_window_command_host(app);
            return ipc_command_router(std::move(call), *host);
        })
        .automation(automation)
        .asset_converter(AssetConverter{
            .converts = [](const std::filesystem::path& path) { return needs_display_jpeg(path); },
            .convert = [](const std::filesystem::path& path) { return display_jpeg(path); },
            .extension = ".jpg",
        });
    return builder;
}

void run(bool automation) {
    // The builder is complete before the context thread starts, and `app` stays in this frame
    // while its event loop runs.
    AppBuilder builder = make_app_builder(automation);
    auto app = builder.build(build_app_context());
    if (app.is_error())
        fail_start(
            fmt::format("error while building the window application: {}", app.error().text()));
    app.value().run(on_run_event);
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "prepare-model")
        return run_prepare_model(args.size() >= 3 ? std::optional<std::string>(args[2])
                                                  : std::nullopt);
    // The flag counts only as the first argument: "x --automation" starts the window without
    // automation. No return follows because run does not come back.
    run(args.size() >= 2 && args[1] == "--automation");
}

} // namespace pairwick
