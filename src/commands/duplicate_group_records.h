#pragma once

#include <string>
#include <vector>

#include "clustering/duplicate_group.h"

namespace pairwick {

// The compact JSON array of `DuplicateGroup` records the front end reads: each group as
// {"id":…,"files":[…]} and each file as a `GroupFile` object with the eleven keys path, size,
// mtime, phash, resolution, duration, codec, sharpness, fps, last_scan, similarity. Vectors,
// difference hashes and text fingerprints are never written. Writing into memory cannot fail.
std::string serialize_duplicate_groups(std::vector<DuplicateGroup> groups);

} // namespace pairwick
