#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "clustering/duplicate_group.h"
#include "db/catalogue_row.h"

namespace pairwick {

// Groups one scan's rows into duplicate groups in which every member is similar to every other.
// An empty `b_roots` selects the one-folder mode (ids from 0); otherwise only groups joining an
// A-side and a B-side file are kept (ids from 1). Rows seed groups in their order in `rows`, so
// groups come in the order of their first members. `cancel`, when given and set, stops the pair
// search early; the groups of the pairs found so far are still returned.
std::vector<DuplicateGroup>
cluster_items(std::shared_ptr<const std::vector<CatalogueRow>> rows,
              const std::vector<std::string>& a_roots, const std::vector<std::string>& b_roots,
              double threshold, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

} // namespace pairwick
