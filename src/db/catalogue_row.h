#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pairwick {

// One file as the catalogue stores it and a scan carries it from stage to stage. The first
// thirteen fields are the columns of table `metadata`, in schema order.
struct CatalogueRow {
    std::string path;
    uint64_t size{0};
    double mtime{0};
    // Digest or audio print: 64 hex digits, "b3:" + 64 hex digits, "afp:" + print, or ""
    // when the digest failed; absent when not computed.
    std::optional<std::string> phash;
    std::string resolution;
    double duration{0};
    std::string codec;
    double sharpness{0};
    double fps{0};
    std::optional<std::vector<std::vector<float>>> vectors;
    std::optional<std::vector<std::vector<uint8_t>>> dhashes;
    double last_scan{0};
    std::optional<std::vector<uint64_t>> text_fp;
    // Set by the grouping; never stored.
    float similarity{0};

    bool operator==(const CatalogueRow&) const = default;
};

} // namespace pairwick
