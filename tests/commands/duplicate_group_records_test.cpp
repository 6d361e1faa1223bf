/*
 * Pins down the exact JSON text written for duplicate groups: key order, number spelling, nulls
 * and string escapes. Rows start from plain_row, get the fields under test changed, and are
 * compared as whole text or as the slice around one field. The number tables send one value at a
 * time through one_file_text, doubles by way of mtime and floats by way of similarity. The last
 * test groups rows first and compares two runs with each other instead of with a fixed text.
 */
#include "commands/duplicate_group_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../clustering/row_fixtures.h"
#include "clustering/cluster_items.h"

namespace pairwick {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the path and resolution are set; the other fields keep their defaults, so a test shows just
// the values it cares about.
CatalogueRow plain_row(std::string path) {
    CatalogueRow row;
    row.path = std::move(path);
    row.resolution = "-";
    return row;
}

// Wraps the row in a single group with id 7, which is why expected texts open with that id and
// close with "}]}]".
std::string one_file_text(const CatalogueRow& row) {
    return serialize_duplicate_groups({DuplicateGroup{7, {row}}});
}

TEST(DuplicateGroupRecords, no_groups_is_an_empty_array) {
    EXPECT_EQ(serialize_duplicate_groups({}), "[]");
}

TEST(DuplicateGroupRecords, compact_records_with_eleven_keys_in_order) {
    CatalogueRow a = plain_row("/p/a.jpg");
    // 2 to the power 32, one more than an unsigned 32-bit size could hold.
    a.size = 4294967296;
    a.mtime = 1700000000.5;
    a.phash = "b3:00ff";
    a.resolution = "4032x3024";
    a.sharpness = 25;
    a.last_scan = 1e15;
    a.similarity = 0.95f;
    // Vectors, dhashes and text_fp are filled in to show that they stay out of the text: the
    // record still has its eleven keys.
    a.vectors = std::vector<std::vector<float>>{std::vector<float>(768, 0.5f)};
    a.dhashes = std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6, 7, 8}};
    a.text_fp = std::vector<uint64_t>{11, 12};

    CatalogueRow b = plain_row("/p/q\"\\\tб.jpg");
    b.size = 1;
    b.mtime = -0.0;
    // JSON has no infinity or NaN, so this duration and the similarity below are both written as
    // null.
    b.duration = kInf;
    b.codec = "h264";
    b.sharpness = 1.5e-6;
    b.fps = 0.001;
    b.last_scan = 1e16;
    b.similarity = std::numeric_limits<float>::quiet_NaN();

    CatalogueRow c = plain_row("/p/c.mp4");
    // An empty phash is written as "", while row b, which never sets one, gets null. The two must
    // stay distinct.
    c.phash = "";
    c.resolution = "";
    c.similarity = 1.0f;

    std::string text =
        serialize_duplicate_groups({DuplicateGroup{0, {a, b}}, DuplicateGroup{1, {c}}});
    EXPECT_EQ(text,
              "[{\"id\":0,\"files\":["
              "{\"path\":\"/p/a.jpg\",\"size\":4294967296,\"mtime\":1700000000.5,"
              "\"phash\":\"b3:00ff\",\"resolution\":\"4032x3024\",\"duration\":0.0,"
              "\"codec\":\"\",\"sharpness\":25.0,\"fps\":0.0,"
              "\"last_scan\":1000000000000000.0,\"similarity\":0.95},"
              "{\"path\":\"/p/q\\\"\\\\\\tб.jpg\",\"size\":1,\"mtime\":-0.0,\"phash\":null,"
              "\"resolution\":\"-\",\"duration\":null,\"codec\":\"h264\",\"sharpness\":1.5e-6,"
              "\"fps\":0.001,\"last_scan\":1e+16,\"similarity\":null}]},"
              "{\"id\":1,\"files\":["
              "{\"path\":\"/p/c.mp4\",\"size\":0,\"mtime\":0.0,\"phash\":\"\",\"resolution\":\"\","
              "\"duration\":0.0,\"codec\":\"\",\"sharpness\":0.0,\"fps\":0.0,\"last_scan\":0.0,"
              "\"similarity\":1.0}]}]");
}

TEST(DuplicateGroupRecords, double_number_texts) {
    struct Case {
        double value;
        const char* text;
    };
    // Values use the shortest digits that read back the same. From 0.00001 up to just below 1e16
    // they are written out in full, with ".0" added to whole numbers; outside that range an
    // exponent is used, with a plus sign when positive. So 1.2345e-5 becomes 0.000012345 but
    // 1.5e-6 keeps its exponent. Doubles near 1e16 are 2 apart, which makes 9999999999999998 the
    // last one below the switch.
    for (const auto& c : std::vector<Case>{
             {0.0, "0.0"},
             {-0.0, "-0.0"},
             {25, "25.0"},
             {-2.5, "-2.5"},
             {0.1, "0.1"},
             {0.001, "0.001"},
             {0.00001, "0.00001"},
             {1.2345e-5, "0.000012345"},
             {1.5e-6, "1.5e-6"},
             {1e15, "1000000000000000.0"},
             {1.23456e15, "1234560000000000.0"},
             {9999999999999998.0, "9999999999999998.0"},
             {1e16, "1e+16"},
             {1.2345678901234568e17, "1.2345678901234568e+17"},
             {1e100, "1e+100"},
             {5e-324, "5e-324"},
             {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
             {1700000000.123456, "1700000000.123456"},
             {kNaN, "null"},
             {kInf, "null"},
             {-kInf, "null"},
         }) {
        CatalogueRow row = plain_row("/x");
        row.mtime = c.value;
        std::string text = one_file_text(row);
        // The search includes the neighbouring keys, so a text such as 0.001 cannot match the
        // start of a longer number.
        EXPECT_NE(text.find(std::string(",\"mtime\":") + c.text + ",\"phash\""), std::string::npos)
            << c.text << " in " << text;
    }
}

TEST(DuplicateGroupRecords, similarity_texts_are_single_precision) {
    struct Case {
        float value;
        const char* text;
    };
    // Floats must be printed as floats: widened to double first, 0.95f would come out as
    // 0.949999988079071. The switch points differ from the doubles' too: 1e-6 and 1e12 are written
    // in full, 1e-7 and 1e13 with an exponent.
    for (const auto& c : std::vector<Case>{
             {1.0f, "1.0"},
             {0.95f, "0.95"},
             {0.0f, "0.0"},
             {-0.0f, "-0.0"},
             {0.1f, "0.1"},
             {1.0f / 3.0f, "0.33333334"},
             {1e-6f, "0.000001"},
             {1e-7f, "1e-7"},
             {1e12f, "1000000000000.0"},
             {1e13f, "1e+13"},
             {std::numeric_limits<float>::quiet_NaN(), "null"},
             {std::numeric_limits<float>::infinity(), "null"},
         }) {
        CatalogueRow row = plain_row("/x");
        row.similarity = c.value;
        std::string text = one_file_text(row);
        // similarity is the last key, so its text is checked together with the closing brackets.
        EXPECT_TRUE(text.ends_with(std::string(",\"similarity\":") + c.text + "}]}]"))
            << c.text << " in " << text;
    }
}

TEST(DuplicateGroupRecords, strings_escape_quotes_backslashes_and_control_characters) {
    std::string text = one_file_text(plain_row(std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f") + "é"));
    EXPECT_TRUE(text.starts_with(
        "[{\"id\":7,\"files\":[{\"path\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
        "é\",\"size\":0,"))
        << text;
}

// Groups follow the rows' order, so only the same rows in the same order promise the same text.
TEST(DuplicateGroupRecords, grouping_the_same_rows_twice_gives_identical_text) {
    auto rows = testing::clustered_rows(30, 8);
    for (bool two_folders : {false, true}) {
        std::vector<std::string> b_roots;
        if (two_folders)
            b_roots.push_back("/b");
        // Takes the rows by value, so each run groups its own copy and the second starts from the
        // same input as the first.
        auto group_text = [&](std::vector<CatalogueRow> input) {
            return serialize_duplicate_groups(
                cluster_items(std::make_shared<const std::vector<CatalogueRow>>(std::move(input)),
                              {"/a"}, b_roots, 0.85));
        };
        std::string first = group_text(rows);
        // An empty result is "[]", two characters. Without this check, two runs that found no
        // groups would pass as identical.
        ASSERT_GT(first.size(), 2u);
        EXPECT_EQ(group_text(rows), first);
    }
}

} // namespace
} // namespace pairwick
