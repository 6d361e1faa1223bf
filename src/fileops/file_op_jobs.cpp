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
    FileOpResult result;
    for (const FileOpTarget& target : targets) {
        auto status = read_size_and_mtime(target.path);
        if (!status) {
            forget_row(db, target.path);
            result.failed.push_back(fmt::format("{}: файл не найден", target.path));
            continue;
        }
        const fs::path source(target.path);
        const std::string name = source.filename().string();
        if (name.empty() || name == "." || name == "..") {
            result.failed.push_back(fmt::format("{}: некорректное имя файла", target.path));
            continue;
        }
        if (auto changed = changed_since_scan(target, *status)) {
            result.failed.push_back(*changed);
            continue;
        }

        fs::path destination = destination_dir / name;
        std::optional<std::string> failure;
        bool moved = false;
        for (int attempt = 0; attempt < kMaxNameAttempts && !moved && !failure; ++attempt) {
            if (attempt > 0 || exists_without_following(destination))
                destination = destination_dir / collision_name(name);
            batch.append_record({{"part", part_path_of(destination).string()}});
            auto outcome = move_file_safely(source, destination);
            if (outcome.is_error())
                failure = fmt::format("{}: {}", target.path, outcome.error().text());
            else
                moved = outcome.value() == MoveOutcome::Moved;
        }
        if (!moved) {
            result.failed.push_back(failure.value_or(fmt::format(
                "{}: не найдено свободное имя в {}", target.path, destination_dir.string())));
            continue;
        }
        batch.append_record({{"move", {target.path, destination.string()}}});
        forget_row(db, target.path);
        result.processed.push_back(target.path);
    }
    batch.finish();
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
