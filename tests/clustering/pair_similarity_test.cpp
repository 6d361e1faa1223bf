/*
 * Checks the test that decides whether two rows are similar and with what score, first through a
 * table of row pairs and then through two tests of edge values. The table's rows come from shared
 * fixtures, adjusted by small helpers that take a row by value, replace one field and return it.
 * Each pair goes through pair_similarity in both orders, with the vectors of each row first passed
 * through valid_vectors_of. That function's null result, meaning unusable vectors, has a test of
 * its own at the end.
 */
#include "clustering/pair_similarity.h"

#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "row_fixtures.h"

namespace pairwick {
namespace {

using namespace pairwick::testing;

// One pair with its expected answer. The score has a meaning only when similar is true; in the
// other cases it is a filler 0 that is not compared.
struct PairCase {
    std::string name;
    CatalogueRow a;
    CatalogueRow b;
    double threshold;
    bool similar;
    float score;
};

// The size is left alone, which matters because equal digests count as a copy only together with
// equal sizes.
CatalogueRow with_phash(CatalogueRow row, std::string phash) {
    row.phash = std::move(phash);
    return row;
}

// Fills the fingerprint with the consecutive values first to last, both included, so last must not
// be below first. The ranges 0-83 and 44-127 have 84 values each, share the 40 values 44-83 and
// cover 128 together, a share of 0.3125.
CatalogueRow with_text(CatalogueRow row, uint64_t first, uint64_t last) {
    row.text_fp.emplace(last - first + 1);
    std::iota(row.text_fp->begin(), row.text_fp->end(), first);
    return row;
}

// Gives the row a single hash of whatever length the caller passes, to reach the path where hashes
// cannot be compared and no median exists.
CatalogueRow with_odd_hashes(CatalogueRow row, std::vector<uint8_t> hash) {
    row.dhashes = std::vector<std::vector<uint8_t>>{std::move(hash)};
    return row;
}

// Most limits are pinned by two cases, one on each side, so moving a limit by a step breaks a
// case. A new case should differ from its neighbour in one input alone; otherwise an earlier rule
// may decide it and the limit goes untested.
std::vector<PairCase> pair_cases() {
    // Both digest cases use rows without vectors, so a positive answer can come from the digest
    // alone. Sizes 5000 and 5000 match; 5000 and 5001 send the pair on to the later rules, where
    // it fails for want of vectors.
    const std::string b3 = "b3:" + digest_for("same content");
    // 32 bytes are 256 bits, which puts the limit between 33 differing bits (0.129) and 34
    // (0.133). For lengths, 20 against 23 bytes (0.87) passes and 20 against 24 (0.83) does not.
    // An accepted print pair scores 1 however many bits differ.
    const std::string print = print_hex(32);
    // The two frames are orthogonal, so each can match just its own counterpart. The same holds in
    // the four-frame cases: one match gives 0.25, above the threshold of 0.2, and still fails for
    // coverage, while two matches give 0.5 and pass.
    std::vector<std::vector<float>> frames{axis(0), axis(2)};
    // The lowering cases follow from subtraction. For stills at 0.9, less 0.18 is 0.72 and admits
    // 0.75; less 0.05 is 0.85 and admits 0.86. For several frames, less 0.08 is 0.82 and admits
    // 0.84; less 0.04 is 0.86, which refuses 0.84 and admits 0.87. At threshold 0.1 the lowering
    // reaches -0.08, so it takes the floor at zero to refuse a score of -0.05.
    return {
        {"exact digest decides across kinds without vectors",
         with_phash(file_row("/s/a.jpg", 5000), b3), with_phash(file_row("/s/b.mp4", 5000), b3),
         0.85, true, 1.0f},
        {"equal digest with another size goes on and lacks vectors",
         with_phash(file_row("/s/a.jpg", 5000), b3), with_phash(file_row("/s/b.jpg", 5001), b3),
         0.85, false, 0},
        {"audio prints 33 bits apart in 32 bytes", audio("/m/a.mp3", 4000000, 180, print),
         audio("/m/b.mp3", 4100000, 181, print_hex(32, 33)), 0.85, true, 1.0f},
        {"audio prints 34 bits apart in 32 bytes", audio("/m/a.mp3", 4000000, 180, print),
         audio("/m/b.mp3", 4100000, 181, print_hex(32, 34)), 0.85, false, 0},
        {"audio durations 100 and 89", audio("/m/a.mp3", 4000000, 100, print),
         audio("/m/b.mp3", 4000001, 89, print), 0.85, false, 0},
        {"audio without durations, sizes 1000000 and 150000", audio("/m/a.mp3", 1000000, 0, print),
         audio("/m/b.mp3", 150000, 0, print), 0.85, false, 0},
        {"audio without durations, sizes 1000000 and 250000", audio("/m/a.mp3", 1000000, 0, print),
         audio("/m/b.mp3", 250000, 0, print), 0.85, true, 1.0f},
        {"audio prints of three bytes", audio("/m/a.mp3", 1000, 10, print_hex(3)),
         audio("/m/b.mp3", 1001, 10, print_hex(3)), 0.85, false, 0},
        {"audio prints with an odd digit count", audio("/m/a.mp3", 1000, 10, print + "a"),
         audio("/m/b.mp3", 1001, 10, print + "a"), 0.85, false, 0},
        {"audio prints of 20 and 24 bytes", audio("/m/a.mp3", 1000, 10, print_hex(20)),
         audio("/m/b.mp3", 1001, 10, print_hex(24)), 0.85, false, 0},
        {"audio prints of 20 and 23 bytes", audio("/m/a.mp3", 1000, 10, print_hex(20)),
         audio("/m/b.mp3", 1001, 10, print_hex(23)), 0.85, true, 1.0f},
        {"audio prints decide even over equal vectors",
         [&] {
             // Built in a lambda because the row needs both a print and a vector. Both sides get
             // the same vector, so vectors alone would call the pair similar.
             auto row = audio("/m/a.mp3", 1000, 10, print);
             row.vectors = std::vector<std::vector<float>>{axis(0)};
             return row;
         }(),
         [&] {
             // 100 of 256 bits differ, about 0.39 and far over the limit, so the prints refuse the
             // pair while the vectors agree fully.
             auto row = audio("/m/b.mp3", 1001, 10, print_hex(32, 100));
             row.vectors = std::vector<std::vector<float>>{axis(0)};
             return row;
         }(),
         0.85, false, 0},
        {"an audio print against a digest needs vectors", audio("/m/a.mp3", 1000, 10, print),
         file_row("/m/b.mp3", 1000), 0.85, false, 0},
        {"GIF and PNG are different kinds", photo("/s/a.gif", axis(0)), photo("/s/b.png", axis(0)),
         0.85, false, 0},
        {"GIF and MP4 are one kind", photo("/s/a.gif", axis(0)), photo("/s/b.MP4", axis(0)), 0.85,
         true, 1.0f},
        {"PDF and EPUB are both documents", photo("/d/a.pdf", axis(0)), photo("/d/b.epub", axis(0)),
         0.85, true, 1.0f},
        {"vectors missing on one side", photo("/s/a.jpg", axis(0)), file_row("/s/b.jpg"), 0.85,
         false, 0},
        {"videos of 60 s and 48 s", multi("/v/a.mp4", 60, frames, 0),
         multi("/v/b.mp4", 48, frames, 0), 0.85, false, 0},
        {"videos of 60 s and 50 s", multi("/v/a.mp4", 60, frames, 0),
         multi("/v/b.mp4", 50, frames, 0), 0.85, true, 1.0f},
        {"still-image veto at median 15", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.93), 15), 0.85, false, 0},
        {"median 14 passes the still-image veto", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.93), 14), 0.85, true, 0.93f},
        {"strict veto at median 29", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.97), 29), 0.8, false, 0},
        {"strict veto spares median 28", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.97), 28), 0.8, true, 0.97f},
        {"strict veto spares thresholds under 0.8", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.97), 29), 0.79, true, 0.97f},
        {"floor veto of a negative score the lowering would admit", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, -0.05), 4), 0.1, false, 0},
        {"floor at zero admits a zero score", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", axis(1), 4), 0.1, true, 0.0f},
        {"one of four frames matched is not coverage",
         multi("/v/a.mp4", 10, {axis(0), axis(2), axis(4), axis(6)}, 0),
         multi("/v/b.mp4", 10, {axis(0), axis(8), axis(10), axis(12)}, 0), 0.2, false, 0},
        {"two of four frames matched is coverage",
         multi("/v/a.mp4", 10, {axis(0), axis(2), axis(4), axis(6)}, 0),
         multi("/v/b.mp4", 10, {axis(0), axis(2), axis(10), axis(12)}, 0), 0.2, true, 0.5f},
        {"text fingerprints sharing 40 of 128", with_text(photo("/d/a.pdf", axis(0)), 0, 83),
         with_text(photo("/d/b.pdf", axis(0)), 44, 127), 0.85, false, 0},
        {"equal text fingerprints", with_text(photo("/d/a.pdf", axis(0)), 0, 83),
         with_text(photo("/d/b.pdf", axis(0)), 0, 83), 0.85, true, 1.0f},
        {"one document without a text fingerprint", with_text(photo("/d/a.pdf", axis(0)), 0, 83),
         photo("/d/b.pdf", axis(0)), 0.85, true, 1.0f},
        {"document veto at median 13", photo("/d/a.pdf", axis(0), 0),
         photo("/d/b.pdf", axis(0), 13), 0.85, false, 0},
        {"documents at median 12", photo("/d/a.pdf", axis(0), 0), photo("/d/b.pdf", axis(0), 12),
         0.85, true, 1.0f},
        {"lowering by 0.18 below median 5", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.75), 4), 0.9, true, 0.75f},
        {"a screenshot name stops the lowering", photo("/s/Screenshot 2024-05-01.png", axis(0), 0),
         photo("/s/b.png", tilted(0, 1, 0.75), 4), 0.9, false, 0},
        {"a Russian screen capture name stops the lowering",
         photo("/s/Снимок экрана 2024.png", axis(0), 0), photo("/s/b.png", tilted(0, 1, 0.75), 4),
         0.9, false, 0},
        {"lowering by 0.05 below median 7", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.86), 6), 0.9, true, 0.86f},
        {"no lowering at median 7", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.86), 7), 0.9, false, 0},
        {"no lowering at threshold 0.99", photo("/s/a.jpg", axis(0), 0),
         photo("/s/b.jpg", tilted(0, 1, 0.95), 0), 0.99, false, 0},
        {"multi lowering by 0.08 below median 3", multi("/v/a.mp4", 10, frames, 0),
         multi("/v/b.mp4", 10, {tilted(0, 1, 0.84), tilted(2, 3, 0.84)}, 2), 0.9, true, 0.84f},
        {"multi lowering by 0.04 below median 5 is not enough for 0.84",
         multi("/v/a.mp4", 10, frames, 0),
         multi("/v/b.mp4", 10, {tilted(0, 1, 0.84), tilted(2, 3, 0.84)}, 4), 0.9, false, 0},
        {"multi lowering by 0.04 below median 5", multi("/v/a.mp4", 10, frames, 0),
         multi("/v/b.mp4", 10, {tilted(0, 1, 0.87), tilted(2, 3, 0.87)}, 4), 0.9, true, 0.87f},
        {"hashes of other lengths give no median and no lowering",
         with_odd_hashes(photo("/s/a.jpg", axis(0)), {1, 2, 3}),
         with_odd_hashes(photo("/s/b.jpg", tilted(0, 1, 0.75)), {1, 2, 3, 4, 5, 6, 7, 8, 9}), 0.9,
         false, 0},
    };
}

TEST(PairSimilarity, table_of_cases_both_ways) {
    // The loop keeps the returned table alive until it ends, so the references to its rows below
    // stay valid.
    for (const auto& c : pair_cases()) {
        // Similarity must not depend on the order of the arguments, because the grouping meets a
        // pair in whichever order its rows come. A rule that looks at one side only, such as a
        // screenshot name or a missing fingerprint, would show up in the swapped run.
        for (bool swapped : {false, true}) {
            const CatalogueRow& a = swapped ? c.b : c.a;
            const CatalogueRow& b = swapped ? c.a : c.b;
            PairSimilarity result =
                pair_similarity(a, b, valid_vectors_of(a), valid_vectors_of(b), c.threshold);
            EXPECT_EQ(result.similar, c.similar) << c.name << (swapped ? " (swapped)" : "");
            // A wrong verdict has already been reported above, so the score is compared only when
            // both verdicts are positive, which avoids a second, misleading failure.
            if (c.similar && result.similar) {
                EXPECT_FLOAT_EQ(result.score, c.score) << c.name;
            }
        }
    }
}

TEST(PairSimilarity, similar_scores_are_clamped_to_unit_range) {
    // Vectors slightly longer than 1 give a dot product above 1.
    std::vector<float> long_vector = axis(0);
    // The dot product of the vector with itself is 1.01 * 1.01 = 1.0201. The vector still counts
    // as valid, as validity asks for length and finite values, not for a norm of 1.
    long_vector[0] = 1.01f;
    CatalogueRow a = photo("/s/a.jpg", long_vector);
    CatalogueRow b = photo("/s/b.jpg", long_vector);
    PairSimilarity result = pair_similarity(a, b, valid_vectors_of(a), valid_vectors_of(b), 0.85);
    EXPECT_TRUE(result.similar);
    // Compared exactly, since clamping returns the bound itself and leaves no rounding to allow
    // for.
    EXPECT_EQ(result.score, 1.0f);
}

// A single bad vector makes the whole row unusable; the good ones beside it are not used on their
// own. An absent list and an empty one give the same null result.
TEST(PairSimilarity, valid_vectors_need_768_finite_values_in_every_vector) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::vector<float>>> vectors;
        bool valid;
    };
    std::vector<float> nan_vector = axis(0);
    // NaN has to be caught before scoring: it would spread through the dot product, and every
    // ordered comparison of the result with a threshold would be false.
    nan_vector[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> infinite_vector = axis(0);
    // Index 767 is the last of the 768 values, so a check that stopped one short would miss it.
    infinite_vector[767] = std::numeric_limits<float>::infinity();
    std::vector<Case> cases{
        {"absent", std::nullopt, false},
        {"empty list", std::vector<std::vector<float>>{}, false},
        {"one good vector", std::vector<std::vector<float>>{axis(0)}, true},
        {"two good vectors", std::vector<std::vector<float>>{axis(0), axis(2)}, true},
        {"767 values", std::vector<std::vector<float>>{std::vector<float>(767, 0.1f)}, false},
        {"769 values", std::vector<std::vector<float>>{std::vector<float>(769, 0.1f)}, false},
        {"NaN in the second vector", std::vector<std::vector<float>>{axis(0), nan_vector}, false},
        {"infinity", std::vector<std::vector<float>>{infinite_vector}, false},
    };
    for (auto& c : cases) {
        CatalogueRow row = file_row("/s/a.jpg");
        row.vectors = c.vectors;
        // Only null or not null is checked; the case name in the message tells which input failed.
        EXPECT_EQ(valid_vectors_of(row) != nullptr, c.valid) << c.name;
    }
}

} // namespace
} // namespace pairwick
