#pragma once

// What the pair test reads of a row, worked out once per row rather than once per pair.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "clustering/pair_similarity.h"
#include "db/catalogue_row.h"
#include "files/media_kind.h"

namespace pairwick {

struct PairFacts {
    uint64_t size{0};
    std::optional<std::string_view> phash;
    // The phash is an "afp:" text; `audio_print` is its decoded print, absent when malformed.
    bool audio_text{false};
    std::optional<std::vector<uint8_t>> audio_print;
    MediaKind kind{MediaKind::Other};
    bool document{false};
    bool screenshot{false};
    double duration{0};
    // The row has a `dhashes` list; `dhashes` holds its 8-byte entries as 64-bit values.
    bool has_dhash_list{false};
    std::vector<uint64_t> dhashes;
    // Present and non-empty text fingerprint, else null.
    const std::vector<uint64_t>* text_fp{nullptr};
    const VectorList* vectors{nullptr};
};

PairFacts pair_facts_of(const CatalogueRow& row, const VectorList* vectors);

// Whether two audio prints of these byte lengths (`shorter` <= `longer`) can match at all. Once
// false for some `longer`, it is false for every greater one: a search by length stops there.
bool audio_print_lengths_may_match(size_t shorter, size_t longer);

// The pair test over prepared facts. `single_dot`, when given, is the dot product of the two
// rows' only vectors, already computed by the caller (for example a whole block at a time).
PairSimilarity pair_similarity_of(const PairFacts& a, const PairFacts& b, double threshold,
                                  std::optional<float> single_dot = std::nullopt);

} // namespace pairwick
