/*
 * Decides whether two catalogue rows are similar and with what score. Each row is first reduced to
 * facts, then the pair passes a chain of tests: equal hashes or audio prints settle it early,
 * while kind, duration, text and image-hash distance can only reject. What remains is judged by
 * its embedding score against the threshold, which a small image-hash distance lowers. Vector
 * lists should come from valid_vectors_of, because the dot products read kEmbeddingDims floats
 * from each vector unchecked.
 */
#include "clustering/pair_similarity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>

#include "clustering/dot_product.h"
#include "clustering/pair_facts.h"

namespace pairwick {

namespace {

constexpr double kAudioDurationGate = 0.9;
constexpr double kAudioSizeGate = 0.2;
constexpr float kAudioPrintLengthRatio = 0.85f;
constexpr float kAudioBitTolerance = 0.13f;
constexpr size_t kMinAudioPrintBytes = 4;
constexpr double kDurationRatio = 0.82;
constexpr size_t kTextMergeSteps = 128;
constexpr float kTextOverlap = 0.5f;
constexpr uint32_t kDocumentMedianLimit = 12;
constexpr float kWellMatched = 0.65f;
constexpr uint32_t kStillImageMedianLimit = 14;
constexpr uint32_t kStrictMedianLimit = 28;
constexpr float kCoverage = 0.45f;

// A scratch list that lives inline up to N entries and on the heap beyond, so the common pair
// allocates nothing.
template <typename T, size_t N> class ScratchBuffer {
  public:
    // The inline entries start uninitialised, so each must be written before it is read, as both
    // users below do.
    explicit ScratchBuffer(size_t size) : m_size(size) {
        if (size > N)
            m_heap.resize(size);
    }
    std::span<T> span() { return {m_size > N ? m_heap.data() : m_inline.data(), m_size}; }

  private:
    std::array<T, N> m_inline;
    std::vector<T> m_heap;
    size_t m_size;
};

// At least one length must be positive, otherwise this is 0 / 0. Callers check both first. Lengths
// 80 and 100 give 0.8.
double length_ratio(double x, double y) {
    return std::min(x, y) / std::max(x, y);
}

// Compares lengths by duration when both are known, else by file size with a far looser gate. The
// prints are then compared byte by byte from their starts, without trying shifts, and the longer
// one's tail is not counted.
bool audio_prints_match(const PairFacts& a, const PairFacts& b) {
    if (!a.audio_print || !b.audio_print)
        return false;
    double ratio = 0;
    double gate = 0;
    if (a.duration > 0 && b.duration > 0) {
        ratio = length_ratio(a.duration, b.duration);
        gate = kAudioDurationGate;
    } else {
        // Two zero sizes would divide by zero. With 1 as divisor the ratio is 0, which fails the
        // gate.
        uint64_t larger = std::max(a.size, b.size);
        ratio = static_cast<double>(std::min(a.size, b.size)) /
                static_cast<double>(larger == 0 ? 1 : larger);
        gate = kAudioSizeGate;
    }
    const auto& print_a = *a.audio_print;
    const auto& print_b = *b.audio_print;
    size_t shorter = std::min(print_a.size(), print_b.size());
    size_t longer = std::max(print_a.size(), print_b.size());
    if (ratio < gate || !audio_print_lengths_may_match(shorter, longer))
        return false;
    uint64_t distance = 0;
    for (size_t i = 0; i < shorter; ++i)
        distance += std::popcount(static_cast<unsigned>(print_a[i] ^ print_b[i]));
    // A shorter print of 100 bytes has 800 bits, so up to 104 may differ.
    auto tolerance =
        static_cast<uint64_t>(std::round(static_cast<float>(shorter * 8) * kAudioBitTolerance));
    return distance <= tolerance;
}

uint32_t nearest_distance(uint64_t hash, const std::vector<uint64_t>& others) {
    int best = 64;
    for (uint64_t other : others)
        best = std::min(best, std::popcount(hash ^ other));
    return static_cast<uint32_t>(best);
}

// Pools the nearest distances in both directions, so swapping the rows gives the same median.
// Without usable hashes on both sides there is no median, and the tests based on it are skipped
// rather than failed.
std::optional<uint32_t> dhash_median(const PairFacts& a, const PairFacts& b) {
    if (!a.has_dhash_list || !b.has_dhash_list || a.dhashes.empty() || b.dhashes.empty())
        return std::nullopt;
    ScratchBuffer<uint32_t, 32> buffer(a.dhashes.size() + b.dhashes.size());
    auto distances = buffer.span();
    size_t n = 0;
    for (uint64_t hash : a.dhashes)
        distances[n++] = nearest_distance(hash, b.dhashes);
    for (uint64_t hash : b.dhashes)
        distances[n++] = nearest_distance(hash, a.dhashes);
    std::sort(distances.begin(), distances.end());
    if (n % 2 == 1)
        return distances[n / 2];
    // Integer division rounds down: sorted distances 2, 3, 6, 9 give (3 + 6) / 2 = 4.
    return (distances[n / 2 - 1] + distances[n / 2]) / 2;
}

// Matches over merge steps of two ascending fingerprints, over at most the first 128 steps.
float text_overlap(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    // At least one list must be non-empty, or the result is 0 / 0. Pair facts ensure this by
    // holding null for an empty fingerprint. For {1, 3, 5} and {3, 5, 9} there are 2 matches in 4
    // steps, so 0.5, which just passes kTextOverlap.
    size_t i = 0;
    size_t j = 0;
    size_t matches = 0;
    size_t steps = 0;
    while ((i < a.size() || j < b.size()) && steps < kTextMergeSteps) {
        ++steps;
        if (i < a.size() && j < b.size()) {
            if (a[i] == b[j]) {
                ++matches;
                ++i;
                ++j;
            } else if (a[i] < b[j]) {
                ++i;
            } else {
                ++j;
            }
        } else if (i < a.size()) {
            ++i;
        } else {
            ++j;
        }
    }
    return static_cast<float>(matches) / static_cast<float>(steps);
}

struct EmbeddingScore {
    float score{0};
    size_t well_matched{0};
    size_t min_len{1};
};

EmbeddingScore mean_of_best_matches(const VectorList& a, const VectorList& b) {
    ScratchBuffer<float, 64> buffer(b.size());
    auto best_b = buffer.span();
    std::fill(best_b.begin(), best_b.end(), -1.0f);
    float sum_a = 0;
    size_t count_a = 0;
    for (const auto& x : a) {
        float best = -1.0f;
        for (size_t j = 0; j < b.size(); ++j) {
            float dot = dot_product(x.data(), b[j].data());
            if (dot > best)
                best = dot;
            if (dot > best_b[j])
                best_b[j] = dot;
        }
        sum_a = sum_a + best;
        count_a += best >= kWellMatched;
    }
    float sum_b = 0;
    size_t count_b = 0;
    for (float best : best_b) {
        sum_b = sum_b + best;
        count_b += best >= kWellMatched;
    }
    float score =
        (sum_a / static_cast<float>(a.size()) + sum_b / static_cast<float>(b.size())) * 0.5f;
    return {score, std::min(count_a, count_b), std::min(a.size(), b.size())};
}

} // namespace

// For a longer print of 100 bytes, 85 passes and 84 does not.
bool audio_print_lengths_may_match(size_t shorter, size_t longer) {
    return shorter >= kMinAudioPrintBytes &&
           !(static_cast<float>(shorter) / static_cast<float>(longer) < kAudioPrintLengthRatio);
}

// One vector of the wrong length or with a non-finite value discards the whole list. The returned
// pointer refers into `row`. A row without valid vectors can still match by hash or audio print.
const VectorList* valid_vectors_of(const CatalogueRow& row) {
    if (!row.vectors || row.vectors->empty())
        return nullptr;
    for (const auto& vector : *row.vectors) {
        if (vector.size() != kEmbeddingDims)
            return nullptr;
        // A NaN compares false with everything, so it would slip past gates written as `score <
        // limit`.
        for (float value : vector)
            if (!std::isfinite(value))
                return nullptr;
    }
    return &*row.vectors;
}

// The facts borrow the row's hash text and text fingerprint and the given vectors, so all of these
// must outlive the facts and stay unchanged.
PairFacts pair_facts_of(const CatalogueRow& row, const VectorList* vectors) {
    PairFacts facts;
    facts.size = row.size;
    if (row.phash)
        facts.phash = std::string_view(*row.phash);
    facts.audio_text = row.phash && row.phash->starts_with("afp:");
    // A malformed print leaves `audio_text` set, so a pair of audio texts is still decided by the
    // prints and does not fall through to the vectors.
    if (facts.audio_text)
        facts.audio_print = parse_audio_print(std::string_view(*row.phash).substr(4));
    facts.kind = media_kind_of_path(row.path);
    facts.document = facts.kind == MediaKind::Document;
    facts.screenshot = is_screenshot_name(row.path);
    facts.duration = row.duration;
    if (row.dhashes) {
        facts.has_dhash_list = true;
        // Entries that are not 8 bytes long are dropped, so the list can be present and yet yield
        // no hashes. The first byte becomes the highest, the same for every row, as the bit
        // comparison requires.
        for (const auto& hash : *row.dhashes) {
            if (hash.size() != 8)
                continue;
            uint64_t value = 0;
            for (uint8_t byte : hash)
                value = value << 8 | byte;
            facts.dhashes.push_back(value);
        }
    }
    if (row.text_fp && !row.text_fp->empty())
        facts.text_fp = &*row.text_fp;
    facts.vectors = vectors;
    return facts;
}

PairSimilarity pair_similarity_of(const PairFacts& a, const PairFacts& b, double threshold,
                                  std::optional<float> single_dot) {
    constexpr PairSimilarity kNotSimilar{false, 0.0f};

    // This comes before the audio step, so two rows with the same size and the same malformed
    // audio text still match.
    if (a.size == b.size && a.phash && b.phash && !a.phash->empty() && *a.phash == *b.phash)
        return {true, 1.0f};
    // Two audio prints decide alone: nothing after this step can make such a pair similar.
    if (a.audio_text && b.audio_text)
        return audio_prints_match(a, b) ? PairSimilarity{true, 1.0f} : kNotSimilar;
    if (a.kind != b.kind)
        return kNotSimilar;
    if (a.vectors == nullptr || b.vectors == nullptr)
        return kNotSimilar;
    if (a.duration > 0 && b.duration > 0 && length_ratio(a.duration, b.duration) < kDurationRatio)
        return kNotSimilar;
    const bool multi = a.vectors->size() >= 2 || b.vectors->size() >= 2;
    const std::optional<uint32_t> median = dhash_median(a, b);
    if (a.text_fp && b.text_fp && text_overlap(*a.text_fp, *b.text_fp) < kTextOverlap)
        return kNotSimilar;
    const bool doc = a.document || b.document;
    if (doc && median && *median > kDocumentMedianLimit)
        return kNotSimilar;

    EmbeddingScore embedding;
    if (!multi) {
        // Both lists hold exactly one vector here. A product from dot_block has the same bits as
        // the one computed here, so the caller's choice cannot change the outcome.
        embedding.score =
            single_dot ? *single_dot : dot_product((*a.vectors)[0].data(), (*b.vectors)[0].data());
        embedding.well_matched = embedding.score >= kWellMatched ? 1 : 0;
        embedding.min_len = 1;
    } else {
        embedding = mean_of_best_matches(*a.vectors, *b.vectors);
    }
    const float score = embedding.score;

    if (!multi && !doc) {
        // The score that excuses a large hash distance rises with the threshold: 0.90 up to
        // threshold 0.70, 0.93 at 0.775, and 0.96 from 0.85 on.
        double ramp = std::clamp((threshold - 0.70) / (0.85 - 0.70), 0.0, 1.0);
        float required = 0.9f + 0.06f * static_cast<float>(ramp);
        if (score < required && median && *median > kStillImageMedianLimit)
            return kNotSimilar;
        // At stricter thresholds a median above 28 rejects even a score of 0.97, which the test
        // above would let through.
        if (threshold >= 0.8 && score < 0.98f && median && *median > kStrictMedianLimit)
            return kNotSimilar;
    }
    // The largest reduction below is 0.18, so the margin of 0.2 keeps every pair that a reduction
    // could still rescue. A larger reduction would need a larger margin here.
    if (score < static_cast<float>(std::max(threshold - 0.2, 0.0)))
        return kNotSimilar;
    // A high average can hide vectors without a good partner. With lists of 3 and 5, one
    // well-matched vector gives 1/3 and fails, while two give 2/3 and pass.
    const bool covered = !multi || static_cast<float>(embedding.well_matched) /
                                           static_cast<float>(embedding.min_len) >=
                                       kCoverage;

    double effective = threshold;
    // The reduction applies in full up to threshold 0.90, then fades, and is gone from 0.98. At
    // 0.95 the weight is 0.5, so a single-vector pair with median 4 needs 0.95 - 0.09 = 0.86.
    const double weight = threshold < 0.98 ? std::clamp((1.0 - threshold) / 0.1, 0.0, 1.0) : 0.0;
    if (!doc && !a.screenshot && !b.screenshot && median) {
        if (multi) {
            if (*median < 3)
                effective -= 0.08 * weight;
            else if (*median < 5)
                effective -= 0.04 * weight;
        } else {
            if (*median < 5)
                effective -= 0.18 * weight;
            else if (*median < 7)
                effective -= 0.05 * weight;
        }
    }
    if (!covered)
        return kNotSimilar;
    if (!(effective <= static_cast<double>(score)))
        return kNotSimilar;
    // Rounding can put the product of two nearly equal unit vectors slightly above 1, so the
    // reported score is clamped.
    return {true, std::clamp(score, 0.0f, 1.0f)};
}

// Prepares both rows' facts on every call. To test a row against many others, prepare its facts
// once and call pair_similarity_of.
PairSimilarity pair_similarity(const CatalogueRow& a, const CatalogueRow& b,
                               const VectorList* a_vectors, const VectorList* b_vectors,
                               double threshold) {
    return pair_similarity_of(pair_facts_of(a, a_vectors), pair_facts_of(b, b_vectors), threshold);
}

} // namespace pairwick
