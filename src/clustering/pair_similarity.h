#pragma once

#include <vector>

#include "db/catalogue_row.h"

namespace pairwick {

using VectorList = std::vector<std::vector<float>>;

struct PairSimilarity {
    bool similar{false};
    // In [0, 1] when similar; meaningless otherwise.
    float score{0};
};

// The row's embedding vectors when the pair test may use them: at least one vector, each of
// exactly 768 finite values; null otherwise (one bad vector spoils the whole list).
const VectorList* valid_vectors_of(const CatalogueRow& row);

// Whether two scanned files are duplicates or near-duplicates, and how similar. Pure and
// symmetric; `a_vectors` and `b_vectors` are the rows' valid vectors (valid_vectors_of) or null.
PairSimilarity pair_similarity(const CatalogueRow& a, const CatalogueRow& b,
                               const VectorList* a_vectors, const VectorList* b_vectors,
                               double threshold);

} // namespace pairwick
