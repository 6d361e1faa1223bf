#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fileops/file_journal.h"

namespace pairwick {

struct CatalogueDb;

// The outcome of one batch: every target ends in exactly one of the two lists, in input order.
struct FileOpResult {
    std::vector<std::string> processed;
    // "{path}: {reason}"
    std::vector<std::string> failed;

    bool operator==(const FileOpResult&) const = default;
};

// {"processed":[...],"failed":[...]}: compact, keys in this order.
std::string serialize_file_op_result(const FileOpResult& result);

// One file of a batch, with what the scan saw of it. A file whose size or modification time
// no longer match is left alone and reported, so a file changed after the scan is never lost.
struct FileOpTarget {
    std::string path;
    std::optional<uint64_t> scanned_size;
    std::optional<double> scanned_mtime;
};

FileOpResult move_job(std::vector<FileOpTarget> targets, std::filesystem::path destination_dir,
                      JournalBatch batch, CatalogueDb& db);
FileOpResult delete_permanent_job(std::vector<FileOpTarget> targets, JournalBatch batch,
                                  CatalogueDb& db);
FileOpResult trash_job(std::vector<FileOpTarget> targets, JournalBatch batch, CatalogueDb& db);

// The destination's new final name when the first one is taken: "{stem}_{8 hex}.{ext}", or
// "{stem}_{8 hex}" without an extension; the stem of a name without one is "file".
std::string collision_name(const std::string& final_name);

} // namespace pairwick
