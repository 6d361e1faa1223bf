#include "commands/scan_commands.h"

#include <utility>

#include "app/app_state.h"
#include "app/diagnostics/crash_reporter.h"
#include "clustering/cluster_items.h"
#include "commands/duplicate_group_records.h"
#include "commands/hls_commands.h"
#include "commands/path_scope_guard.h"
#include "db/catalogue_statements.h"
#include "scanner/last_scan.h"
#include "scanner/scan_driver.h"
#include "video/hls_prewarm.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

namespace {

// The records' own writer fixes the number forms; the reply is its text as it stands.
ReplyValue groups_reply(std::vector<DuplicateGroup> groups) {
    return ReplyValue::written(serialize_duplicate_groups(std::move(groups)));
}

// What the regrouping works on: its own references, taken under the last-scan lock.
struct ClusteringJob {
    LastScan::Rows rows;
    std::vector<std::string> a_roots;
    std::vector<std::string> b_roots;
};

// Kept out of the coroutine: no co_return runs while the guard is alive.
ErrorOr<std::optional<ClusteringJob>> take_clustering_job(AppState& state) {
    auto slot = state.last_scan->lock();
    if (slot.was_poisoned())
        return Error(std::string(kLastScanPoisoned));
    if (!slot->has_value())
        return std::optional<ClusteringJob>{};
    const LastScan& last = **slot;
    ClusteringJob job{last.rows(), {last.root_a}, last.b_side_roots};
    job.a_roots.insert(job.a_roots.end(), last.a_side_extra_roots.begin(),
                       last.a_side_extra_roots.end());
    return std::optional<ClusteringJob>(std::move(job));
}

tessil::Task<ErrorOr<ReplyValue>> ready(ErrorOr<ReplyValue> reply) {
    co_return reply;
}

tessil::Task<ErrorOr<ReplyValue>> regroup(ClusteringJob inputs, double threshold,
                                          std::shared_ptr<const std::atomic<bool>> cancel) {
    auto job = tessil::spawn_blocking([inputs = std::move(inputs), threshold, cancel] {
        return cluster_items(inputs.rows, inputs.a_roots, inputs.b_roots, threshold, cancel);
    });
    auto grouped = co_await job.join();
    if (grouped.is_error())
        co_return grouped.error().with_prefix("Reclustering task failed");
    co_return groups_reply(grouped.release_value());
}

} // namespace

namespace commands {

tessil::Task<ErrorOr<ReplyValue>> start_scan(std::shared_ptr<AppState> state, StartScanArgs args,
                                             CommandHost& host) {
    ScanRequest request = std::move(args);
    request.window = &host.events();
    request.context = state->scan_context();
    request.hooks.record_action = [](std::string text) { record_action(std::move(text)); };
    // The host outlives every command task it serves.
    request.hooks.allow_asset_folder = [&host](const std::filesystem::path& folder) {
        host.allow_asset_folder(folder);
    };
    request.hooks.prewarm_videos = [state, &host](std::vector<std::string> paths) {
        spawn_hls_prewarm(hls_context_for(state.get(), hls_ready_emitter(host.events())),
                          state->scan_running, std::move(paths));
    };
    auto scan = run_scan(std::move(request));
    auto groups = co_await std::move(scan);
    co_return groups_reply(CO_TRY(std::move(groups)));
}

// A plain function: the lock and the flag are handled before the regrouping task starts.
tessil::Task<ErrorOr<ReplyValue>> recluster(std::shared_ptr<AppState> state, ReclusterArgs args) {
    auto taken = take_clustering_job(*state);
    if (taken.is_error())
        return ready(taken.release_error());
    std::optional<ClusteringJob> inputs = taken.release_value();
    if (!inputs)
        return ready(ReplyValue(Json::array()));
    // A cancel left from an earlier scan must not end the regrouping at once.
    state->scan_cancel->store(false, std::memory_order_seq_cst);
    return regroup(std::move(*inputs), args.threshold, state->scan_cancel);
}

tessil::Task<ErrorOr<Json>> cancel_scan(std::shared_ptr<AppState> state) {
    VERIFY(state->scan_cancel);
    state->scan_cancel->store(true, std::memory_order_seq_cst);
    co_return Json(nullptr);
}

tessil::Task<ErrorOr<Json>> clear_cache(std::shared_ptr<AppState> state) {
    VERIFY(state->db);
    // The writer may be held by a scan's upsert chunk: wait for it off the runtime's workers.
    auto task = tessil::run_blocking([db = state->db]() -> ErrorOr<Json> {
        TRY(catalogue_clear(*db));
        return Json(nullptr);
    });
    co_return co_await std::move(task);
}

} // namespace commands

} // namespace pairwick
