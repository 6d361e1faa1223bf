#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_state.h"
#include "shell/application.h"
#include "shell/single_instance.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// What the native core's start-up needs from whoever hosts it: the window application or the
// headless command harness (tools/pairwick-ipc), which has no window.
struct CoreSetupOptions {
    // The application data folder (app_folders: XDG data folder, or ./data without a home).
    std::filesystem::path data_dir;
    // The private temporary folder (app_folders' temp_dir()).
    std::filesystem::path temp_dir;
    // The model files' folder (resolve_models_dir()).
    std::filesystem::path models_dir;
    // Runs right after the crash reporter has recorded the start: the window's quit self-test.
    std::function<void()> after_start_recorded;
    // Registers the new state with the host and returns the registered one (the first one when a
    // state was registered before). Unset: the new state counts as registered.
    std::function<std::shared_ptr<AppState>(std::shared_ptr<AppState>)> register_state;
    // Where "hls_ready" of the start-up prewarm goes; unset: nowhere.
    std::function<void(const tessil::Json&)> emit_hls_ready;
};

// The window-free start-up, in order: crash reporter and "старт {version}"; the soft descriptor
// limit raised to the hard one; the one-time cache
// wipes; cache pruning; "SQLite DB Path: {}" and "ONNX Models Path: {}" on stdout; the file
// journal replayed when this process holds the instance lock (else left alone); the data
// folder created (0700) and secured, its files 0600; the catalogue opened and migrated; the data
// folder secured again; the ONNX Runtime environment recorded and the engine sized; the scan
// flags and the last-scan slot; the media server started on loopback ("HLS HTTP server listening on
// http://127.0.0.1:{port}" on stdout, without the token; its base URL goes into AppState, which
// stays empty when it failed); AppState built and registered; orphaned ffmpeg encoders of earlier
// runs killed; leftover temporary files swept; the maintenance loop started; the HLS prewarm of
// the catalogue's non-native videos queued. Only the catalogue can make it fail, with its own
// text; nothing after that step has run then.
tessil::ErrorOr<std::shared_ptr<AppState>> setup_core(const CoreSetupOptions& options);

// For a host without the window shell: the instance lock, held for the host's whole run so that
// it replays the journal only when no other instance runs and no later start replays its own
// batches. Null when another process holds it or it cannot be taken.
std::unique_ptr<InstanceLock> claim_headless_instance(const std::filesystem::path& data_dir);

// The window application's setup step: setup_core with the shell's folders, the quit self-test
// and the shell's managed state. A failure leaves a crash report ("Failed to setup app: {}")
// and ends the process with status 101; it never returns an error to the shell.
tessil::ErrorOr<void> setup_app(const AppHandle& app);

// Writes the crash report of a failed start-up and ends the process with status 101.
[[noreturn]] void fail_setup(const tessil::Error& error);

} // namespace pairwick
