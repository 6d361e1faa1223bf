// The grouping against a plain all-pairs grouping, on rows where exact copies, audio prints,
// rows without vectors and near-duplicate photos meet; and a block of many exact copies.
#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "clustering/cluster_items.h"
#include "clustering/pair_similarity.h"
#include "clustering/path_prefix.h"
#include "row_fixtures.h"

namespace pairwick {
namespace {

using namespace pairwick::testing;

using Rows = std::vector<CatalogueRow>;

// An empty list of roots holds no path, since any_of over nothing is false. Roots are matched by
// whole path components, so "/a" does not take in a folder named "/a2".
bool under_any(const std::string& path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return path_starts_with(path, root); });
}

// The grouping as plainly as it can be written: every pair of rows through the pair test, the
// greedy groups over those pairs with seeds in row order, then the two-folder filters and the
// leftovers' best groups.
std::vector<DuplicateGroup> plain_grouping(Rows rows, const std::vector<std::string>& a_roots,
                                           const std::vector<std::string>& b_roots,
                                           double threshold) {
    // The vectors are validated anew for each pair. That costs time but keeps no state between
    // pairs, so a pair's answer depends on its two rows and the threshold alone.
    auto similarity = [&](size_t x, size_t y) {
        return pair_similarity(rows[x], rows[y], valid_vectors_of(rows[x]),
                               valid_vectors_of(rows[y]), threshold);
    };
    // Only the presence of a digest counts here, not its content: a row with a failed digest still
    // becomes a candidate, while a row without one can enter a group solely as a leftover. Indexes
    // are pushed in ascending order, which makes the seed order below the row order.
    std::vector<size_t> candidates;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].phash)
            candidates.push_back(i);
    // Each similar pair is stored in both directions, so the greedy step can ask either row about
    // the other. A pair missing from the map means "not similar", which differs from a stored
    // score of 0.
    std::vector<std::map<size_t, float>> neighbours(rows.size());
    // The highest score a row has with any candidate, inside its later group or not. It serves for
    // ordering alone: a row with scores 0.9 and 0.97 sorts by 0.97 even when the 0.97 partner
    // already went to an earlier group, and is then reported with 0.9.
    std::vector<float> best(rows.size(), 0.0f);
    for (size_t i = 0; i < candidates.size(); ++i)
        for (size_t j = i + 1; j < candidates.size(); ++j) {
            PairSimilarity pair = similarity(candidates[i], candidates[j]);
            if (!pair.similar)
                continue;
            neighbours[candidates[i]][candidates[j]] = pair.score;
            neighbours[candidates[j]][candidates[i]] = pair.score;
            best[candidates[i]] = std::max(best[candidates[i]], pair.score);
            best[candidates[j]] = std::max(best[candidates[j]], pair.score);
        }

    // The two vectors run in parallel: similarity[i] belongs to members[i], so whatever appends to
    // one must append to the other.
    struct Group {
        std::vector<size_t> members;
        std::vector<float> similarity;
    };
    std::vector<Group> groups;
    std::vector<bool> assigned(rows.size(), false);
    for (size_t seed : candidates) {
        if (assigned[seed])
            continue;
        // The seed is marked before its neighbours are tried and stays marked even if it ends up
        // alone. Nothing is lost by that: the first free neighbour in the order has just the seed
        // to match and so joins, which means a lone seed had no free neighbour left.
        assigned[seed] = true;
        Group group{{seed}, {}};
        std::vector<size_t> order;
        for (const auto& [other, score] : neighbours[seed])
            order.push_back(other);
        // Row index breaks ties between equal best scores. Without it std::sort could leave equal
        // rows in any order, and with a greedy step another order can mean other groups.
        std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            return best[x] != best[y] ? best[x] > best[y] : x < y;
        });
        for (size_t candidate : order) {
            if (assigned[candidate])
                continue;
            // A candidate must be a neighbour of every member taken so far, not of the seed alone.
            // With P-Q and Q-R similar but P-R not, seed P takes Q and R stays out.
            bool joins = true;
            for (size_t member : group.members)
                joins = joins && neighbours[candidate].contains(member);
            if (joins) {
                group.members.push_back(candidate);
                assigned[candidate] = true;
            }
        }
        if (group.members.size() < 2)
            continue;
        // Reported scores are worked out once the group is complete, because a member that joined
        // late may be the best partner of an earlier one. Partners outside the group do not count.
        for (size_t member : group.members) {
            float most = 0.0f;
            for (size_t other : group.members)
                if (other != member && neighbours[member].contains(other))
                    most = std::max(most, neighbours[member].at(other));
            group.similarity.push_back(std::clamp(most, 0.0f, 1.0f));
        }
        groups.push_back(group);
    }

    const bool two_folders = !b_roots.empty();
    if (two_folders) {
        auto holds = [&](const Group& group, const std::vector<std::string>& roots) {
            for (size_t member : group.members)
                if (under_any(rows[member].path, roots))
                    return true;
            return false;
        };
        // Groups with no member under the A roots are dropped, and their paths stay out of
        // kept_paths. Their B members thereby become leftovers and get a second chance at a kept
        // group.
        std::vector<Group> kept;
        std::unordered_set<std::string> kept_paths;
        for (const auto& group : groups)
            if (holds(group, a_roots)) {
                kept.push_back(group);
                for (size_t member : group.members)
                    kept_paths.insert(rows[member].path);
            }
        // A group of -1 means that no kept group has a similar member. A separate mark is needed
        // because 0 is both a valid group index and a valid score.
        struct Leftover {
            size_t row;
            int group;
            float score;
        };
        std::vector<Leftover> leftovers;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!under_any(rows[i].path, b_roots) || kept_paths.contains(rows[i].path))
                continue;
            // Leftovers are compared with the greedy members alone, since none is attached until
            // this loop ends. One similar member is enough here, unlike in the greedy step. The
            // strict comparison keeps the earlier group on a tie: scores of 0.9 in group 0 and 0.9
            // in group 2 give group 0.
            Leftover leftover{i, -1, 0.0f};
            for (size_t g = 0; g < kept.size(); ++g)
                for (size_t member : kept[g].members) {
                    PairSimilarity pair = similarity(i, member);
                    if (pair.similar && (leftover.group < 0 || pair.score > leftover.score)) {
                        leftover.group = static_cast<int>(g);
                        leftover.score = pair.score;
                    }
                }
            if (leftover.group >= 0)
                leftovers.push_back(leftover);
        }
        // The sort must be stable so that leftovers with equal scores keep their row order.
        std::stable_sort(leftovers.begin(), leftovers.end(),
                         [](const Leftover& x, const Leftover& y) { return x.score > y.score; });
        // Attaching leaves the scores of the existing members as they were, even if the leftover
        // is closer to one of them than its best partner so far.
        for (const auto& leftover : leftovers) {
            kept[leftover.group].members.push_back(leftover.row);
            kept[leftover.group].similarity.push_back(leftover.score);
        }
        // The B filter has to wait until the leftovers are attached, since a group made of A rows
        // alone may owe its only B member to that step.
        groups.clear();
        for (const auto& group : kept)
            if (holds(group, b_roots))
                groups.push_back(group);
    }

    std::vector<DuplicateGroup> result;
    for (const auto& group : groups) {
        // Ids are given after the filters and so have no gaps. They start at 1 with two folders
        // and at 0 with one.
        DuplicateGroup made{result.size() + (two_folders ? 1 : 0), {}};
        for (size_t i = 0; i < group.members.size(); ++i) {
            made.files.push_back(rows[group.members[i]]);
            made.files.back().similarity = group.similarity[i];
        }
        result.push_back(made);
    }
    return result;
}

// Digest, size and vectors stay as they are, so the result is an exact copy of the row under
// another path.
CatalogueRow copy_of(const CatalogueRow& row, std::string path) {
    CatalogueRow copy = row;
    copy.path = std::move(path);
    return copy;
}

// Digest and size are kept, so a row changed this way still matches its copies by digest while its
// vector leads elsewhere.
CatalogueRow with_vector(CatalogueRow row, std::vector<float> vector) {
    row.vectors = std::vector<std::vector<float>>{std::move(vector)};
    return row;
}

// Exact copies (blocks of 2 to 50, some on both sides, some whose members have vector edges to
// other rows or differ in vectors), rows without vectors, failed and missing digests, audio
// prints near and far, prints with vectors, videos and near-duplicate photo clusters.
Rows mixed_rows() {
    Rows rows = clustered_rows(14, 6);
    // The count is fixed before rows are appended, so the loops below take their sources from the
    // clustered photos and not from the copies they add.
    const size_t photos = rows.size();
    for (size_t i = 0; i < photos; i += 5) {
        // Row 0 gets one copy under /a, row 5 three under /b and row 10 two under /a: the side
        // follows the parity of i, the number of copies is i % 3 + 1.
        const std::string side = i % 2 == 0 ? "/a/" : "/b/";
        for (size_t copy = 0; copy <= i % 3; ++copy)
            rows.push_back(copy_of(rows[i], fmt::format("{}copies/c{:03}_{}.jpg", side, i, copy)));
    }
    // Copies whose vectors were taken apart: the digest still joins them.
    for (size_t i = 3; i < photos; i += 11)
        rows.push_back(
            with_vector(copy_of(rows[i], fmt::format("/b/apart/p{:03}.jpg", i)), axis(600 + i)));

    const std::string empty_digest = digest_for("");
    // Multiples of 7 go to side B, which makes 8 rows there and 42 on side A. The block therefore
    // passes both folder filters whole.
    for (size_t i = 0; i < 50; ++i) {
        CatalogueRow row =
            file_row(fmt::format("/{}/empty/e{:02}.txt", i % 7 == 0 ? "b" : "a", i), 0);
        row.phash = empty_digest;
        rows.push_back(row);
    }
    // All seven copies lie on side B. With one folder setting they form a group; with two, the A
    // filter drops it and they match no kept group as leftovers.
    for (size_t i = 0; i < 7; ++i) {
        CatalogueRow row = file_row(fmt::format("/b/notes/n{}.txt", i), 1234);
        row.phash = digest_for("notes");
        rows.push_back(row);
    }
    // Same digest, other size: no copy.
    CatalogueRow resized = file_row("/a/notes/resized.txt", 1235);
    resized.phash = digest_for("notes");
    rows.push_back(resized);
    for (size_t i = 0; i < 30; ++i)
        rows.push_back(
            file_row(fmt::format("/{}/plain/f{:02}.dat", i % 2 == 0 ? "a" : "b", i), 1000 + i % 4));

    // Failed digests ("") never make copies; with vectors they still pair by content.
    for (size_t i = 0; i < 4; ++i) {
        // All four rows get the same size and the same digest field below, so nothing but the rule
        // for failed digests keeps them from counting as copies.
        CatalogueRow row =
            i < 2 ? photo(fmt::format("/a/failed/f{}.jpg", i), tilted(500, 501, 0.9 + 0.05 * i))
                  : file_row(fmt::format("/b/failed/f{}.jpg", i), 777);
        row.size = 777;
        row.phash = "";
        rows.push_back(row);
    }
    // No digest at all: never a seed, still a leftover on side B.
    CatalogueRow unhashed = photo("/b/unhashed/u0.jpg", tilted(500, 502, 0.93));
    unhashed.phash.reset();
    rows.push_back(unhashed);
    CatalogueRow unhashed_plain = file_row("/b/unhashed/u1.dat", 0);
    unhashed_plain.phash.reset();
    rows.push_back(unhashed_plain);

    // The print has 320 bits. Flipping 20 of them stays near (0.06 of the bits) and flipping 60
    // does not (0.19). m3 has the same print but 150 s against 200 s, and m5 has 30 bytes against
    // 40, too short to compare.
    const std::string print = print_hex(40);
    rows.push_back(audio("/a/music/m0.mp3", 4000000, 200, print));
    rows.push_back(audio("/b/music/m1.mp3", 4100000, 203, print_hex(40, 20)));
    rows.push_back(audio("/b/music/m2.mp3", 4200000, 201, print_hex(40, 60)));
    rows.push_back(audio("/a/music/m3.mp3", 3900000, 150, print));
    rows.push_back(audio("/b/music/m4.mp3", 3600000, 199, print_hex(36, 5)));
    rows.push_back(audio("/b/music/m5.mp3", 3000000, 200, print_hex(30)));
    rows.push_back(audio("/a/music/m6.mp3", 1000, 10, "zz"));
    rows.push_back(audio("/b/music/m7.mp3", 1000, 10, "zz"));
    rows.push_back(audio("/b/music/m9.mp3", 1001, 10, "zz"));
    // Each copy is made from the row just pushed, so all three share digest, size and print, and
    // the block reaches over both sides.
    rows.push_back(audio("/a/music/m8.mp3", 5000000, 100, print_hex(24, 3)));
    rows.push_back(copy_of(rows.back(), "/b/music/m8 copy.mp3"));
    rows.push_back(copy_of(rows.back(), "/a/music/m8 copy 2.mp3"));
    // A print with vectors pairs by vectors with a row without a print, but two prints decide
    // alone whatever their vectors.
    CatalogueRow clip = audio("/a/clips/k0.mp4", 900000, 60, print_hex(40, 200));
    clip.vectors = std::vector<std::vector<float>>{axis(300)};
    rows.push_back(clip);
    CatalogueRow clip_video = photo("/b/clips/k1.mp4", tilted(300, 301, 0.95));
    clip_video.duration = 61;
    rows.push_back(clip_video);
    CatalogueRow clip_far = audio("/b/clips/k2.mp4", 900001, 60, print_hex(40, 100));
    clip_far.vectors = std::vector<std::vector<float>>{axis(300)};
    rows.push_back(clip_far);

    // The first frames are equal and the second ones meet at 0.9; the copy of v1 then adds an
    // exact pair on side B to this near one.
    rows.push_back(multi("/a/video/v0.mp4", 30, {axis(400), axis(402)}, 1));
    rows.push_back(multi("/b/video/v1.mp4", 31, {axis(400), tilted(402, 403, 0.9)}, 1));
    rows.push_back(copy_of(rows.back(), "/b/video/v1 copy.mp4"));

    // One block split by the greedy step: seed s0 takes t2 (a copy, similar to s0) before its
    // own copies s3 and s4, which are not similar to t2 (s3 is to z); t5 is t2's copy, unlike
    // s0.
    CatalogueRow s0 = photo("/a/split/s0.jpg", axis(700));
    // At 0.96 this row is similar to s0 even at 0.95, the highest threshold tested.
    CatalogueRow t2 = photo("/a/split/s2.jpg", tilted(700, 701, 0.96));
    CatalogueRow t5 = copy_of(with_vector(t2, axis(720)), "/b/split/s5.jpg");
    CatalogueRow s3 = copy_of(with_vector(s0, axis(710)), "/a/split/s3.jpg");
    CatalogueRow s4 = copy_of(with_vector(s0, axis(712)), "/b/split/s4.jpg");
    CatalogueRow z = photo("/b/split/z.jpg", tilted(710, 711, 0.97));
    rows.insert(rows.end(), {s0, t2, t5, s3, s4, z});

    // The leftover l meets v (group {w, v}) by vectors and a2 (group {a1, a2}) by print, both
    // at score 1: it goes to the earlier group. w misses l by duration, a1 by print.
    CatalogueRow w = photo("/a/tie/a0_w.mp4", tilted(730, 731, 0.9));
    w.duration = 10;
    CatalogueRow v = photo("/a/tie/a1_v.mp4", axis(730));
    // Against v, which has no print, the equal vectors decide. Against the two audio rows the
    // prints decide: 30 flipped bits of 320 are near enough, 70 are not.
    CatalogueRow l = audio("/b/tie/l.mp4", 700000, 20, print_hex(40));
    l.vectors = std::vector<std::vector<float>>{axis(730)};
    rows.insert(rows.end(), {w, v, l, audio("/a/tie/b_a1.mp4", 710000, 20, print_hex(40, 70)),
                             audio("/a/tie/b_a2.mp4", 720000, 20, print_hex(40, 30))});
    return rows;
}

// Nine significant digits tell any two different floats apart, so equal text means equal scores,
// and a failure prints the groups in readable form.
std::string describe(const std::vector<DuplicateGroup>& groups) {
    std::string text;
    for (const auto& group : groups) {
        text += fmt::format("group {}:", group.id);
        for (const auto& file : group.files)
            text += fmt::format(" {} {:.9g};", file.path, file.similarity);
        text += "\n";
    }
    return text;
}

TEST(ExactCopiesGrouping, same_groups_as_the_plain_all_pairs_grouping) {
    Rows rows = mixed_rows();
    // The shuffle scatters the copies of a block among the other rows, and the new order is the
    // seed order for both groupings. The fixed seed repeats the same order from run to run.
    std::shuffle(rows.begin(), rows.end(), std::mt19937(5));
    struct Mode {
        std::vector<std::string> a_roots;
        std::vector<std::string> b_roots;
    };
    size_t largest = 0;
    for (const Mode& mode : {Mode{{"/a", "/b"}, {}}, Mode{{"/a"}, {"/b"}}})
        for (double threshold : {0.7, 0.85, 0.95}) {
            auto expected = plain_grouping(rows, mode.a_roots, mode.b_roots, threshold);
            auto groups = cluster_items(std::make_shared<const Rows>(rows), mode.a_roots,
                                        mode.b_roots, threshold);
            EXPECT_EQ(describe(groups), describe(expected))
                << "threshold " << threshold << ", two folders " << !mode.b_roots.empty();
            // The text above covers ids, paths and scores; this comparison goes through the
            // groups' own equality.
            EXPECT_TRUE(groups == expected);
            for (const auto& group : expected)
                largest = std::max(largest, group.files.size());
        }
    // Guards the data, not the grouping: without it the test could pass on rows that never form a
    // large block. The 50 rows of size 0 reach the bound.
    EXPECT_GE(largest, 50u);
}

TEST(ExactCopiesGrouping, twenty_thousand_copies_make_one_group_in_row_order) {
    constexpr size_t kCopies = 20000;
    Rows rows;
    // The test comes before the decrement, so the body sees 19999 down to 0 and the unsigned
    // counter does no harm at zero. Row order thus runs against path order, and a result sorted by
    // path would fail.
    for (size_t i = kCopies; i-- > 0;) {
        CatalogueRow row = file_row(fmt::format("/s/empty_{:05}.txt", i), 0);
        row.phash = digest_for("");
        rows.push_back(std::move(row));
    }
    auto groups = cluster_items(std::make_shared<const Rows>(std::move(rows)), {"/s"}, {}, 0.85);
    // Stops the test here if there is no group, since the lines below index into the result. No
    // all-pairs grouping is run for comparison: it would visit 199,990,000 pairs.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, 0u);
    ASSERT_EQ(groups[0].files.size(), kCopies);
    for (size_t i = 0; i < kCopies; ++i) {
        EXPECT_EQ(groups[0].files[i].path, fmt::format("/s/empty_{:05}.txt", kCopies - 1 - i));
        EXPECT_EQ(groups[0].files[i].similarity, 1.0f);
    }
}

} // namespace
} // namespace pairwick
