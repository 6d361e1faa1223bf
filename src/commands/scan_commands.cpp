#include "commands/scan_commands.h"

#include <utility>

#include "clustering/cluster_items.h"
#include "app/app_state.h"
#include "commands/duplicate_group_records.h"
#include "commands/path_scope_guard.h"
#include "scanner/last_scan.h"
#include "scanner/scan_driver.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

namespace {

// The records' own writer fixes the number forms; the reply carries the same values.
Json groups_json(std::vector<DuplicateGroup> groups) {
    return Json::parse(serialize_duplicate_groups(std::move(groups)));
}

} // namespace

tessil::Task<ErrorOr<Json>> start_scan_reply(std::shared_ptr<AppState> state, EventSink& window,
                                             StartScanArgs args, ScanHooks hooks) {
    ScanRequest request;
    request.window = &window;
    request.context = state->scan_context();
    request.path_a = std::move(args.path_a);
    request.path_b = std::move(args.path_b);
    request.extra_paths = std::move(args.extra_paths);
    request.ref_paths = std::move(args.ref_paths);
    request.scan_photos = args.scan_photos;
    request.scan_videos = args.scan_videos;
    request.scan_audio = args.scan_audio;
    request.scan_docs = args.scan_docs;
    request.scan_others = args.scan_others;
    request.threshold = args.threshold;
    request.hooks = std::move(hooks);
    auto scan = run_scan(std::move(request));
    auto groups = co_await std::move(scan);
    if (groups.is_error())
        co_return groups.release_error();
    co_return groups_json(groups.release_value());
}

namespace {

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

} // namespace

namespace {

tessil::Task<ErrorOr<Json>> ready(ErrorOr<Json> reply) {
    co_return reply;
}

tessil::Task<ErrorOr<Json>> regroup(ClusteringJob inputs, double threshold,
                                    std::shared_ptr<const std::atomic<bool>> cancel) {
    auto job = tessil::spawn_blocking([inputs = std::move(inputs), threshold, cancel] {
        return cluster_items(inputs.rows, inputs.a_roots, inputs.b_roots, threshold, cancel);
    });
    auto grouped = co_await job.join();
    if (grouped.is_error())
        co_return Error::formatted("Reclustering task failed: {}", grouped.error().text());
    co_return groups_json(grouped.release_value());
}

} // namespace

// A plain function: the lock and the flag are handled before the regrouping task starts.
tessil::Task<ErrorOr<Json>> recluster_reply(std::shared_ptr<AppState> state, double threshold) {
    auto taken = take_clustering_job(*state);
    if (taken.is_error())
        return ready(taken.release_error());
    std::optional<ClusteringJob> inputs = taken.release_value();
    if (!inputs)
        return ready(Json::array());
    // A cancel left from an earlier scan must not end the regrouping at once; a running scan's
    // pending cancel is its own and stays.
    if (!state->scan_running->load())
        state->scan_cancel->store(false);
    return regroup(std::move(*inputs), threshold, state->scan_cancel);
}

} // namespace pairwick
