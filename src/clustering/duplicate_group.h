#pragma once

#include <cstdint>
#include <vector>

#include "db/catalogue_row.h"

namespace pairwick {

// One group of similar files as the grouping builds it: copies of the members' rows, each with
// its `similarity` set, in the grouping's order.
struct DuplicateGroup {
    uint64_t id{0};
    std::vector<CatalogueRow> files;

    bool operator==(const DuplicateGroup&) const = default;
};

} // namespace pairwick
