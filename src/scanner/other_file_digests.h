#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner/scan_progress.h"

namespace pairwick {

// One result of the other-files digest job.
struct OtherFileDigest {
    std::string path;
    uint64_t size{0};
    double mtime{0};
    bool is_audio{false};
    // 64 hex digits (audio, quick digest), "b3:" + 64 hex digits (content digest), or "" when
    // the digest failed.
    std::string digest;

    bool operator==(OtherFileDigest const&) const = default;
};

// Digests the other files of a scan on the data-parallel pool; results keep the input order,
// without the files skipped after a cancel. Blocks: run it on the blocking pool.
std::vector<OtherFileDigest> hash_other_files(std::vector<std::string> const& paths,
                                              std::atomic<bool> const& cancel,
                                              ItemProgressReporter const& progress);

} // namespace pairwick
