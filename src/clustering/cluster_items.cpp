#include "clustering/cluster_items.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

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

// A group while it is being built: row indices (in the scan's order) and their similarities.
struct WorkingGroup {
    std::vector<uint64_t> members;
    std::vector<float> similarity;
};

using Rows = std::vector<CatalogueRow>;

constexpr uint32_t kNoBlock = std::numeric_limits<uint32_t>::max();

// Rows of one digest (equal size and equal non-empty phash) are exact copies, similar to one
// another with score 1 by the pair test's first step. A block stands for all those pairs
// instead of storing them: 20,000 empty files made 200 million stored pairs.
struct DigestBlocks {
    // Per row position: its block, or kNoBlock when no other row has its digest.
    std::vector<uint32_t> block_of;
    // Per block: its rows, ascending.
    std::vector<std::vector<uint64_t>> members;

    bool same_block(uint64_t x, uint64_t y) const {
        return block_of[x] != kNoBlock && block_of[x] == block_of[y];
    }
};

DigestBlocks digest_blocks_of(const std::vector<uint64_t>& candidates,
                              const std::vector<PairFacts>& facts, size_t row_count) {
    auto key = [&](uint64_t position) {
        return std::pair(facts[position].size, *facts[position].phash);
    };
    std::vector<uint64_t> keyed;
    for (uint64_t position : candidates)
        if (!facts[position].phash->empty())
            keyed.push_back(position);
    tbb::parallel_sort(keyed.begin(), keyed.end(), [&](uint64_t x, uint64_t y) {
        if (facts[x].size != facts[y].size)
            return facts[x].size < facts[y].size;
        const int order = facts[x].phash->compare(*facts[y].phash);
        return order != 0 ? order < 0 : x < y;
    });
    DigestBlocks blocks;
    blocks.block_of.assign(row_count, kNoBlock);
    for (size_t start = 0, end = 0; start < keyed.size(); start = end) {
        end = start + 1;
        while (end < keyed.size() && key(keyed[end]) == key(keyed[start]))
            ++end;
        if (end - start < 2)
            continue;
        const auto block = static_cast<uint32_t>(blocks.members.size());
        blocks.members.emplace_back(keyed.begin() + static_cast<ptrdiff_t>(start),
                                    keyed.begin() + static_cast<ptrdiff_t>(end));
        for (size_t k = start; k < end; ++k)
            blocks.block_of[keyed[k]] = block;
    }
    return blocks;
}

// Matching audio prints outside the digest blocks. Two prints decide alone, so only rows with a
// print are paired, and by length: most pairs of prints are too unlike in length to match.
std::vector<SimilarPair> find_audio_pairs(const std::vector<uint64_t>& candidates,
                                          const std::vector<PairFacts>& facts,
                                          const DigestBlocks& blocks, double threshold,
                                          const std::atomic<bool>* cancel) {
    struct Print {
        size_t length{0};
        uint64_t position{0};
    };
    std::vector<Print> prints;
    for (uint64_t position : candidates)
        if (facts[position].audio_print)
            prints.push_back({facts[position].audio_print->size(), position});
    std::sort(prints.begin(), prints.end(), [](const Print& x, const Print& y) {
        return std::pair(x.length, x.position) < std::pair(y.length, y.position);
    });
    std::vector<std::vector<SimilarPair>> found(prints.size());
    std::vector<size_t> indices(prints.size());
    std::iota(indices.begin(), indices.end(), size_t{0});
    tessil::parallel_for_each(indices, [&](size_t i) {
        if (cancel != nullptr && cancel->load(std::memory_order_acquire))
            return;
        const uint64_t x = prints[i].position;
        for (size_t j = i + 1;
             j < prints.size() && audio_print_lengths_may_match(prints[i].length, prints[j].length);
             ++j) {
            const uint64_t y = prints[j].position;
            if (blocks.same_block(x, y))
                continue;
            PairSimilarity result = pair_similarity_of(facts[x], facts[y], threshold);
            if (result.similar)
                found[i].push_back({std::min(x, y), std::max(x, y), result.score});
        }
    });
    std::vector<SimilarPair> pairs;
    for (const auto& list : found)
        pairs.insert(pairs.end(), list.begin(), list.end());
    return pairs;
}

// Every similar pair of rows with vectors that neither the digest blocks nor the audio search
// own, ordered by (first, second) whatever the parallel schedule: each block of 32 outer
// positions keeps its pairs by position, then by partner, and the blocks are joined in order.
// Blocks begun before a cancel finish; later ones yield nothing.
std::vector<SimilarPair> find_vector_pairs(const std::vector<uint64_t>& with_vectors,
                                           const std::vector<PairFacts>& facts,
                                           const DigestBlocks& digest_blocks, double threshold,
                                           const std::atomic<bool>* cancel) {
    const size_t m = with_vectors.size();
    // Rows with exactly one vector get their dot products a whole block at a time.
    std::vector<const float*> single(m, nullptr);
    for (size_t k = 0; k < m; ++k) {
        const VectorList* vectors = facts[with_vectors[k]].vectors;
        if (vectors->size() == 1)
            single[k] = (*vectors)[0].data();
    }
    // What decides that another search owns a pair, kept compact for the inner loop.
    std::vector<uint32_t> digest_block(m);
    std::vector<uint8_t> audio(m);
    for (size_t k = 0; k < m; ++k) {
        digest_block[k] = digest_blocks.block_of[with_vectors[k]];
        audio[k] = facts[with_vectors[k]].audio_text;
    }
    // A pair of single vectors scoring below this cannot pass the final decision, whose
    // threshold the lowering takes down by at most 0.18; only an equal digest or two audio
    // prints could still make it similar, and those pairs are the other searches'. The float
    // bound is the least float not below the double one, so `score < score_floor` exactly when
    // `double(score) < lowest`.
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
        std::array<uint8_t, kDotBlockRows> block_single{};
        for (size_t k = first; k < end; ++k)
            block_single[k - first] = single[k] != nullptr;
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
                const PairFacts& partner = facts[with_vectors[l]];
                const float* partner_scores = scores.data() + (l - chunk) * kDotBlockRows;
                uint32_t full_test = 0;
                if (have_scores && single[l] != nullptr) {
                    for (size_t r = 0; r < end - first; ++r) {
                        bool may_pass = !(partner_scores[r] < score_floor) || block_single[r] == 0;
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
                    if ((digest_block[k] != kNoBlock && digest_block[k] == digest_block[l]) ||
                        (audio[k] != 0 && audio[l] != 0))
                        continue;
                    std::optional<float> dot;
                    if (have_scores && single[k] != nullptr && single[l] != nullptr)
                        dot = partner_scores[r];
                    PairSimilarity result =
                        pair_similarity_of(facts[with_vectors[k]], partner, threshold, dot);
                    if (result.similar)
                        per_position[r].push_back({with_vectors[k], with_vectors[l], result.score});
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

// The candidates' similar pairs: implied within a digest block (score 1), stored otherwise.
// Stored edges never join two rows of one block.
class SimilarityGraph {
  public:
    SimilarityGraph(size_t row_count, const DigestBlocks& blocks,
                    const std::vector<SimilarPair>& pairs)
        : m_blocks(blocks), m_stored(row_count), m_best(row_count, 0.0f) {
        for (const auto& pair : pairs) {
            m_stored[pair.first].push_back({pair.second, pair.score});
            m_stored[pair.second].push_back({pair.first, pair.score});
            m_best[pair.first] = std::max(m_best[pair.first], pair.score);
            m_best[pair.second] = std::max(m_best[pair.second], pair.score);
        }
        for (const auto& members : blocks.members)
            for (uint64_t row : members)
                m_best[row] = 1.0f;
        // The searches hand their pairs over in different orders: each list is sorted for the
        // lookups below.
        for (auto& list : m_stored)
            std::sort(list.begin(), list.end(),
                      [](const Neighbour& x, const Neighbour& y) { return x.index < y.index; });
    }

    const DigestBlocks& blocks() const { return m_blocks; }
    const std::vector<Neighbour>& stored_neighbours(uint64_t row) const { return m_stored[row]; }
    float best(uint64_t row) const { return m_best[row]; }

    std::optional<float> stored_edge(uint64_t x, uint64_t y) const {
        const auto& list = m_stored[x];
        auto it =
            std::lower_bound(list.begin(), list.end(), y,
                             [](const Neighbour& n, uint64_t index) { return n.index < index; });
        if (it == list.end() || it->index != y)
            return std::nullopt;
        return it->score;
    }

  private:
    const DigestBlocks& m_blocks;
    std::vector<std::vector<Neighbour>> m_stored;
    std::vector<float> m_best;
};

// Seeds in candidate order; each takes its free neighbours by best score (ties by row
// position) when they are similar to every member taken so far. A member's block mates are
// similar to it by digest, so the checks count members per block instead of visiting them:
// a block of 200,000 empty files makes one group in linear time.
std::vector<WorkingGroup> greedy_groups(const std::vector<uint64_t>& candidates,
                                        const SimilarityGraph& graph, size_t row_count) {
    const DigestBlocks& blocks = graph.blocks();
    std::vector<WorkingGroup> groups;
    std::vector<bool> assigned(row_count, false);
    // The group being built: its rows, and how many of them each block holds.
    std::vector<uint8_t> in_group(row_count, 0);
    std::vector<uint32_t> in_group_of_block(blocks.members.size(), 0);
    // Each block's rows not yet assigned, pruned when one of them seeds a group.
    std::vector<std::vector<uint64_t>> free_of_block = blocks.members;
    std::vector<uint64_t> order;

    auto take = [&](WorkingGroup& group, uint64_t row) {
        group.members.push_back(row);
        assigned[row] = true;
        in_group[row] = 1;
        if (blocks.block_of[row] != kNoBlock)
            ++in_group_of_block[blocks.block_of[row]];
    };
    auto joins = [&](const WorkingGroup& group, uint64_t candidate) {
        const uint32_t block = blocks.block_of[candidate];
        if (block == kNoBlock || in_group_of_block[block] == 0)
            return std::all_of(group.members.begin(), group.members.end(), [&](uint64_t member) {
                return graph.stored_edge(candidate, member).has_value();
            });
        // Every member outside the candidate's block needs a stored edge to it.
        const size_t others = group.members.size() - in_group_of_block[block];
        const auto& stored = graph.stored_neighbours(candidate);
        if (stored.size() < others)
            return false;
        size_t linked = 0;
        for (const auto& neighbour : stored)
            linked += in_group[neighbour.index];
        return linked == others;
    };
    auto similarity_of = [&](const WorkingGroup& group, uint64_t member) {
        const uint32_t block = blocks.block_of[member];
        if (block != kNoBlock && in_group_of_block[block] >= 2)
            return 1.0f;
        // No block mate among the members: only stored edges count, read from the shorter side.
        float similarity = 0.0f;
        const auto& stored = graph.stored_neighbours(member);
        if (stored.size() <= group.members.size()) {
            for (const auto& neighbour : stored)
                if (in_group[neighbour.index] != 0)
                    similarity = std::max(similarity, neighbour.score);
        } else {
            for (uint64_t other : group.members)
                if (other != member)
                    similarity =
                        std::max(similarity, graph.stored_edge(member, other).value_or(0.0f));
        }
        return std::clamp(similarity, 0.0f, 1.0f);
    };

    for (uint64_t seed : candidates) {
        if (assigned[seed])
            continue;
        WorkingGroup group;
        take(group, seed);
        order.clear();
        if (const uint32_t block = blocks.block_of[seed]; block != kNoBlock) {
            auto& free = free_of_block[block];
            std::erase_if(free, [&](uint64_t row) { return assigned[row]; });
            order.insert(order.end(), free.begin(), free.end());
        }
        for (const auto& neighbour : graph.stored_neighbours(seed))
            order.push_back(neighbour.index);
        std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
            if (graph.best(x) != graph.best(y))
                return graph.best(x) > graph.best(y);
            return x < y;
        });
        for (uint64_t candidate : order)
            if (!assigned[candidate] && joins(group, candidate))
                take(group, candidate);
        if (group.members.size() >= 2)
            for (uint64_t member : group.members)
                group.similarity.push_back(similarity_of(group, member));
        for (uint64_t member : group.members) {
            in_group[member] = 0;
            if (blocks.block_of[member] != kNoBlock)
                in_group_of_block[blocks.block_of[member]] = 0;
        }
        if (group.members.size() >= 2)
            groups.push_back(std::move(group));
    }
    return groups;
}

bool lies_under_any(std::string_view path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return path_starts_with(path, root); });
}

bool has_file_under(const WorkingGroup& group, const Rows& rows,
                    const std::vector<std::string>& roots) {
    return std::any_of(group.members.begin(), group.members.end(),
                       [&](uint64_t member) { return lies_under_any(rows[member].path, roots); });
}

// Two-folder mode: groups must hold an A file; B files left over attach to the group of their
// best match (the earliest group on equal scores); groups must then hold a B file.
std::vector<WorkingGroup> join_two_sides(std::vector<WorkingGroup> groups, const Rows& rows,
                                         const std::vector<PairFacts>& facts,
                                         const DigestBlocks& blocks,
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

    // A leftover can only be similar to a kept member of its digest, to one with an audio
    // print (when it has one itself) or to one with vectors (likewise): only those are tested.
    constexpr size_t kNoGroup = std::numeric_limits<size_t>::max();
    struct KeptMember {
        uint64_t row{0};
        size_t group{0};
    };
    std::vector<size_t> first_group_of_block(blocks.members.size(), kNoGroup);
    std::vector<KeptMember> with_print;
    std::vector<KeptMember> with_vectors;
    for (size_t g = 0; g < kept.size(); ++g) {
        for (uint64_t member : kept[g].members) {
            const uint32_t block = blocks.block_of[member];
            if (block != kNoBlock && first_group_of_block[block] == kNoGroup)
                first_group_of_block[block] = g;
            if (facts[member].audio_print)
                with_print.push_back({member, g});
            if (facts[member].vectors != nullptr)
                with_vectors.push_back({member, g});
        }
    }

    struct Leftover {
        uint64_t row{0};
        std::optional<size_t> group;
        float score{0};
    };
    std::vector<uint64_t> leftover_rows;
    for (uint64_t position = 0; position < rows.size(); ++position) {
        const std::string& path = rows[position].path;
        if (lies_under_any(path, b_roots) && !kept_paths.contains(path))
            leftover_rows.push_back(position);
    }
    std::vector<Leftover> leftovers = tessil::parallel_map(leftover_rows, [&](uint64_t position) {
        Leftover leftover{position, std::nullopt, 0.0f};
        auto offer = [&](size_t group, float score) {
            if (!leftover.group || score > leftover.score ||
                (score == leftover.score && group < *leftover.group)) {
                leftover.group = group;
                leftover.score = score;
            }
        };
        auto test_against = [&](const std::vector<KeptMember>& members) {
            for (const auto& member : members) {
                PairSimilarity result =
                    pair_similarity_of(facts[position], facts[member.row], threshold);
                if (result.similar)
                    offer(member.group, result.score);
            }
        };
        const uint32_t block = blocks.block_of[position];
        if (block != kNoBlock && first_group_of_block[block] != kNoGroup)
            offer(first_group_of_block[block], 1.0f);
        if (facts[position].audio_print)
            test_against(with_print);
        if (facts[position].vectors != nullptr)
            test_against(with_vectors);
        return leftover;
    });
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
    // Seeds follow the rows' own order (the scan's), as do ties between equal best scores.
    const Rows& rows = *rows_list;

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

    // A cancel before the search finds no pair at all, not even by digest.
    if (cancel != nullptr && cancel->load(std::memory_order_acquire))
        return {};

    // Every similar pair has one source: a digest block, two audio prints, or two rows with
    // vectors; the pair test rejects every other pair before reading any content.
    const DigestBlocks blocks = digest_blocks_of(candidates, facts, rows.size());
    std::vector<WorkingGroup> groups;
    {
        std::vector<uint64_t> with_vectors;
        for (uint64_t position : candidates)
            if (facts[position].vectors != nullptr)
                with_vectors.push_back(position);
        std::vector<SimilarPair> pairs =
            find_vector_pairs(with_vectors, facts, blocks, threshold, cancel.get());
        std::vector<SimilarPair> audio_pairs =
            find_audio_pairs(candidates, facts, blocks, threshold, cancel.get());
        pairs.insert(pairs.end(), audio_pairs.begin(), audio_pairs.end());
        std::vector<SimilarPair>().swap(audio_pairs);
        SimilarityGraph graph(rows.size(), blocks, pairs);
        std::vector<SimilarPair>().swap(pairs);
        groups = greedy_groups(candidates, graph, rows.size());
    }
    const bool two_folders = !b_roots.empty();
    if (two_folders)
        groups =
            join_two_sides(std::move(groups), rows, facts, blocks, a_roots, b_roots, threshold);

    // The member copies carry whole rows (vectors included): made in parallel, each group in
    // its own slot, so the order stays the grouping's.
    std::vector<DuplicateGroup> result(groups.size());
    for (size_t g = 0; g < result.size(); ++g)
        result[g].id = g + (two_folders ? 1 : 0);
    tessil::parallel_for_each(result, [&](DuplicateGroup& made) {
        const WorkingGroup& group = groups[made.id - (two_folders ? 1 : 0)];
        made.files.resize(group.members.size());
        // One group may hold most rows (a scan of empty files): its copies are split too.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, group.members.size(), 1024),
                          [&](const tbb::blocked_range<size_t>& range) {
                              for (size_t i = range.begin(); i != range.end(); ++i) {
                                  made.files[i] = rows[group.members[i]];
                                  made.files[i].similarity = group.similarity[i];
                              }
                          });
    });
    return result;
}

} // namespace pairwick
