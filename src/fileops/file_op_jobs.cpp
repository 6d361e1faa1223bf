#include "fileops/file_op_jobs.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <uuid/uuid.h>

#include "db/catalogue_statements.h"
#include "fileops/safe_move.h"
#include "files/digests.h"
#include "platform/trash.h"
#include "tessil/fd.h"
#include "tessil/json.h"
#include "tessil/log.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

// How often a move looks for a free name before it gives the file up.
constexpr int kMaxNameAttempts = 16;
// How many copies across volumes are made before they are synced and renamed together, and
// may then stand at both places before their sources go: one sync of each folder per this many
// files, and at most this many files found twice after a power loss.
constexpr size_t kMaxPlacedCopies = 64;

bool exists_without_following(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file changed since the scan is reported instead of acted on.
// Times compare as the scan's row reuse compares them, so a row it reused within the tolerance,
// or a file dated before 1970 (read and stored as 0), still matches.
std::optional<std::string> changed_since_scan(const FileOpTarget& target,
                                              const FileSizeAndMtime& now) {
    if ((target.scanned_size && *target.scanned_size != now.size) ||
        (target.scanned_mtime && !is_same_mtime(std::max(*target.scanned_mtime, 0.0), now.mtime)))
        return fmt::format("{}: файл изменился после сканирования", target.path);
    return std::nullopt;
}

void forget_row(CatalogueDb& db, const std::string& path) {
    auto removed = catalogue_delete_path(db, path);
    if (removed.is_error())
        tessil::log_error_line(
            fmt::format("[delete] cache row for {}: {}", path, removed.error().text()));
}

// One transaction for the rows of a whole batch; when it fails, each row on its own, so that
// each failure is reported with its path.
void forget_rows(CatalogueDb& db, const std::vector<std::string>& paths) {
    if (catalogue_delete_paths(db, paths).is_error())
        for (const auto& path : paths)
            forget_row(db, path);
}

std::string random_eight_hex() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 8);
}

} // namespace

std::string collision_name(const std::string& final_name) {
    const size_t dot = final_name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    std::string stem = has_extension ? final_name.substr(0, dot) : final_name;
    if (stem.empty())
        stem = "file";
    if (has_extension)
        return fmt::format("{}_{}.{}", stem, random_eight_hex(), final_name.substr(dot + 1));
    return fmt::format("{}_{}", stem, random_eight_hex());
}

std::string serialize_file_op_result(const FileOpResult& result) {
    tessil::Json json = {{"processed", result.processed}, {"failed", result.failed}};
    return json.dump(-1, ' ', false, tessil::Json::error_handler_t::replace);
}

FileOpResult move_job(std::vector<FileOpTarget> targets, fs::path destination_dir,
                      JournalBatch batch, CatalogueDb& db) {
    // Per target: empty when processed, else its failure text.
    std::vector<std::string> failures(targets.size());
    // The catalogue rows of the files that left their place, deleted together at the end.
    std::vector<std::string> forgotten;
    // Copies across volumes written under their temporary names: synced together, then renamed,
    // then their sources removed after one sync of each folder.
    std::vector<PendingCopy> pending;
    std::vector<size_t> pending_targets;
    auto is_pending = [&](const fs::path& path) {
        return std::any_of(pending.begin(), pending.end(), [&](const PendingCopy& copy) {
            return copy.source == path || copy.destination == path;
        });
    };
    auto finish_pending = [&] {
        if (pending.empty())
            return;
        auto synced = sync_copies(pending);
        std::vector<PlacedCopy> placed;
        std::vector<size_t> placed_targets;
        for (size_t i = 0; i < pending.size(); ++i) {
            const size_t at = pending_targets[i];
            if (synced[i].is_error()) {
                failures[at] = fmt::format("{}: {}", targets[at].path, synced[i].error().text());
                continue;
            }
            // A name taken since the copy began: the synced copy tries others.
            fs::path destination = pending[i].destination;
            std::optional<PlacedCopy> copy;
            for (int attempt = 0; attempt < kMaxNameAttempts && !copy && failures[at].empty();
                 ++attempt) {
                if (attempt > 0)
                    destination = destination_dir /
                                  collision_name(fs::path(targets[at].path).filename().string());
                auto outcome = place_copy(pending[i], destination, copy);
                if (outcome.is_error())
                    failures[at] = fmt::format("{}: {}", targets[at].path, outcome.error().text());
            }
            if (!copy) {
                discard_copy(pending[i]);
                if (failures[at].empty())
                    failures[at] = fmt::format("{}: не найдено свободное имя в {}",
                                               targets[at].path, destination_dir.string());
                continue;
            }
            batch.queue_move_record(targets[at].path, destination.string());
            placed.push_back(std::move(*copy));
            placed_targets.push_back(at);
        }
        pending.clear();
        pending_targets.clear();
        // Every source that goes has its move record in the journal first.
        batch.flush();
        auto finished = finish_moves(placed);
        for (size_t i = 0; i < placed.size(); ++i) {
            const size_t at = placed_targets[i];
            if (finished[i].is_error())
                failures[at] = fmt::format("{}: {}", targets[at].path, finished[i].error().text());
            else
                forgotten.push_back(targets[at].path);
        }
    };
    for (size_t at = 0; at < targets.size(); ++at) {
        const FileOpTarget& target = targets[at];
        // A target that is the source or the destination of a pending copy sees that move ended.
        if (is_pending(fs::path(target.path)))
            finish_pending();
        auto status = read_size_and_mtime(target.path);
        if (!status) {
            forgotten.push_back(target.path);
            failures[at] = fmt::format("{}: файл не найден", target.path);
            continue;
        }
        const fs::path source(target.path);
        const std::string name = source.filename().string();
        if (name.empty() || name == "." || name == "..") {
            failures[at] = fmt::format("{}: некорректное имя файла", target.path);
            continue;
        }
        if (auto changed = changed_since_scan(target, *status)) {
            failures[at] = *changed;
            continue;
        }

        fs::path destination = destination_dir / name;
        std::optional<std::string> failure;
        std::optional<PendingCopy> copy;
        bool moved = false;
        for (int attempt = 0; attempt < kMaxNameAttempts && !moved && !failure; ++attempt) {
            if (attempt > 0 || exists_without_following(destination) || is_pending(destination))
                destination = destination_dir / collision_name(name);
            // Written, with the records queued before it, before the file can leave its place.
            batch.append_part_record(part_path_of(destination).string());
            auto outcome = start_move(source, destination, copy);
            if (outcome.is_error())
                failure = fmt::format("{}: {}", target.path, outcome.error().text());
            else
                moved = outcome.value() == MoveOutcome::Moved;
        }
        if (!moved) {
            failures[at] = failure.value_or(fmt::format("{}: не найдено свободное имя в {}",
                                                        target.path, destination_dir.string()));
            continue;
        }
        if (copy) {
            pending.push_back(std::move(*copy));
            pending_targets.push_back(at);
            if (pending.size() >= kMaxPlacedCopies)
                finish_pending();
        } else {
            batch.queue_move_record(target.path, destination.string());
            forgotten.push_back(target.path);
        }
    }
    finish_pending();
    forget_rows(db, forgotten);
    batch.finish();

    FileOpResult result;
    for (size_t at = 0; at < targets.size(); ++at) {
        if (failures[at].empty())
            result.processed.push_back(targets[at].path);
        else
            result.failed.push_back(std::move(failures[at]));
    }
    return result;
}

FileOpResult delete_permanent_job(std::vector<FileOpTarget> targets, JournalBatch batch,
                                  CatalogueDb& db) {
    FileOpResult result;
    for (const FileOpTarget& target : targets) {
        if (auto status = read_size_and_mtime(target.path)) {
            if (auto changed = changed_since_scan(target, *status)) {
                result.failed.push_back(*changed);
                continue;
            }
            // unlink removes a symbolic link itself, never its target.
            if (::unlink(target.path.c_str()) != 0 && errno != ENOENT) {
                result.failed.push_back(
                    fmt::format("{}: {}", target.path, tessil::os_error_text(errno)));
                continue;
            }
        }
        forget_row(db, target.path);
        result.processed.push_back(target.path);
    }
    batch.finish();
    return result;
}

FileOpResult trash_job(std::vector<FileOpTarget> targets, JournalBatch batch, CatalogueDb& db) {
    FileOpResult result;
    for (const FileOpTarget& target : targets) {
        if (auto status = read_size_and_mtime(target.path)) {
            if (auto changed = changed_since_scan(target, *status)) {
                result.failed.push_back(*changed);
                continue;
            }
            auto trashed = move_to_trash(target.path);
            if (trashed.is_error()) {
                result.failed.push_back(fmt::format("{}: {}", target.path, trashed.error().text()));
                continue;
            }
        }
        forget_row(db, target.path);
        result.processed.push_back(target.path);
    }
    batch.finish();
    return result;
}

} // namespace pairwick
