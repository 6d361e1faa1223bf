#include "clustering/cluster_items.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <tbb/enumerable_thread_specific.h>

#include "clustering/dot_product.h"
#include "clustering/pair_facts.h"
#include "clustering/path_prefix.h"
#include "tessil/parallel.h"

namespace pairwick {

namespace {

// Columns scored against one block of rows at a time: 256 x 32 scores stay in L1/L2.
constexpr size_t kColumnChunk = 256;

struct SimilarPair {
    uint64_t first{0};
    uint64_t second{0};
    float score{0};
};

struct Neighbour {
    uint64_t index{0};
    float score{0};
};

// A group while it is being built: row positions (in path order) and their similarities.
struct WorkingGroup {
    std::vector<uint64_t> members;
    std::vector<float> similarity;
};

// Rows in path order; every index below is a position in this order.
class SortedRows {
  public:
    explicit SortedRows(const std::vector<CatalogueRow>& rows)
        : m_rows(rows), m_order(rows.size()) {
        std::iota(m_order.begin(), m_order.end(), size_t{0});
        std::stable_sort(m_order.begin(), m_order.end(),
                         [&](size_t x, size_t y) { return rows[x].path < rows[y].path; });
    }
    size_t size() const { return m_order.size(); }
    const CatalogueRow& operator[](size_t position) const { return m_rows[m_order[position]]; }

  private:
    const std::vector<CatalogueRow>& m_rows;
    std::vector<size_t> m_order;
};

// Every similar pair of candidates, ordered by (first, second) whatever the parallel schedule:
// each block of 32 outer positions keeps its pairs by position, then by partner, and the blocks
// are joined in order. Blocks begun before a cancel finish; later ones yield nothing.
std::vector<SimilarPair> find_similar_pairs(const std::vector<uint64_t>& candidates,
                                            const std::vector<PairFacts>& facts, double threshold,
                                            const std::atomic<bool>* cancel) {
    const size_t m = candidates.size();
    // Rows with exactly one vector get their dot products a whole block at a time.
    std::vector<const float*> single(m, nullptr);
    for (size_t k = 0; k < m; ++k) {
        const VectorList* vectors = facts[candidates[k]].vectors;
        if (vectors != nullptr && vectors->size() == 1)
            single[k] = (*vectors)[0].data();
    }
    // What the pair test reads before any content, kept compact for the quick rejection below.
    std::vector<uint64_t> sizes(m);
    std::vector<uint8_t> audio(m);
    for (size_t k = 0; k < m; ++k) {
        sizes[k] = facts[candidates[k]].size;
        audio[k] = facts[candidates[k]].audio_text;
    }
    // A pair of single vectors scoring below this cannot pass the final decision, whose
    // threshold the lowering takes down by at most 0.18; only an equal digest (equal sizes) or
    // two audio prints could still make it similar. The float bound is the least float not
    // below the double one, so `score < score_floor` exactly when `double(score) < lowest`.
    const double lowest = threshold - 0.18;
    float score_floor = static_cast<float>(lowest);
    if (static_cast<double>(score_floor) < lowest)
        score_floor = std::nextafter(score_floor, std::numeric_limits<float>::infinity());
    const std::vector<float> zeros(kEmbeddingDims, 0.0f);
    const size_t block_count = (m + kDotBlockRows - 1) / kDotBlockRows;
    std::vector<std::vector<SimilarPair>> found(block_count);

    // Scratch space per worker thread, made once: the search allocates nothing per pair.
    struct Scratch {
        std::vector<float> packed = std::vector<float>(kPackedBlockFloats);
        std::vector<float> scores = std::vector<float>(kColumnChunk * kDotBlockRows);
        std::array<const float*, kColumnChunk> columns{};
        std::array<std::vector<SimilarPair>, kDotBlockRows> per_position;
    };
    tbb::enumerable_thread_specific<Scratch> scratch_of_thread;

    std::vector<size_t> blocks(block_count);
    std::iota(blocks.begin(), blocks.end(), size_t{0});
    tessil::parallel_for_each(blocks, [&](size_t block) {
        if (cancel != nullptr && cancel->load(std::memory_order_acquire))
            return;
        Scratch& scratch = scratch_of_thread.local();
        auto& packed = scratch.packed;
        auto& scores = scratch.scores;
        auto& columns = scratch.columns;
        auto& per_position = scratch.per_position;
        const size_t first = block * kDotBlockRows;
        const size_t end = std::min(m, first + kDotBlockRows);
        for (auto& list : per_position)
            list.clear();
        const bool block_has_single = std::any_of(single.begin() + first, single.begin() + end,
                                                  [](const float* v) { return v != nullptr; });
        if (block_has_single)
            pack_dot_block(single.data() + first, end - first, packed.data());
        std::array<uint64_t, kDotBlockRows> block_sizes{};
        std::array<uint8_t, kDotBlockRows> block_audio{};
        std::array<uint8_t, kDotBlockRows> block_single{};
        for (size_t k = first; k < end; ++k) {
            block_sizes[k - first] = sizes[k];
            block_audio[k - first] = audio[k];
            block_single[k - first] = single[k] != nullptr;
        }
        for (size_t chunk = first + 1; chunk < m; chunk += kColumnChunk) {
            const size_t chunk_end = std::min(m, chunk + kColumnChunk);
            bool chunk_has_single = false;
            for (size_t l = chunk; l < chunk_end; ++l) {
                columns[l - chunk] = single[l] != nullptr ? single[l] : zeros.data();
                chunk_has_single = chunk_has_single || single[l] != nullptr;
            }
            const bool have_scores = block_has_single && chunk_has_single;
            if (have_scores)
                dot_block(packed.data(), columns.data(), chunk_end - chunk, scores.data());
            // Partner-major, so the scores are read in order; each position's list still
            // grows in partner order.
            for (size_t l = chunk; l < chunk_end; ++l) {
                const PairFacts& partner = facts[candidates[l]];
                const float* partner_scores = scores.data() + (l - chunk) * kDotBlockRows;
                uint32_t full_test = 0;
                if (have_scores && single[l] != nullptr) {
                    const uint64_t size = sizes[l];
                    const bool partner_audio = audio[l] != 0;
                    for (size_t r = 0; r < end - first; ++r) {
                        bool may_pass =
                            !(partner_scores[r] < score_floor) || block_sizes[r] == size ||
                            (partner_audio && block_audio[r] != 0) || block_single[r] == 0;
                        full_test |= static_cast<uint32_t>(may_pass) << r;
                    }
                } else {
                    full_test = ~uint32_t{0};
                }
                if (l < end)
                    full_test &= (uint32_t{1} << (l - first)) - 1;
                else if (end - first < kDotBlockRows)
                    full_test &= (uint32_t{1} << (end - first)) - 1;
                while (full_test != 0) {
                    const size_t r = static_cast<size_t>(std::countr_zero(full_test));
                    full_test &= full_test - 1;
                    const size_t k = first + r;
                    std::optional<float> dot;
                    if (have_scores && single[k] != nullptr && single[l] != nullptr)
                        dot = partner_scores[r];
                    PairSimilarity result =
                        pair_similarity_of(facts[candidates[k]], partner, threshold, dot);
                    if (result.similar)
                        per_position[r].push_back({candidates[k], candidates[l], result.score});
                }
            }
        }
        size_t total = 0;
        for (const auto& list : per_position)
            total += list.size();
        found[block].reserve(total);
        for (const auto& list : per_position)
            found[block].insert(found[block].end(), list.begin(), list.end());
    });

    size_t total = 0;
    for (const auto& list : found)
        total += list.size();
    std::vector<SimilarPair> pairs;
    pairs.reserve(total);
    for (auto& list : found) {
        pairs.insert(pairs.end(), list.begin(), list.end());
        std::vector<SimilarPair>().swap(list);
    }
    return pairs;
}

class SimilarityGraph {
  public:
    SimilarityGraph(size_t row_count, const std::vector<SimilarPair>& pairs)
        : m_neighbours(row_count), m_best(row_count, 0.0f) {
        for (const auto& pair : pairs) {
            m_neighbours[pair.first].push_back({pair.second, pair.score});
            m_neighbours[pair.second].push_back({pair.first, pair.score});
            m_best[pair.first] = std::max(m_best[pair.first], pair.score);
            m_best[pair.second] = std::max(m_best[pair.second], pair.score);
        }
        // Pairs arrive ordered, which already leaves each list ascending; sorting keeps the
        // lookups below correct whatever the order.
        for (auto& list : m_neighbours)
            std::sort(list.begin(), list.end(),
                      [](const Neighbour& x, const Neighbour& y) { return x.index < y.index; });
    }

    const std::vector<Neighbour>& neighbours(uint64_t row) const { return m_neighbours[row]; }
    float best(uint64_t row) const { return m_best[row]; }

    std::optional<float> edge(uint64_t x, uint64_t y) const {
        const auto& list = m_neighbours[x];
        auto it =
            std::lower_bound(list.begin(), list.end(), y,
                             [](const Neighbour& n, uint64_t index) { return n.index < index; });
        if (it == list.end() || it->index != y)
            return std::nullopt;
        return it->score;
    }

  private:
    std::vector<std::vector<Neighbour>> m_neighbours;
    std::vector<float> m_best;
};

// Seeds in candidate order; each takes its free neighbours by best score (ties by row
// position) when they are similar to every member taken so far.
std::vector<WorkingGroup> greedy_groups(const std::vector<uint64_t>& candidates,
                                        const SimilarityGraph& graph, size_t row_count) {
    std::vector<WorkingGroup> groups;
    std::vector<bool> assigned(row_count, false);
    std::vector<uint64_t> order;
    for (uint64_t seed : candidates) {
        if (assigned[seed])
            continue;
        assigned[seed] = true;
        WorkingGroup group;
        group.members.push_back(seed);
        order.clear();
        for (const auto& neighbour : graph.neighbours(seed))
            order.push_back(neighbour.index);
        std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
            if (graph.best(x) != graph.best(y))
                return graph.best(x) > graph.best(y);
            return x < y;
        });
        for (uint64_t candidate : order) {
            if (assigned[candidate])
                continue;
            bool joins =
                std::all_of(group.members.begin(), group.members.end(), [&](uint64_t member) {
                    return graph.edge(candidate, member).has_value();
                });
            if (!joins)
                continue;
            group.members.push_back(candidate);
            assigned[candidate] = true;
        }
        if (group.members.size() < 2)
            continue;
        for (uint64_t member : group.members) {
            float similarity = 0.0f;
            for (uint64_t other : group.members)
                if (other != member)
                    similarity = std::max(similarity, graph.edge(member, other).value_or(0.0f));
            group.similarity.push_back(std::clamp(similarity, 0.0f, 1.0f));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

bool lies_under_any(std::string_view path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return path_starts_with(path, root); });
}

bool has_file_under(const WorkingGroup& group, const SortedRows& rows,
                    const std::vector<std::string>& roots) {
    return std::any_of(group.members.begin(), group.members.end(),
                       [&](uint64_t member) { return lies_under_any(rows[member].path, roots); });
}

// Two-folder mode: groups must hold an A file; B files left over attach to the group of their
// best match; groups must then hold a B file.
std::vector<WorkingGroup> join_two_sides(std::vector<WorkingGroup> groups, const SortedRows& rows,
                                         const std::vector<PairFacts>& facts,
                                         const std::vector<std::string>& a_roots,
                                         const std::vector<std::string>& b_roots,
                                         double threshold) {
    std::vector<WorkingGroup> kept;
    for (auto& group : groups)
        if (has_file_under(group, rows, a_roots))
            kept.push_back(std::move(group));

    std::unordered_set<std::string_view> kept_paths;
    for (const auto& group : kept)
        for (uint64_t member : group.members)
            kept_paths.insert(rows[member].path);

    struct Leftover {
        uint64_t row{0};
        std::optional<size_t> group;
        float score{0};
    };
    std::vector<Leftover> leftovers;
    for (uint64_t position = 0; position < rows.size(); ++position) {
        const std::string& path = rows[position].path;
        if (!lies_under_any(path, b_roots) || kept_paths.contains(path))
            continue;
        Leftover leftover{position, std::nullopt, 0.0f};
        for (size_t g = 0; g < kept.size(); ++g) {
            for (uint64_t member : kept[g].members) {
                PairSimilarity result =
                    pair_similarity_of(facts[position], facts[member], threshold);
                if (result.similar && (!leftover.group || result.score > leftover.score)) {
                    leftover.group = g;
                    leftover.score = result.score;
                }
            }
        }
        leftovers.push_back(leftover);
    }
    std::stable_sort(leftovers.begin(), leftovers.end(), [](const Leftover& x, const Leftover& y) {
        if (x.group.has_value() != y.group.has_value())
            return x.group.has_value();
        return x.group && x.score > y.score;
    });
    for (const auto& leftover : leftovers) {
        if (!leftover.group)
            continue;
        kept[*leftover.group].members.push_back(leftover.row);
        kept[*leftover.group].similarity.push_back(leftover.score);
    }

    std::vector<WorkingGroup> joined;
    for (auto& group : kept)
        if (has_file_under(group, rows, b_roots))
            joined.push_back(std::move(group));
    return joined;
}

} // namespace

std::vector<DuplicateGroup>
cluster_items(std::shared_ptr<const std::vector<CatalogueRow>> rows_list,
              const std::vector<std::string>& a_roots, const std::vector<std::string>& b_roots,
              double threshold, std::shared_ptr<const std::atomic<bool>> cancel) {
    if (rows_list == nullptr || rows_list->size() < 2)
        return {};
    const SortedRows rows(*rows_list);

    std::vector<uint64_t> candidates;
    for (uint64_t position = 0; position < rows.size(); ++position)
        if (rows[position].phash)
            candidates.push_back(position);
    if (candidates.size() < 2)
        return {};

    std::vector<size_t> positions(rows.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    const std::vector<PairFacts> facts = tessil::parallel_map(positions, [&](size_t position) {
        return pair_facts_of(rows[position], valid_vectors_of(rows[position]));
    });

    std::vector<WorkingGroup> groups;
    {
        std::vector<SimilarPair> pairs =
            find_similar_pairs(candidates, facts, threshold, cancel.get());
        SimilarityGraph graph(rows.size(), pairs);
        std::vector<SimilarPair>().swap(pairs);
        groups = greedy_groups(candidates, graph, rows.size());
    }
    const bool two_folders = !b_roots.empty();
    if (two_folders)
        groups = join_two_sides(std::move(groups), rows, facts, a_roots, b_roots, threshold);

    // The member copies carry whole rows (vectors included): made in parallel, each group in
    // its own slot, so the order stays the grouping's.
    std::vector<DuplicateGroup> result(groups.size());
    for (size_t g = 0; g < result.size(); ++g)
        result[g].id = g + (two_folders ? 1 : 0);
    tessil::parallel_for_each(result, [&](DuplicateGroup& made) {
        const WorkingGroup& group = groups[made.id - (two_folders ? 1 : 0)];
        made.files.reserve(group.members.size());
        for (size_t i = 0; i < group.members.size(); ++i) {
            made.files.push_back(rows[group.members[i]]);
            made.files.back().similarity = group.similarity[i];
        }
    });
    return result;
}

} // namespace pairwick
