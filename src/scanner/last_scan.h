#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/catalogue_row.h"

namespace pairwick {

// How many times a last scan has been stored in this process: what was decided from the roots
// read after this count was taken holds until it changes. Read without a lock.
inline std::atomic<uint64_t>& last_scan_stores() {
    static std::atomic<uint64_t> stores{0};
    return stores;
}

// The most recent finished scan: its roots and every file it ended with. The set of the rows'
// paths is built once here, beside the rows, so the path scope guard never rebuilds it per call;
// rows and set change only together (`remove_paths_in_place`, `with_rows`).
struct LastScan {
    using Rows = std::shared_ptr<const std::vector<CatalogueRow>>;
    using PathSet = std::shared_ptr<const std::unordered_set<std::string>>;

    std::string root_a;
    std::vector<std::string> a_side_extra_roots;
    std::vector<std::string> b_side_roots;

    // A list made for this slot: while nobody else holds it, it is trimmed in place.
    LastScan(std::string root_a_, std::vector<std::string> a_side_extra_roots_,
             std::vector<std::string> b_side_roots_,
             std::shared_ptr<std::vector<CatalogueRow>> rows)
        : LastScan(std::move(root_a_), std::move(a_side_extra_roots_), std::move(b_side_roots_),
                   Rows(rows), rows != nullptr) {}
    // A list that may be shared, or made const: the first trim copies it.
    LastScan(std::string root_a_, std::vector<std::string> a_side_extra_roots_,
             std::vector<std::string> b_side_roots_, Rows rows)
        : LastScan(std::move(root_a_), std::move(a_side_extra_roots_), std::move(b_side_roots_),
                   std::move(rows), false) {}

    // The shared row list; holders keep their reference after the slot changes.
    const Rows& rows() const { return m_rows; }
    // The shared set of the rows' paths (exact texts).
    const PathSet& paths() const { return m_paths; }
    bool has_path(std::string_view path) const { return m_paths->contains(std::string(path)); }

    // Drops the rows whose paths are in `gone` without copying the others, when this slot alone
    // holds its rows and its path set. Call it under the slot's lock, which every holder takes
    // to share the lists out: a list held by no one else then cannot be shared meanwhile. Gives
    // false, changing nothing, when a list is shared (a regrouping reads it): `with_rows` then.
    bool remove_paths_in_place(const std::unordered_set<std::string>& gone) {
        if (!m_rows_owned || m_rows.use_count() != 1 || m_paths.use_count() != 1)
            return false;
        // The last other holder let its reference go on another thread: see its reads first.
        std::atomic_thread_fence(std::memory_order_acquire);
        // Both objects were made non-const, here or by the one who handed the rows over.
        auto& rows = const_cast<std::vector<CatalogueRow>&>(*m_rows);
        auto& paths = const_cast<std::unordered_set<std::string>&>(*m_paths);
        std::erase_if(rows, [&](const CatalogueRow& row) { return gone.contains(row.path); });
        for (const std::string& path : gone)
            paths.erase(path);
        return true;
    }

    // The same roots with another row list; builds its path set, so make it outside the lock.
    LastScan with_rows(std::shared_ptr<std::vector<CatalogueRow>> rows) const {
        return LastScan(root_a, a_side_extra_roots, b_side_roots, std::move(rows));
    }

  private:
    LastScan(std::string root_a_, std::vector<std::string> a_side_extra_roots_,
             std::vector<std::string> b_side_roots_, Rows rows, bool rows_owned)
        : root_a(std::move(root_a_)), a_side_extra_roots(std::move(a_side_extra_roots_)),
          b_side_roots(std::move(b_side_roots_)),
          m_rows(rows ? rows : std::make_shared<std::vector<CatalogueRow>>()),
          m_rows_owned(rows_owned || !rows), m_paths(path_set_of(*m_rows)) {}

    static PathSet path_set_of(const std::vector<CatalogueRow>& rows) {
        auto set = std::make_shared<std::unordered_set<std::string>>();
        set->reserve(rows.size());
        for (const CatalogueRow& row : rows)
            set->insert(row.path);
        return set;
    }

    Rows m_rows;
    // Whether the row list is an object this slot may change (it was not made const).
    bool m_rows_owned;
    PathSet m_paths;
};

} // namespace pairwick
