#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "db/catalogue_row.h"

namespace pairwick {

// Files up to this size (three quick chunks) are covered completely by their quick digest.
inline constexpr uint64_t kSmallestRehashedBytes = 196609;

struct ExactCopyCheck {
    std::vector<CatalogueRow> rows;
    // The cancel flag stopped the check: some rows were not confirmed.
    bool cut_short{false};
};

// Re-reads in full the rows whose stored digest covers only part of the file and collides
// with another row of the same size, replacing their `phash` by "b3:" and the full digest (or
// "" when the file cannot be read or the check is cancelled mid-file). Other rows keep their
// `phash`. The new digests are not written to the catalogue. Blocks: run it on the blocking pool.
ExactCopyCheck confirm_exact_copies(std::vector<CatalogueRow> rows,
                                    std::atomic<bool> const& cancel);

} // namespace pairwick
