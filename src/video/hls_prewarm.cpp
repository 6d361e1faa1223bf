/*
 * Starts HLS encodes of short videos ahead of demand. prewarm_hls picks the candidates on the
 * blocking pool, then takes a prewarm permit for each before spawning its task. Each task waits
 * for quiet, checks the free transcode slots and hands over to start_hls, which takes a transcode
 * permit of its own.
 */
#include "video/hls_prewarm.h"

#include <algorithm>
#include <utility>

#include "video/child_reaper.h"
#include "video/mosaic_active_flag.h"
#include "video/transcode_slots.h"
#include "video/video_probe.h"

namespace pairwick {

namespace {

tessil::Task<void> prewarm_one(HlsContext context, std::string path, tessil::SemaphorePermit permit,
                               std::shared_ptr<std::atomic<bool>> scan_running) {
    while (mosaic_active_flag().load(std::memory_order_relaxed) || scan_running->load())
        co_await tessil::sleep_for(kPrewarmPause);
    // The wait above may have been long, so ended encoders are cleared before the free slots are
    // counted.
    reap_finished_children();
    // This only looks and reserves nothing: with one slot free the video is skipped, with two
    // start_hls goes on to compete for one.
    if (transcode_slots().available() >= kPrewarmFreeSlotsNeeded) {
        auto starting = start_hls(std::move(context), std::move(path), kPrewarmWidth);
        (void)co_await std::move(starting);
    }
    permit.release();
}

} // namespace

tessil::AsyncSemaphore& prewarm_slots() {
    static auto* slots = new tessil::AsyncSemaphore(kPrewarmSlots);
    return *slots;
}

std::vector<std::string> prewarm_candidates(CatalogueDb& db,
                                            const std::vector<std::string>& paths) {
    std::vector<std::pair<double, std::string>> candidates;
    for (const std::string& path : paths) {
        auto facts = lookup_cached_video_info(db, path);
        if (facts.is_error() || !facts.value())
            continue;
        const double duration = facts.value()->duration;
        // Of 40, 0, 300 and 301 seconds, 40 and 300 stay. NaN fails the test too, so it cannot
        // upset the sort.
        if (duration > 0 && duration <= kPrewarmLongestSeconds)
            candidates.emplace_back(duration, path);
    }
    // Only durations are compared; comparing whole pairs would order equal durations by path.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    ordered.reserve(candidates.size());
    for (auto& candidate : candidates)
        ordered.push_back(std::move(candidate.second));
    return ordered;
}

tessil::Task<void> prewarm_hls(HlsContext context, std::shared_ptr<std::atomic<bool>> scan_running,
                               std::vector<std::string> paths) {
    // prewarm_one reads the flag without a null check, so a missing one becomes a flag that stays
    // false.
    if (!scan_running)
        scan_running = std::make_shared<std::atomic<bool>>(false);
    reap_finished_children();
    if (!context.db)
        co_return;
    auto choosing = tessil::run_blocking(
        [db = context.db, paths = std::move(paths)] { return prewarm_candidates(*db, paths); });
    auto chosen = co_await std::move(choosing);
    if (chosen.is_error())
        co_return;
    for (std::string& path : chosen.value()) {
        // Waiting here rather than in the task keeps the number of tasks down: with five
        // candidates, the third is spawned once one of the first two gives its permit back.
        auto acquiring = acquire_permit(prewarm_slots());
        auto acquired = co_await std::move(acquiring);
        if (acquired.is_error())
            co_return;
        (void)tessil::spawn(
            prewarm_one(context, std::move(path), acquired.release_value(), scan_running));
    }
}

void spawn_hls_prewarm(HlsContext context, std::shared_ptr<std::atomic<bool>> scan_running,
                       std::vector<std::string> paths) {
    (void)tessil::spawn(prewarm_hls(std::move(context), std::move(scan_running), std::move(paths)));
}

} // namespace pairwick
