#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "clustering/duplicate_group.h"
#include "db/catalogue_db.h"
#include "files/file_kind.h"
#include "scanner/scan_request.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr char kNoScanDir[] = "NO_SCAN_DIR";
inline constexpr char kScanFoldersOverlap[] = "SCAN_FOLDERS_OVERLAP";
inline constexpr char kEngineUnavailable[] =
    "Модель визуального поиска (SigLIP) не загружена. Проверьте папку models/";

// The roots of one scan, checked: every walked root is a readable folder and no two of them
// overlap. Every root is absolute, so that the catalogue, the last scan and the path scope
// guard see only absolute paths; the lists keep the order the roots were given in.
struct ScanRoots {
    std::string path_a;
    std::optional<std::string> path_b;
    std::vector<std::string> extra_paths;
    std::vector<std::string> walked;
    std::vector<std::string> a_side_extra;
    std::vector<std::string> b_side;
};

// "NO_SCAN_DIR" for a root that is missing, not a folder or cannot be made absolute,
// "SCAN_FOLDERS_OVERLAP" when one walked root lies inside another or equals it once links are
// resolved.
tessil::ErrorOr<ScanRoots> check_scan_roots(const ScanRequest& request);

// True when `a` and `b` name the same folder or one lies inside the other, compared by whole
// components after resolving links (the text as given when that fails).
bool roots_overlap(const std::string& a, const std::string& b);

struct PruneInput {
    std::string path_a;
    std::optional<std::string> path_b;
    std::vector<std::string> a_side_extra;
    std::vector<std::string> extra_paths;
    // The roots to walk again when the scan did not walk every kind.
    std::vector<std::string> walked_roots;
    KindFlags flags;
};

// Removes the rows of vanished files under the roots; gives how many went. When the scan saw
// only some kinds, the roots are walked again with every kind; a cancel during that walk
// leaves the catalogue untouched, since the walk did not reach every file that still exists.
// Blocks: run it on the blocking pool.
size_t prune_vanished_rows(CatalogueDb& db, const PruneInput& input,
                           const std::vector<std::string>& walked_files,
                           const std::vector<std::string>& unreadable_folders,
                           const std::atomic<bool>& cancel);

// The whole of one scan: checks, walk, reuse, the stages, prune, maintenance, exact copies,
// the last scan and the grouping. Fails with the error texts the page maps, among them
// "SCAN_CANCELLED".
tessil::Task<tessil::ErrorOr<std::vector<DuplicateGroup>>> run_scan(ScanRequest request);

} // namespace pairwick
