/*
 * Runs one whole scan, from checking the requested folders to the groups of duplicates. The roots
 * are validated and walked, and every walked file either keeps its catalogue row or goes to a
 * stage; the stages run one after another and add their rows to one vector. Rows of vanished files
 * are then pruned, exact copies confirmed, the rows stored as the last scan and finally clustered.
 * Blocking steps run on the blocking pool while the coroutine awaits them. The cancel flag is
 * shared with other scans, so the driver keeps its own memory of a cancel and checks it between
 * steps.
 */
#include "scanner/scan_driver.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "clustering/cluster_items.h"
#include "db/catalogue_statements.h"
#include "onnx_engine/siglip_engine.h"
#include "scanner/document_stage.h"
#include "scanner/exact_copies.h"
#include "scanner/last_scan.h"
#include "scanner/other_files_stage.h"
#include "scanner/photo_stage.h"
#include "scanner/row_reuse.h"
#include "scanner/scan_progress.h"
#include "scanner/video_prewarm.h"
#include "scanner/video_stage.h"
#include "scanner/walk.h"
#include "tessil/log.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `status` follows symbolic links, so a link to a folder passes. With the error code a missing
// path gives false rather than an exception.
bool is_readable_folder(const std::string& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    return !error && fs::is_directory(status);
}

// Resolves symbolic links so that two names of one folder compare equal; a path that cannot be
// resolved is compared as written.
fs::path comparable_path(const std::string& text) {
    std::error_code error;
    fs::path canonical = fs::canonical(text, error);
    return error ? fs::path(text) : canonical;
}

// `text` as an absolute path without "." components and repeated or trailing separators, so
// that a folder gives the same catalogue keys however it was named. ".." is resolved through
// the file system, since the parent of a symbolic link is not its target's parent.
ErrorOr<std::string> absolute_root(const std::string& text) {
    if (text.empty())
        return Error(kNoScanDir);
    std::error_code error;
    const fs::path absolute = fs::absolute(text, error);
    if (error)
        return Error(kNoScanDir);
    // One ".." sends the whole path through `canonical`, which needs it to exist. If `/a/link`
    // points to `/x/y`, then `/a/link/..` is `/x`, where cutting the text would give `/a`.
    for (const fs::path& part : absolute) {
        if (part == "..") {
            fs::path canonical = fs::canonical(absolute, error);
            if (error)
                return Error(kNoScanDir);
            return canonical.string();
        }
    }
    std::string normal = absolute.lexically_normal().string();
    // `lexically_normal` keeps a trailing separator: "/data/pics/" loses it here, while "/" stays
    // as it is.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// Keeps the order of `texts`; the first path that fails makes the whole list fail.
ErrorOr<std::vector<std::string>> absolute_roots(const std::vector<std::string>& texts) {
    std::vector<std::string> roots;
    roots.reserve(texts.size());
    for (const std::string& text : texts)
        roots.push_back(TRY(absolute_root(text)));
    return roots;
}

// Compares whole components, not characters: "/data/pic" is a prefix of "/data/pic/old" but not of
// "/data/pictures". Equal paths are prefixes of each other.
bool starts_with_components(const fs::path& whole, const fs::path& prefix) {
    auto at = whole.begin();
    for (const fs::path& part : prefix) {
        // A trailing separator gives an empty last component.
        if (part.empty())
            continue;
        if (at == whole.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

// True when the walk was asked to leave out no kind; prune_vanished_rows relies on this to take
// the walk's list as complete.
bool all_kinds(const KindFlags& flags) {
    return flags.photos && flags.videos && flags.audio && flags.documents && flags.others;
}

// Stores false into the running flag on every way out of the scan.
class RunningFlagReset {
  public:
    explicit RunningFlagReset(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
    // A copy would clear the flag at its own end, possibly while the scan still runs.
    RunningFlagReset(const RunningFlagReset&) = delete;
    RunningFlagReset& operator=(const RunningFlagReset&) = delete;
    ~RunningFlagReset() { m_flag->store(false); }

  private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

// The engine warm-up thread. The scan never waits for it: at the end its handle goes to a
// detached thread that joins it.
class WarmUpGuard {
  public:
    WarmUpGuard() = default;
    WarmUpGuard(const WarmUpGuard&) = delete;
    WarmUpGuard& operator=(const WarmUpGuard&) = delete;
    ~WarmUpGuard() {
        // Destroying a joinable thread ends the program, and joining it here would delay the
        // scan's result. A guard that was not started has nothing to hand over.
        if (m_thread.joinable())
            std::thread([thread = std::move(m_thread)]() mutable { thread.join(); }).detach();
    }

    // Start a guard once at most: assigning over a joinable thread ends the program. The thread
    // shares ownership of the engine, which therefore survives a warm-up that outlasts the scan.
    void start(std::shared_ptr<SiglipEngine> engine) {
        m_thread = std::thread([engine = std::move(engine)] { warm_up_siglip_pool(engine); });
    }

  private:
    std::thread m_thread;
};

// Kept out of the coroutine: no co_return runs while the guard is alive.
ErrorOr<void> store_last_scan(const ScanContext& context, LastScan last) {
    auto slot = context.last_scan->lock();
    if (slot.was_poisoned())
        return Error("last_scan mutex poisoned");
    *slot = std::move(last);
    // The count rises after the slot is filled and while the lock is still held: a reader that
    // sees the new count and then locks the slot finds this scan's value or a later one.
    last_scan_stores().fetch_add(1, std::memory_order_release);
    return {};
}

// The shared cancel flag as this scan saw it. Another scan clears the flag when it starts, so
// a cancel that cut a step of this scan short is remembered here: the scan then ends at its
// next check rather than prune or store lists that lack files.
class SeenCancel {
  public:
    explicit SeenCancel(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}

    // Sticky: a later false does not undo an earlier true.
    void note(bool cut_short) { m_seen = m_seen || cut_short; }
    // Remembers the answer, so a cancel seen at one check still holds at the next if the flag is
    // cleared in between. `m_seen` has no lock: call this from the coroutine, not from the jobs,
    // which get the raw flag.
    bool is_set() {
        m_seen = m_seen || m_flag->load();
        return m_seen;
    }

  private:
    std::shared_ptr<std::atomic<bool>> m_flag;
    bool m_seen{false};
};

// `lists` holds its own copies of the paths, so the stages can move them away while `files` stays
// whole for the summary and the prune.
struct WalkedFiles {
    std::shared_ptr<const std::vector<std::string>> files;
    std::vector<std::string> unreadable_folders;
    ScanStageLists lists;
};

// The walk of every root and the per-file pass. A walk cut short by a cancel ends the scan
// here even when another scan has cleared the flag since: its list lacks files that exist.
ErrorOr<WalkedFiles> walk_and_sort(CatalogueDb& db, const std::vector<std::string>& roots,
                                   KindFlags flags, const std::atomic<bool>& cancel) {
    RootWalk walk = walk_roots(roots, flags, cancel);
    if (walk.cut_short || cancel.load())
        return Error(kScanCancelled);
    WalkedFiles walked;
    walked.files = std::make_shared<const std::vector<std::string>>(std::move(walk.files));
    walked.unreadable_folders = std::move(walk.unreadable_folders);
    // `walk.facts` is matched to the files by index, so neither list may be reordered or filtered
    // on its own before this call; differing sizes panic.
    walked.lists = TRY(build_stage_lists(db, *walked.files, walk.facts, cancel));
    return walked;
}

ScanProgress progress_of(uint64_t current, uint64_t total, const char* kind) {
    return ScanProgress{current, total, kind, std::nullopt};
}

} // namespace

// Overlap means equal or nested either way, once links are resolved: "/data" and "/data/pics"
// overlap, "/data/a" and "/data/b" do not.
bool roots_overlap(const std::string& a, const std::string& b) {
    const fs::path first = comparable_path(a);
    const fs::path second = comparable_path(b);
    return starts_with_components(first, second) || starts_with_components(second, first);
}

ErrorOr<ScanRoots> check_scan_roots(const ScanRequest& request) {
    ScanRoots roots;
    auto path_a = absolute_root(request.path_a);
    if (path_a.is_error() || !is_readable_folder(path_a.value()))
        return Error(kNoScanDir);
    roots.path_a = path_a.release_value();
    if (request.extra_paths)
        roots.extra_paths = TRY(absolute_roots(*request.extra_paths));
    // The extras belong to the B side when there is a `path_b`. Without one `b_side` stays empty
    // and `ref_paths` is not read, but the extras are still walked.
    if (request.path_b) {
        roots.path_b = TRY(absolute_root(*request.path_b));
        roots.b_side.push_back(*roots.path_b);
        roots.b_side.insert(roots.b_side.end(), roots.extra_paths.begin(), roots.extra_paths.end());
        if (request.ref_paths)
            roots.a_side_extra = TRY(absolute_roots(*request.ref_paths));
    }
    std::vector<std::string> order{roots.path_a};
    order.insert(order.end(), roots.a_side_extra.begin(), roots.a_side_extra.end());
    order.insert(order.end(), roots.extra_paths.begin(), roots.extra_paths.end());
    if (roots.path_b)
        order.push_back(*roots.path_b);

    // Testing each root against those accepted before it covers every pair once, and a folder
    // named twice is refused as overlapping itself. The first root was checked as a folder above.
    // For the others that check comes first, so a missing folder is reported as such and not as an
    // overlap.
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && !is_readable_folder(order[i]))
            return Error(kNoScanDir);
        for (const std::string& accepted : roots.walked)
            if (roots_overlap(order[i], accepted))
                return Error(kScanFoldersOverlap);
        roots.walked.push_back(order[i]);
    }
    return roots;
}

// Removes the rows of files gone from under the scanned roots and returns how many went. The
// unreadable folders are passed along because files below them are missing from the list without
// being known to be gone.
size_t prune_vanished_rows(CatalogueDb& db, const PruneInput& input,
                           const std::vector<std::string>& walked_files,
                           const std::vector<std::string>& unreadable_folders,
                           const std::atomic<bool>& cancel) {
    ExistingPaths existing;
    std::vector<std::string> unreadable;
    // Holds the paths that `existing` views when the walk is taken again.
    RootWalk walk;
    if (all_kinds(input.flags)) {
        // `existing` views the strings of the caller's list, which must stay alive and unchanged
        // until the last prune below; the scan's job holds it through a shared pointer.
        existing = existing_paths_from_list(walked_files);
        unreadable = unreadable_folders;
    } else {
        // A walk limited to some kinds cannot tell a vanished file from one it left out: after a
        // scan of photos alone, every video would look gone. The same roots are therefore walked
        // again for all kinds.
        walk = walk_roots(input.walked_roots, KindFlags::all(), cancel);
        // A cancelled walk stopped short: its list lacks files that still exist. The walk's own
        // mark counts, not the flag, which another scan may have cleared since.
        if (walk.cut_short)
            return 0;
        existing = existing_paths_from_list(walk.files);
        unreadable = std::move(walk.unreadable_folders);
    }

    // A prune that fails counts as 0 and does not stop those of the other roots.
    auto count = [](ErrorOr<size_t> pruned) { return pruned.is_error() ? 0 : pruned.value(); };
    std::optional<std::string_view> root_b;
    if (input.path_b)
        root_b = *input.path_b;
    size_t pruned = count(catalogue_prune_missing(db, input.path_a, root_b, existing, unreadable));
    for (const std::string& root : input.a_side_extra)
        pruned += count(catalogue_prune_missing(db, root, std::nullopt, existing, unreadable));
    for (const std::string& root : input.extra_paths)
        pruned += count(catalogue_prune_missing(db, root, std::nullopt, existing, unreadable));
    return pruned;
}

// The request is taken by value: the coroutine's frame then owns it across every suspension, where
// a reference could dangle.
tessil::Task<ErrorOr<std::vector<DuplicateGroup>>> run_scan(ScanRequest request) {
    const ScanContext context = request.context;
    // Recorded before the checks, so a request that is refused below leaves its record too.
    if (request.hooks.record_action)
        request.hooks.record_action(
            fmt::format("начат скан {}{}", request.path_a,
                        request.path_b ? fmt::format(" + {}", *request.path_b) : std::string()));
    const auto started = Clock::now();

    const ScanRoots roots = CO_TRY(check_scan_roots(request));
    if (request.hooks.allow_asset_folder)
        for (const std::string& root : roots.walked)
            request.hooks.allow_asset_folder(fs::path(root));

    if (!context.engine || !context.engine->available())
        co_return Error(kEngineUnavailable);
    EventSink& window = *request.window;
    CO_TRY(emit_scan_progress(window, progress_of(0, 100, "indexing")));

    const std::shared_ptr<std::atomic<bool>> cancel = context.scan_cancel;
    // Both flags change after the request has passed its checks and the first progress event has
    // gone out, so a refused request leaves them as they were. Clearing the cancel flag drops a
    // cancel meant for an earlier scan.
    cancel->store(false);
    context.scan_running->store(true);
    // Must follow the store above with no exit between them; from here each co_return clears the
    // running flag.
    RunningFlagReset running_reset(context.scan_running);
    WarmUpGuard warm_up;

    SeenCancel seen_cancel(cancel);

    // The walk, the lookups, the prune and every job after them block: they run on the
    // blocking pool, so that a scan never holds a runtime worker that other commands need.
    const KindFlags flags{request.scan_photos, request.scan_videos, request.scan_audio,
                          request.scan_docs, request.scan_others};
    // The job captures copies and shared pointers, so the blocking thread depends on nothing in
    // this frame.
    auto walk_job =
        tessil::run_blocking([db = context.db, walked_roots = roots.walked, flags, cancel] {
            return walk_and_sort(*db, walked_roots, flags, *cancel);
        });
    auto walked_all = co_await std::move(walk_job);
    WalkedFiles walk = CO_TRY(std::move(walked_all));
    const auto& walked = walk.files;
    ScanStageLists& lists = walk.lists;
    // Has to run while the reused rows are still in `lists`: the fingerprint indices point into
    // that vector, which is moved away further down.
    auto fingerprinting = run_text_fingerprint_pass(context.db, lists, cancel);
    auto fingerprinted = co_await std::move(fingerprinting);
    CO_TRY(std::move(fingerprinted));
    tessil::log_error_line(index_summary_line(walked->size(), lists, seconds_since(started)));
    drop_lists_without_stage(lists);
    // Counted after the lists without a stage are emptied; their files would otherwise raise the
    // total with no stage to count them off.
    const uint64_t all = files_to_process(lists);

    // A scan with nothing but other files left to analyse does not warm up the engine.
    if (!lists.photos.empty() || !lists.videos.empty() || !lists.documents.empty())
        warm_up.start(context.engine);
    // Reused rows count as done from the start: with 900 reused and 100 to analyse, progress
    // begins at 900 of 1000.
    auto counter = std::make_shared<std::atomic<uint64_t>>(lists.reused_rows.size());
    CO_TRY(emit_scan_progress(window, progress_of(lists.reused_rows.size(), all, "vectorizing")));

    std::vector<CatalogueRow> all_rows = std::move(lists.reused_rows);
    // Moves the list out, so a caller reads its size beforehand. The stages share one counter and
    // one total, which lets progress run on from stage to stage.
    auto stage_input = [&](std::vector<std::string>& files) {
        return StageInput{std::move(files), &window,   context.engine, counter, all,
                          cancel,           context.db};
    };
    auto keep_rows = [&all_rows](std::vector<CatalogueRow>& rows) {
        all_rows.insert(all_rows.end(), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
    };
    // Only a cancel leaves a photo or a document without a row.
    if (!lists.photos.empty()) {
        const size_t photo_count = lists.photos.size();
        auto stage = run_photo_stage(stage_input(lists.photos), std::make_shared<ScanTimings>());
        auto staged = co_await std::move(stage);
        std::vector<CatalogueRow> photo_rows = CO_TRY(std::move(staged));
        // 37 rows for 40 photos records a cancel even when another scan has cleared the flag by
        // now.
        seen_cancel.note(photo_rows.size() < photo_count);
        keep_rows(photo_rows);
    }
    // Stands outside the photo block, so a cancel during an earlier step also ends a scan that has
    // no photos.
    if (seen_cancel.is_set())
        co_return Error(kScanCancelled);
    if (!lists.documents.empty()) {
        const size_t document_count = lists.documents.size();
        auto stage = run_document_stage(stage_input(lists.documents));
        auto staged = co_await std::move(stage);
        std::vector<CatalogueRow> document_rows = CO_TRY(std::move(staged));
        seen_cancel.note(document_rows.size() < document_count);
        keep_rows(document_rows);
        if (seen_cancel.is_set())
            co_return Error(kScanCancelled);
    }
    if (!lists.videos.empty()) {
        // The result carries its own number of cancelled videos, so rows are not compared with
        // files here.
        auto stage = run_video_stage(stage_input(lists.videos));
        VideoStageResult staged = co_await std::move(stage);
        // No check follows: the other-files stage checks the flag itself, and the check after it
        // ends the scan.
        seen_cancel.note(staged.cancelled > 0);
        keep_rows(staged.rows);
    }
    if (!lists.others.empty()) {
        auto stage = run_other_files_stage(stage_input(lists.others));
        auto staged = co_await std::move(stage);
        std::vector<CatalogueRow> other_rows = CO_TRY(std::move(staged));
        keep_rows(other_rows);
        // The stage returns a cancel it saw as an error, passed on above. This check adds one
        // noted in the video stage or set since.
        if (seen_cancel.is_set())
            co_return Error(kScanCancelled);
    }

    if (request.hooks.prewarm_videos) {
        std::vector<std::string> prewarm = videos_to_prewarm(all_rows);
        if (!prewarm.empty()) {
            // Read before the list is moved into the hook.
            const size_t count = prewarm.size();
            request.hooks.prewarm_videos(std::move(prewarm));
            tessil::log_error_line(
                fmt::format("[scan] prewarm HLS: {} не-native видео (width 480)", count));
        }
    }

    PruneInput prune{roots.path_a,      roots.path_b, roots.a_side_extra,
                     roots.extra_paths, roots.walked, flags};
    auto prune_job =
        tessil::run_blocking([db = context.db, prune = std::move(prune), walked,
                              unreadable = std::move(walk.unreadable_folders), cancel] {
            return prune_vanished_rows(*db, prune, *walked, unreadable, *cancel);
        });
    auto pruned = co_await std::move(prune_job);
    // A failed prune does not fail the scan, whose rows are already complete.
    if (!pruned.is_error() && pruned.value() > 0)
        tessil::log_error_line(
            fmt::format("[scan] database: pruned {} dead cache entries", pruned.value()));

    // Follows the prune, whose deletions can leave free space in the database. The outcome is
    // dropped, since the groups do not depend on it.
    auto maintenance =
        tessil::spawn_blocking([db = context.db] { catalogue_vacuum_if_bloated(*db); });
    auto maintained = co_await maintenance.join();
    (void)maintained;

    CO_TRY(emit_scan_progress(window, progress_of(all, all, "clustering")));

    // The rows are moved through the check and come back in its result; `all_rows` must not be
    // used after this. `mutable` lets the lambda move its capture on.
    auto exact_job = tessil::spawn_blocking([rows = std::move(all_rows), cancel]() mutable {
        return confirm_exact_copies(std::move(rows), *cancel);
    });
    auto confirmed = co_await exact_job.join();
    if (confirmed.is_error())
        co_return confirmed.error().with_prefix("Exact copy check failed");
    ExactCopyCheck checked = confirmed.release_value();
    // Checked before the store below, so that a confirmation cut short does not replace the
    // previous last scan.
    seen_cancel.note(checked.cut_short);
    if (seen_cancel.is_set())
        co_return Error(kScanCancelled);

    // The first time in the closing log line runs from here and so covers the store and the
    // clustering; the second runs from the start of the request.
    const auto grouping_started = Clock::now();
    auto shared_rows = std::make_shared<std::vector<CatalogueRow>>(std::move(checked.rows));
    // Stored ahead of the clustering: if that fails or is cancelled, the rows of this scan are
    // still kept as the last scan.
    CO_TRY(store_last_scan(context,
                           LastScan(roots.path_a, roots.a_side_extra, roots.b_side, shared_rows)));

    // The same split into A and B roots as in the stored scan; `b_side` is empty when no second
    // folder was given.
    std::vector<std::string> a_roots{roots.path_a};
    a_roots.insert(a_roots.end(), roots.a_side_extra.begin(), roots.a_side_extra.end());
    auto grouping_job =
        tessil::spawn_blocking([rows = shared_rows, a_roots = std::move(a_roots),
                                b_roots = roots.b_side, threshold = request.threshold, cancel] {
            return cluster_items(rows, a_roots, b_roots, threshold, cancel);
        });
    auto grouped = co_await grouping_job.join();
    if (grouped.is_error())
        co_return grouped.error().with_prefix("Clustering task failed");
    // A cancel during the clustering discards the groups, while the last scan stored above stays.
    if (seen_cancel.is_set())
        co_return Error(kScanCancelled);

    std::vector<DuplicateGroup> groups = grouped.release_value();
    tessil::log_error_line(fmt::format("[scan] clustering: {} групп · {:.2f}s   ║   ИТОГО: {} "
                                       "файлов за {:.2f}s",
                                       groups.size(), seconds_since(grouping_started),
                                       walked->size(), seconds_since(started)));
    co_return groups;
}

} // namespace pairwick
