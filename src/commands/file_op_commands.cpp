#include "commands/file_op_commands.h"

#include <functional>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/path_scope_guard.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "fileops/file_journal.h"
#include "fileops/file_op_jobs.h"
#include "scanner/last_scan.h"

namespace pairwick {

namespace {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

Json file_op_result_json(const FileOpResult& result) {
    return Json{{"processed", result.processed}, {"failed", result.failed}};
}

// What the scan saw of each file: the last scan's row, else the catalogue's.
std::vector<FileOpTarget> targets_with_scanned_facts(AppState& state,
                                                     const std::vector<std::string>& files) {
    std::unordered_map<std::string, const CatalogueRow*> scanned;
    LastScan::Rows rows;
    {
        auto slot = state.last_scan->lock();
        if (!slot.was_poisoned() && slot->has_value())
            rows = (*slot)->rows();
    }
    if (rows) {
        std::unordered_set<std::string_view> wanted(files.begin(), files.end());
        for (const CatalogueRow& row : *rows)
            if (wanted.contains(row.path))
                scanned.emplace(row.path, &row);
    }
    std::vector<FileOpTarget> targets;
    targets.reserve(files.size());
    for (const std::string& file : files) {
        FileOpTarget target{file, std::nullopt, std::nullopt};
        std::optional<CatalogueRow> stored;
        const CatalogueRow* row = nullptr;
        if (auto it = scanned.find(file); it != scanned.end()) {
            row = it->second;
        } else if (auto found = catalogue_get(*state.db, file);
                   !found.is_error() && found.value()) {
            stored = std::move(*found.release_value());
            row = &*stored;
        }
        if (row) {
            target.scanned_size = row->size;
            target.scanned_mtime = row->mtime;
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Drops the processed paths from the last scan; a poisoned or empty slot is left as it is. The
// lock is held for no copy: `show_in_folder` takes it on the window's event loop.
void forget_paths_in_last_scan(AppState& state, const std::vector<std::string>& processed) {
    if (processed.empty())
        return;
    const std::unordered_set<std::string> gone(processed.begin(), processed.end());
    for (;;) {
        std::optional<LastScan> seen;
        {
            auto slot = state.last_scan->lock();
            if (slot.was_poisoned() || !slot->has_value())
                return;
            if ((*slot)->remove_paths_in_place(gone))
                return;
            seen = **slot;
        }
        // Holders of the list (a regrouping in progress) keep it unchanged: copy it, unlocked.
        auto kept = std::make_shared<std::vector<CatalogueRow>>();
        kept->reserve(seen->rows()->size());
        for (const CatalogueRow& row : *seen->rows())
            if (!gone.contains(row.path))
                kept->push_back(row);
        std::optional<LastScan> trimmed = seen->with_rows(std::move(kept));
        {
            auto slot = state.last_scan->lock();
            if (slot.was_poisoned() || !slot->has_value())
                return;
            // A scan that ended meanwhile replaced the list: trim the new one instead.
            if ((*slot)->rows() != seen->rows())
                continue;
            // The old list leaves with `trimmed`, after the lock.
            std::swap(*slot, trimmed);
        }
        return;
    }
}

// The job on the blocking pool, its checks first (the scope guard queries the catalogue and the
// file system), then the processed paths leave the last scan, all off the runtime's workers.
// `operation` names the job in the text of a job that ended abnormally.
tessil::Task<ErrorOr<Json>> run_file_op(std::shared_ptr<AppState> state, std::string_view operation,
                                        std::function<ErrorOr<FileOpResult>()> work) {
    auto job = tessil::spawn_blocking([state, work = std::move(work)]() -> ErrorOr<FileOpResult> {
        FileOpResult result = TRY(work());
        forget_paths_in_last_scan(*state, result.processed);
        return result;
    });
    auto finished = co_await job.join();
    if (finished.is_error())
        co_return finished.error().with_prefix(fmt::format("{} task panicked", operation));
    const FileOpResult result = CO_TRY(finished.release_value());
    co_return file_op_result_json(result);
}

enum class DeleteMode { Trash, Permanent };

tessil::Task<ErrorOr<Json>> delete_batch(std::shared_ptr<AppState> state,
                                         std::vector<std::string> files, DeleteMode mode) {
    const bool permanent = mode == DeleteMode::Permanent;
    auto task = run_file_op(state, "delete", [state, files, permanent]() -> ErrorOr<FileOpResult> {
        TRY(check_paths_in_scope(*state->db, *state->last_scan, files));
        auto targets = targets_with_scanned_facts(*state, files);
        auto batch = TRY(
            journal_begin_batch(permanent ? "delete_permanent" : "delete", files, state->data_dir));
        if (permanent)
            return delete_permanent_job(std::move(targets), std::move(batch), *state->db);
        return trash_job(std::move(targets), std::move(batch), *state->db);
    });
    co_return co_await std::move(task);
}

} // namespace

namespace commands {

tessil::Task<ErrorOr<Json>> delete_files(std::shared_ptr<AppState> state, FileListArgs args) {
    return delete_batch(std::move(state), std::move(args.files), DeleteMode::Trash);
}

tessil::Task<ErrorOr<Json>> delete_files_permanent(std::shared_ptr<AppState> state,
                                                   FileListArgs args) {
    return delete_batch(std::move(state), std::move(args.files), DeleteMode::Permanent);
}

tessil::Task<ErrorOr<Json>> move_files(std::shared_ptr<AppState> state, MoveFilesArgs args) {
    auto work = [state, files = std::move(args.files),
                 dest_dir = std::move(args.dest_dir)]() -> ErrorOr<FileOpResult> {
        if (!is_folder(dest_dir))
            return Error("NO_DEST_DIR");
        TRY(check_paths_in_scope(*state->db, *state->last_scan, files));
        auto targets = targets_with_scanned_facts(*state, files);
        auto batch = TRY(journal_begin_batch("move", files, state->data_dir));
        return move_job(std::move(targets), dest_dir, std::move(batch), *state->db);
    };
    auto task = run_file_op(state, "move", std::move(work));
    co_return co_await std::move(task);
}

} // namespace commands

} // namespace pairwick
