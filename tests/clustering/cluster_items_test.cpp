#include "clustering/cluster_items.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "clustering/pair_similarity.h"
#include "clustering/path_prefix.h"
#include "row_fixtures.h"

namespace pairwick {
namespace {

using namespace pairwick::testing;

using Rows = std::vector<CatalogueRow>;

std::shared_ptr<const Rows> shared(Rows rows) {
    return std::make_shared<const Rows>(std::move(rows));
}

struct ExpectedFile {
    std::string path;
    double similarity;
};

struct ExpectedGroup {
    uint64_t id;
    std::vector<ExpectedFile> files;
};

void expect_groups(const std::vector<DuplicateGroup>& groups,
                   const std::vector<ExpectedGroup>& expected) {
    ASSERT_EQ(groups.size(), expected.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        EXPECT_EQ(groups[g].id, expected[g].id) << "group " << g;
        ASSERT_EQ(groups[g].files.size(), expected[g].files.size()) << "group " << g;
        for (size_t f = 0; f < groups[g].files.size(); ++f) {
            EXPECT_EQ(groups[g].files[f].path, expected[g].files[f].path);
            EXPECT_FLOAT_EQ(groups[g].files[f].similarity,
                            static_cast<float>(expected[g].files[f].similarity))
                << groups[g].files[f].path;
        }
    }
}

// Unit vectors with chosen pairwise cosines: P = e0, Q at cosine q to P, R with cosines r_p to
// P and r_q to Q (Gram-Schmidt in three axes).
struct Triangle {
    std::vector<float> p, q, r;
};

Triangle triangle(double pq, double pr, double qr) {
    double qy = std::sqrt(1 - pq * pq);
    double ry = (qr - pq * pr) / qy;
    double rz = std::sqrt(1 - pr * pr - ry * ry);
    return {embedding({{0, 1}}), embedding({{0, pq}, {1, qy}}),
            embedding({{0, pr}, {1, ry}, {2, rz}})};
}

TEST(ClusterItems, too_few_rows_or_digests_give_no_groups) {
    EXPECT_TRUE(cluster_items(shared({}), {"/s"}, {}, 0.85).empty());
    EXPECT_TRUE(cluster_items(shared({photo("/s/a.jpg", axis(0))}), {"/s"}, {}, 0.85).empty());
    CatalogueRow no_digest = photo("/s/b.jpg", axis(0));
    no_digest.phash.reset();
    EXPECT_TRUE(
        cluster_items(shared({photo("/s/a.jpg", axis(0)), no_digest}), {"/s"}, {}, 0.85).empty());
}

// P-Q and Q-R are similar pairs, P-R is not. Seeds go in the rows' order, whatever the paths:
// here the paths sort the other way round.
TEST(ClusterItems, seeds_follow_the_row_order_and_every_member_is_similar_to_every_other) {
    // Rows P, Q, R: seed P takes Q, its only neighbour; R is then alone.
    Triangle t = triangle(0.9, 0.75, 0.95);
    auto groups = cluster_items(
        shared({photo("/s/c_p.jpg", t.p), photo("/s/b_q.jpg", t.q), photo("/s/a_r.jpg", t.r)}),
        {"/s"}, {}, 0.85);
    expect_groups(groups, {{0, {{"/s/c_p.jpg", 0.9}, {"/s/b_q.jpg", 0.9}}}});

    // Rows Q, P, R with Q-P 0.9 and Q-R 0.95: seed Q sorts R (best 0.95) before P (best 0.9),
    // takes R, and P fails (no neighbour of R): {Q, R}.
    Triangle u = triangle(0.9, 0.95, 0.75);
    groups = cluster_items(
        shared({photo("/s/q.jpg", u.p), photo("/s/p.jpg", u.q), photo("/s/r.jpg", u.r)}), {"/s"},
        {}, 0.85);
    expect_groups(groups, {{0, {{"/s/q.jpg", 0.95}, {"/s/r.jpg", 0.95}}}});
}

TEST(ClusterItems, four_alike_files_with_their_best_scores_and_ids_from_zero) {
    auto a = embedding({{0, 1}});
    auto b = embedding({{0, 1}, {1, 0.30}});
    auto c = embedding({{0, 1}, {1, 0.30}, {2, 0.25}});
    auto d = embedding({{0, 1}, {3, 0.40}});
    auto x = embedding({{10, 1}});
    auto y = embedding({{10, 1}, {11, 0.2}});
    auto groups =
        cluster_items(shared({photo("/s/x.jpg", x), photo("/s/b.jpg", b), photo("/s/d.jpg", d),
                              photo("/s/a.jpg", a), photo("/s/y.jpg", y), photo("/s/c.jpg", c)}),
                      {"/s"}, {}, 0.85);
    auto best = [](const std::vector<float>& self, std::vector<std::vector<float>> others) {
        double value = 0;
        for (const auto& other : others)
            value = std::max(value, cosine(self, other));
        return value;
    };
    // Seed x (the first row) takes y; seed b takes a, c and d ordered by their best scores.
    ASSERT_EQ(groups.size(), 2u);
    expect_groups({groups[0]}, {{0, {{"/s/x.jpg", cosine(x, y)}, {"/s/y.jpg", cosine(x, y)}}}});
    std::vector<ExpectedFile> others = {{"/s/a.jpg", best(a, {b, c, d})},
                                        {"/s/c.jpg", best(c, {a, b, d})},
                                        {"/s/d.jpg", best(d, {a, b, c})}};
    std::stable_sort(others.begin(), others.end(), [](const auto& x, const auto& y) {
        return static_cast<float>(x.similarity) > static_cast<float>(y.similarity);
    });
    others.insert(others.begin(), {"/s/b.jpg", best(b, {a, c, d})});
    expect_groups({groups[1]}, {{1, others}});
}

TEST(ClusterItems, two_folders_join_one_a_file_and_one_b_file_from_id_one) {
    auto groups =
        cluster_items(shared({photo("/a/p.jpg", axis(0)), photo("/b/x.jpg", tilted(0, 1, 0.9))}),
                      {"/a"}, {"/b"}, 0.85);
    expect_groups(groups, {{1, {{"/a/p.jpg", 0.9}, {"/b/x.jpg", 0.9}}}});
}

TEST(ClusterItems, b_leftover_attaches_to_its_best_group_when_the_greedy_step_left_it_out) {
    // Rows P, Q, X. P-Q 0.95 beats P-X 0.9: the greedy step makes {P, Q}; X attaches afterwards.
    Triangle t = triangle(0.95, 0.9, 0.8);
    expect_groups(cluster_items(shared({photo("/a/p.jpg", t.p), photo("/a/q.jpg", t.q),
                                        photo("/b/x.jpg", t.r)}),
                                {"/a"}, {"/b"}, 0.85),
                  {{1, {{"/a/p.jpg", 0.95}, {"/a/q.jpg", 0.95}, {"/b/x.jpg", 0.9}}}});

    // P-X 0.95 beats P-Q 0.9: the greedy step makes {P, X}; Q is no B file and stays out.
    Triangle u = triangle(0.9, 0.95, 0.8);
    expect_groups(cluster_items(shared({photo("/a/p.jpg", u.p), photo("/a/q.jpg", u.q),
                                        photo("/b/x.jpg", u.r)}),
                                {"/a"}, {"/b"}, 0.85),
                  {{1, {{"/a/p.jpg", 0.95}, {"/b/x.jpg", 0.95}}}});
}

TEST(ClusterItems, groups_of_one_side_are_dropped_and_b_only_members_become_leftovers) {
    // {P, Q} on side A; {X, Y} on side B; X also meets P at 0.88, but not Q.
    auto p = embedding({{0, 1}});
    auto q = embedding({{0, 0.95}, {1, std::sqrt(1 - 0.95 * 0.95)}});
    auto x = embedding({{0, 0.88}, {2, std::sqrt(1 - 0.88 * 0.88)}});
    double ya = 0.6;
    double yb = (0.9 - 0.88 * ya) / std::sqrt(1 - 0.88 * 0.88);
    auto y = embedding({{0, ya}, {2, yb}, {3, std::sqrt(1 - ya * ya - yb * yb)}});
    Rows rows{photo("/a/p.jpg", p), photo("/a/q.jpg", q), photo("/b/x.jpg", x),
              photo("/b/y.jpg", y)};
    expect_groups(cluster_items(shared(rows), {"/a"}, {"/b"}, 0.85),
                  {{1, {{"/a/p.jpg", 0.95}, {"/a/q.jpg", 0.95}, {"/b/x.jpg", cosine(p, x)}}}});

    // Without the bridge X-P, the B group goes by the A filter and the A group by the B filter.
    rows[2] = photo("/b/x.jpg", embedding({{20, 1}}));
    rows[3] = photo("/b/y.jpg", tilted(20, 21, 0.97));
    EXPECT_TRUE(cluster_items(shared(rows), {"/a"}, {"/b"}, 0.85).empty());
}

TEST(ClusterItems, leftover_with_equal_scores_attaches_to_the_earlier_group) {
    // X meets P1 and P2 at exactly 0.9; Q1 and Q2 (0.95 with their P) miss X at threshold 0.88.
    auto p1 = tilted(0, 1, 0.9);
    auto p2 = p1;
    p2[1] = -p2[1];
    auto q1 = embedding({{0, 0.95 * p1[0]}, {1, 0.95 * p1[1]}, {2, std::sqrt(1 - 0.95 * 0.95)}});
    auto q2 = embedding({{0, 0.95 * p2[0]}, {1, 0.95 * p2[1]}, {3, std::sqrt(1 - 0.95 * 0.95)}});
    Rows rows{photo("/a/1p1.jpg", p1), photo("/a/2q1.jpg", q1), photo("/a/3p2.jpg", p2),
              photo("/a/4q2.jpg", q2), photo("/b/x.jpg", axis(0))};
    auto groups = cluster_items(shared(rows), {"/a"}, {"/b"}, 0.88);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, 1u);
    ASSERT_EQ(groups[0].files.size(), 3u);
    EXPECT_EQ(groups[0].files[0].path, "/a/1p1.jpg");
    EXPECT_EQ(groups[0].files[1].path, "/a/2q1.jpg");
    EXPECT_EQ(groups[0].files[2].path, "/b/x.jpg");
    EXPECT_EQ(groups[0].files[2].similarity, 0.9f);
}

TEST(ClusterItems, leftovers_without_digest_attach_and_leftovers_go_in_score_order) {
    // Two B files without a digest (never candidates) attach to {P, Q}, the closer first.
    Triangle t = triangle(0.97, 0.9, 0.9);
    CatalogueRow x = photo("/b/x.jpg", tilted(0, 4, 0.88));
    CatalogueRow y = photo("/b/y.jpg", tilted(0, 5, 0.93));
    x.phash.reset();
    y.phash.reset();
    auto groups = cluster_items(shared({photo("/a/p.jpg", t.p), photo("/a/q.jpg", t.q), x, y}),
                                {"/a"}, {"/b"}, 0.85);
    expect_groups(
        groups,
        {{1, {{"/a/p.jpg", 0.97}, {"/a/q.jpg", 0.97}, {"/b/y.jpg", 0.93}, {"/b/x.jpg", 0.88}}}});
}

TEST(ClusterItems, a_set_cancel_flag_yields_no_pairs) {
    Rows rows{photo("/s/a.jpg", axis(0)), photo("/s/b.jpg", axis(0))};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(cluster_items(shared(rows), {"/s"}, {}, 0.85, cancel).size(), 1u);
    cancel->store(true);
    EXPECT_TRUE(cluster_items(shared(rows), {"/s"}, {}, 0.85, cancel).empty());
}

TEST(ClusterItems, equal_digests_group_whatever_their_vectors) {
    CatalogueRow a = photo("/s/a.jpg", axis(0));
    CatalogueRow b = photo("/s/b.jpg", axis(2));
    CatalogueRow c = photo("/s/c.jpg", axis(4));
    b.phash = a.phash;
    b.size = a.size;
    c.size = a.size + 1;
    expect_groups(cluster_items(shared({c, b, a}), {"/s"}, {}, 0.85),
                  {{0, {{"/s/b.jpg", 1.0}, {"/s/a.jpg", 1.0}}}});
}

TEST(ClusterItems, members_of_many_blocks_are_pairwise_similar_with_their_best_scores) {
    // Enough rows for several blocks of outer positions and of partners.
    Rows rows = clustered_rows(60, 9);
    auto groups = cluster_items(shared(rows), {"/a"}, {}, 0.85);
    size_t grouped = 0;
    for (const auto& group : groups) {
        grouped += group.files.size();
        for (size_t i = 0; i < group.files.size(); ++i) {
            float best = 0;
            for (size_t j = 0; j < group.files.size(); ++j) {
                if (i == j)
                    continue;
                const auto& x = group.files[i];
                const auto& y = group.files[j];
                PairSimilarity pair =
                    pair_similarity(x, y, valid_vectors_of(x), valid_vectors_of(y), 0.85);
                EXPECT_TRUE(pair.similar) << x.path << " " << y.path;
                best = std::max(best, pair.score);
            }
            EXPECT_EQ(group.files[i].similarity, best) << group.files[i].path;
        }
    }
    EXPECT_GT(grouped, 200u);
}

TEST(PathPrefix, components_decide) {
    struct Case {
        const char* path;
        const char* root;
        bool under;
    };
    for (const auto& c : std::vector<Case>{
             {"/a/photos/x.jpg", "/a/photos", true},
             {"/a/photos/x.jpg", "/a/photos/", true},
             {"/a/photos", "/a/photos", true},
             {"/a/photos2/x.jpg", "/a/photos", false},
             {"/a/photos.bak/x.jpg", "/a/photos", false},
             {"/a//photos/./x.jpg", "/a/photos", true},
             {"/a/photos/x.jpg", "/", true},
             {"a/photos/x.jpg", "/a", false},
             {"/a", "/a/photos", false},
         })
        EXPECT_EQ(path_starts_with(c.path, c.root), c.under) << c.path << " under " << c.root;
}

} // namespace
} // namespace pairwick
