/*
 * Checks text fingerprints from the bottom up: splitting into words, the hash, the choice of
 * hashes, and then whole PDFs written to a temporary folder. A fingerprint is the sorted set of
 * the smallest distinct hashes over each run of three consecutive words. The PDF tests compare
 * against the fingerprint of plain text or of a second PDF, so they rely on the text tests above
 * them.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/text_fingerprint.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    // Each step resumes at the offset the previous word reported, and the loop ends when no word
    // is left.
    for (auto word = next_text_word(text, 0); word; word = next_text_word(text, word->next))
        words.push_back(word->word);
    return words;
}

// Every word is different, so n words give n - 2 different three-word runs.
std::string numbered_words(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "w" + std::to_string(i) + " ";
    return text;
}

TEST(TextWords, runs_of_letters_and_digits_lower_cased) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // Punctuation, the underscore and bytes that are not valid UTF-8 all separate words.
    // Lower-casing goes letter by letter: the last Σ becomes σ, not the word-final ς.
    const Case cases[] = {
        {"Hello, WORLD!", {"hello", "world"}},
        {"ÄRGER-2024", {"ärger", "2024"}},
        {"a-b c'd e_f", {"a", "b", "c", "d", "e", "f"}},
        {"  ΣΊΣΥΦΟΣ ½ Ⅻ ", {"σίσυφος", "½", "ⅻ"}},
        {"x\xff\xfey", {"x", "y"}},
        {"", {}},
        {" .,;", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(TextFingerprint, fnv1a_64_matches_the_published_vectors) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(TextFingerprint, word_counts_decide_the_number_of_values) {
    // Below 20 words the fingerprint is empty; at 20 there are 20 - 2 = 18 runs, each with its own
    // hash.
    EXPECT_TRUE(text_fingerprint(numbered_words(19)).empty());
    EXPECT_EQ(text_fingerprint(numbered_words(20)).size(), 18u);
    std::string same;
    for (int i = 0; i < 30; ++i)
        same += "again ";
    // 30 equal words make 28 equal runs, which collapse into one value.
    EXPECT_EQ(text_fingerprint(same), (TextFingerprint{fnv1a64("again again again")}));
    std::string phrase;
    for (int i = 0; i < 40; ++i)
        phrase += "one two three ";
    // 120 words, but only three distinct runs: the phrase starting at "one", at "two" or at
    // "three".
    EXPECT_EQ(text_fingerprint(phrase).size(), 3u);
}

TEST(TextFingerprint, keeps_the_128_smallest_distinct_hashes_ascending) {
    const std::string text = numbered_words(400);
    std::vector<std::string> words = words_of(text);
    std::set<uint64_t> all;
    // Written as i + 2 < size because size - 2 would wrap around for fewer than two words.
    for (size_t i = 0; i + 2 < words.size(); ++i)
        all.insert(fnv1a64(words[i] + " " + words[i + 1] + " " + words[i + 2]));
    TextFingerprint expected(all.begin(), all.end());
    // The set iterates in ascending order, so cutting the tail keeps the smallest. The 400 words
    // give 398 runs, enough that the resize cuts and does not pad with zeros.
    expected.resize(kTextFingerprintLength);
    EXPECT_EQ(text_fingerprint(text), expected);
}

TEST(PdfTextFingerprint, pages_are_read_in_order_with_a_space_between_them) {
    testing::TempFolder tmp;
    testing::PdfSpec spec;
    std::vector<std::string> texts = {"alpha one two three four five six seven",
                                      "beta eight nine ten eleven twelve thirteen",
                                      "gamma fourteen fifteen sixteen seventeen eighteen"};
    for (const std::string& text : texts)
        spec.pages.push_back({612, 792, {text}, {}});
    testing::write_pdf(tmp / "three.pdf", spec);
    auto fingerprint = pdf_text_fingerprint(tmp.file("three.pdf"));
    ASSERT_FALSE(fingerprint.is_error()) << fingerprint.error().text();
    EXPECT_EQ(fingerprint.value(), text_fingerprint(texts[0] + " " + texts[1] + " " + texts[2]));
    // This run spans the first page break and would be missing if the pages were joined without a
    // space. The 21 words give just 19 runs, so none is cut off, and the search relies on the
    // ascending order.
    EXPECT_TRUE(std::binary_search(fingerprint.value().begin(), fingerprint.value().end(),
                                   fnv1a64("seven beta eight")));
}

TEST(PdfTextFingerprint, only_the_first_eight_pages_count) {
    testing::TempFolder tmp;
    testing::PdfSpec first, second;
    for (unsigned page = 0; page < 10; ++page) {
        first.pages.push_back({612, 792, testing::filler_lines(40, page), {}});
        // Pages 0 to 7 match in both files; the last two get other filler, from 108 and 109
        // instead of 8 and 9.
        second.pages.push_back(
            {612, 792, testing::filler_lines(40, page < 8 ? page : page + 100), {}});
    }
    second.producer = "another writer";
    testing::write_pdf(tmp / "a.pdf", first);
    testing::write_pdf(tmp / "b.pdf", second);
    auto a = pdf_text_fingerprint(tmp.file("a.pdf"));
    auto b = pdf_text_fingerprint(tmp.file("b.pdf"));
    ASSERT_FALSE(a.is_error());
    ASSERT_FALSE(b.is_error());
    // A full-length fingerprint shows that the equality below does not come from two empty
    // results.
    EXPECT_EQ(a.value().size(), kTextFingerprintLength);
    EXPECT_EQ(a.value(), b.value());
}

TEST(PdfTextFingerprint, a_scan_without_text_gives_an_empty_fingerprint_and_broken_files_fail) {
    testing::TempFolder tmp;
    testing::PdfSpec scanned;
    scanned.pages.push_back({612, 792, {}, {{50, 50, 400, 600}}});
    // Four words in the whole document are too few for a fingerprint, which counts as success with
    // an empty value, not as an error.
    scanned.pages.push_back({612, 792, {"only four words here"}, {}});
    testing::write_pdf(tmp / "scan.pdf", scanned);
    auto empty = pdf_text_fingerprint(tmp.file("scan.pdf"));
    ASSERT_FALSE(empty.is_error());
    EXPECT_TRUE(empty.value().empty());

    testing::write_file(tmp / "garbage.pdf", "%PDF-1.4 nothing else");
    EXPECT_TRUE(pdf_text_fingerprint(tmp.file("garbage.pdf")).is_error());
    // The same pages as before, now encrypted, must give an error and not the empty fingerprint of
    // a scan.
    scanned.encrypted = true;
    testing::write_pdf(tmp / "locked.pdf", scanned);
    EXPECT_TRUE(pdf_text_fingerprint(tmp.file("locked.pdf")).is_error());
}

} // namespace
} // namespace pairwick
