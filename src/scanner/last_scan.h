#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/catalogue_row.h"

namespace pairwick {

// The most recent finished scan: its roots and every file it ended with. The set of the rows'
// paths is built once here, beside the rows, so the path scope guard never rebuilds it per call;
// rows and set change only together (`with_rows`).
struct LastScan {
    using Rows = std::shared_ptr<const std::vector<CatalogueRow>>;
    using PathSet = std::shared_ptr<const std::unordered_set<std::string>>;

    std::string root_a;
    std::vector<std::string> a_side_extra_roots;
    std::vector<std::string> b_side_roots;

    LastScan(std::string root_a_, std::vector<std::string> a_side_extra_roots_,
             std::vector<std::string> b_side_roots_, Rows rows)
        : root_a(std::move(root_a_)), a_side_extra_roots(std::move(a_side_extra_roots_)),
          b_side_roots(std::move(b_side_roots_)),
          m_rows(rows ? std::move(rows) : std::make_shared<const std::vector<CatalogueRow>>()),
          m_paths(path_set_of(*m_rows)) {}

    // The shared row list; holders keep their reference after the slot is replaced.
    const Rows& rows() const { return m_rows; }
    // The shared set of the rows' paths (exact texts).
    const PathSet& paths() const { return m_paths; }
    bool has_path(std::string_view path) const { return m_paths->contains(std::string(path)); }

    // The same roots with another row list (the file operations drop processed rows this way).
    LastScan with_rows(Rows rows) const {
        return LastScan(root_a, a_side_extra_roots, b_side_roots, std::move(rows));
    }

  private:
    static PathSet path_set_of(const std::vector<CatalogueRow>& rows) {
        auto set = std::make_shared<std::unordered_set<std::string>>();
        set->reserve(rows.size());
        for (const CatalogueRow& row : rows)
            set->insert(row.path);
        return set;
    }

    Rows m_rows;
    PathSet m_paths;
};

} // namespace pairwick
