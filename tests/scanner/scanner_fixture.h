#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clustering/duplicate_group.h"
#include "onnx_engine/siglip_test_models.h"

#include "support/app_state_fixture.h"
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

// An application state in `data_dir` whose engine runs the small test model, as scans use it.
inline tessil::ErrorOr<std::shared_ptr<AppState>>
scan_state_in(const std::filesystem::path& data_dir) {
    auto state = TRY(app_state_in(data_dir));
    state->engine = engine_on(test_model("thumb768.onnx"));
    return state;
}

} // namespace pairwick::testing
