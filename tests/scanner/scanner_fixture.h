#pragma once

#include <set>
#include <string>
#include <vector>

#include "clustering/duplicate_group.h"

#include "support/child_process.h"
#include "support/recording_sink.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"

namespace pairwick::testing {

// 64 hex digits of /usr/bin/b3sum over a file.
inline std::string b3sum_of(std::string const& path) {
    auto result = run_program({"/usr/bin/b3sum", "--no-names", path});
    if (result.output.size() >= 64)
        return result.output.substr(0, 64);
    return result.output;
}

inline std::string pseudo_random_bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

using PathSets = std::set<std::set<std::string>>;

// The groups as sets of paths, for comparing groupings whatever their order.
inline PathSets path_sets(const std::vector<DuplicateGroup>& groups) {
    PathSets sets;
    for (const DuplicateGroup& group : groups) {
        std::set<std::string> paths;
        for (const CatalogueRow& row : group.files)
            paths.insert(row.path);
        sets.insert(paths);
    }
    return sets;
}

} // namespace pairwick::testing
