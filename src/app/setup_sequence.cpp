/*
 * Brings the application core up in a fixed order for a window or a headless host. The shared
 * sequence reaches its host only through the callbacks in CoreSetupOptions, which the window's
 * setup step fills from its AppHandle. Cache pruning and journal replay come before the catalogue
 * opens; the catalogue and the last-scan slot then feed the media server and the shared state, and
 * background work starts once that state is registered. A catalogue error goes back to the caller,
 * which for the window means a crash report and the end of the process.
 */
#include "app/setup_sequence.h"

#include <atomic>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/diagnostics/crash_reporter.h"
#include "app/diagnostics/debug_mode.h"
#include "app/exit_paths.h"
#include "app/maintenance_loop.h"
#include "app/media_access_source.h"
#include "app/models_dir.h"
#include "app/startup_prewarm.h"
#include "app/upkeep/cache_pruning.h"
#include "app/upkeep/exit_cleanup.h"
#include "app/upkeep/one_time_wipes.h"
#include "app/upkeep/orphan_cleanup.h"
#include "app/upkeep/secure_data_dir.h"
#include "app/upkeep/startup_temp_sweep.h"
#include "db/catalogue_db.h"
#include "fileops/file_journal.h"
#include "media_server/media_server.h"
#include "onnx_engine/ort_environment.h"
#include "onnx_engine/siglip_engine.h"
#include "platform/app_folders.h"
#include "platform/descriptor_limit.h"
#include "platform/product.h"
#include "scanner/last_scan.h"
#include "shell/single_instance.h"
#include "tessil/log.h"
#include "tessil/panic.h"

namespace pairwick {

namespace {

// Tells secure_data_dir whether the debug log files stay; both of its calls must pass the same
// choice, or the second would undo the first.
DebugLogFiles debug_log_files() {
    return debug_log_enabled() ? DebugLogFiles::Keep : DebugLogFiles::Remove;
}

} // namespace

tessil::ErrorOr<std::shared_ptr<AppState>> setup_core(const CoreSetupOptions& options) {
    // Comes before the other steps so that a panic in one of them can still leave a crash report.
    install_crash_reporter();
    record_action(fmt::format("старт {}", kProductVersion));
    if (options.after_start_recorded)
        options.after_start_recorded();
    // The usual soft limit of 1024 is soon used up by connections, decoders and the catalogue,
    // and a walk that cannot open a folder misses what it holds.
    if (auto raised = raise_descriptor_limit(); raised.is_error())
        tessil::log_error_line(fmt::format("[setup] {}", raised.error().text()));

    const auto& data_dir = options.data_dir;
    auto catalogue_path = data_dir / kCatalogueFileName;

    run_one_time_wipes(data_dir, options.temp_dir);
    // Runs before the media server starts, so this process is not yet serving from the cache
    // folders while whole entries are deleted.
    prune_all_caches(data_dir);

    tessil::log_output_line(fmt::format("SQLite DB Path: {}", catalogue_path.string()));
    tessil::log_output_line(fmt::format("ONNX Models Path: {}", options.models_dir.string()));

    // Before the catalogue opens: an interrupted move batch puts its files back first. Only the
    // holder of the instance lock replays: without it, the journal may be a running batch of
    // another instance.
    if (holds_instance_lock())
        replay_file_journal(data_dir);
    else
        tessil::log_error_line("[setup] file journal not replayed: no instance lock");

    (void)create_private_dirs(data_dir);
    secure_data_dir(data_dir, debug_log_files());

    // TRY returns the error from here: the wipes, pruning and journal step have already happened,
    // while no server, state or background loop exists yet.
    auto db = TRY(open_catalogue(catalogue_path.string()));
    // The exit slot takes a weak pointer, so it does not keep the catalogue open; the exit
    // checkpoint is skipped once the last owner has gone.
    set_exit_catalogue(db);
    // Again: the catalogue's own files (vectors.db, -wal, -shm) exist only now.
    secure_data_dir(data_dir, debug_log_files());

    record_ort_environment();
    auto engine = size_siglip_engine(options.models_dir);

    auto scan_cancel = std::make_shared<std::atomic<bool>>(false);
    auto scan_running = std::make_shared<std::atomic<bool>>(false);
    // Starts as an empty optional, which the media access rules read as no scan yet. The state and
    // the media server share this one slot, so a scan stored through the state is visible to the
    // server.
    auto last_scan = std::make_shared<tessil::PoisonMutex<std::optional<LastScan>>>();

    std::string listening_address;
    // The access object is built once, when this lambda is created, and copied on each call; its
    // callbacks still read live data. It takes its own references to `db` and `last_scan`, so it
    // must be built before both are moved into AppState below.
    auto media_server = start_media_server(
        MediaFolders{data_dir, options.temp_dir},
        [access = media_access_of(db, last_scan)] { return std::optional<MediaAccess>(access); },
        &listening_address, record_action);
    std::string hls_base_url;
    // A server that does not start is logged and start-up goes on; the empty base URL is the sign
    // of it in the state.
    if (media_server.is_error()) {
        tessil::log_error_line(
            fmt::format("HLS server failed to start (не-mp4 видео не будут воспроизводиться): {}",
                        media_server.error().text()));
    } else {
        hls_base_url = media_server.release_value();
        tessil::log_output_line(fmt::format("HLS HTTP server listening on {}", listening_address));
    }

    auto state = std::make_shared<AppState>(AppState{
        .data_dir = data_dir,
        .hls_base_url = std::move(hls_base_url),
        .db = std::move(db),
        .engine = std::move(engine),
        .scan_cancel = std::move(scan_cancel),
        .last_scan = std::move(last_scan),
        .scan_running = std::move(scan_running),
    });
    // The host may hand back a state registered earlier, so the steps below use `registered` and
    // not `state`. Without a callback the two are the same object.
    auto registered = options.register_state ? options.register_state(state) : state;

    kill_orphan_ffmpeg();
    sweep_temp_files(options.temp_dir);
    // `db` was moved into the state above, so the catalogue is read back through the registered
    // state; if the host returned null, the loop gets a null catalogue.
    spawn_maintenance_loop(data_dir, registered ? registered->db : nullptr);
    queue_startup_prewarm(registered, options.emit_hls_ready);

    // A host callback that returned null still leaves the caller with the new state.
    return registered ? registered : state;
}

// An error is logged and becomes null. A claim that succeeds but carries no lock passes through as
// null without a log line, so the caller has to test the pointer, not the log.
std::unique_ptr<InstanceLock> claim_headless_instance(const std::filesystem::path& data_dir) {
    auto claim = claim_instance(data_dir, InstanceRole::Headless);
    if (claim.is_error()) {
        tessil::log_error_line(fmt::format("[setup] instance lock: {}", claim.error().text()));
        return nullptr;
    }
    return std::move(claim.value().lock);
}

void fail_setup(const tessil::Error& error) {
    // The panic hook writes the crash report and the standard panic message; the process then
    // ends here instead of unwinding through the window shell.
    try {
        // The panic is raised for its hook and caught at once, which lets control reach the exit
        // call below.
        tessil::panic(fmt::format("Failed to setup app: {}", error.text()));
    } catch (const tessil::PanicException&) {
    }
    exit_process(101);
}

tessil::ErrorOr<void> setup_app(const AppHandle& app) {
    // The first two callbacks borrow `app` because setup_core runs them before it returns. The
    // hls_ready callback is handed to background work that can outlive this call, so it owns a
    // copy of the handle.
    CoreSetupOptions options{
        .data_dir = app.data_dir(),
        .temp_dir = app.temp_dir(),
        .models_dir = resolve_models_dir(),
        .after_start_recorded = [&app] { start_quit_self_test(app); },
        .register_state =
            [&app](std::shared_ptr<AppState> state) {
                app.manage(std::move(state));
                return app.state<AppState>();
            },
        .emit_hls_ready =
            [events = std::make_shared<AppHandle>(app)](const tessil::Json& payload) {
                (void)events->emit("hls_ready", payload);
            },
    };
    auto state = setup_core(options);
    // fail_setup does not return, so the success value below is reached only with a working state.
    if (state.is_error())
        fail_setup(state.error());
    return {};
}

} // namespace pairwick
