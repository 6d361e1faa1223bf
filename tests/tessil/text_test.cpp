/*
 * Pins down the text helpers with tables of inputs and expected results: hex digits, ASCII case
 * folding, strict decimal parsing, equality of keys, and escaping with or without quotes. The rows
 * sit at the edges where a looser version would give a different answer, such as the first number
 * too large for a type. Failed rows of the folding and parsing tables print their input.
 */
#include "tessil/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

TEST(Text, hex_digit_values) {
    struct Case {
        char c;
        int value;
    };
    // In ASCII '/' stands just before '0' and 'g' just after 'f', so an off-by-one range check
    // shows up here. A result of -1 means the character is no hex digit.
    const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                          {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'/', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(tessil::hex_digit_value(c.c), c.value) << c.c;
}

// Only ASCII letters fold: bytes of other scripts (here UTF-8 "É" and "é") stay apart.
TEST(Text, case_folding_is_ascii_only) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        // Whether a ends with b; b is the suffix and may be longer than a, as in the last row,
        // where the answer must be false.
        bool ends;
    };
    // The second bytes of the two UTF-8 letters, 0x89 and 0xa9, differ only by 0x20, the bit that
    // separates ASCII upper and lower case. Folding that bit on every byte would wrongly make them
    // equal.
    const Case cases[] = {
        {"Content-Length", "content-length", true, true},
        {"clip.MP4", ".mp4", false, true},
        {"clip.mp4", "clip.mp5", false, false},
        {"\xc3\x89", "\xc3\xa9", false, false},
        {"", "", true, true},
        {"a", "ba", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessil::equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(tessil::ends_with_ignoring_ascii_case(c.a, c.b), c.ends) << c.a << " " << c.b;
    }
}

TEST(Text, strict_decimal_takes_digits_only) {
    struct Case {
        const char* text;
        std::optional<uint64_t> as_u64;
        std::optional<int32_t> as_i32;
    };
    // 2147483647 is the largest int32_t and 18446744073709551615 the largest uint64_t. One more
    // must give nothing, not a wrapped or clamped number. A minus sign is refused for the signed
    // type too.
    const Case cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"007", 7, 7},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483648u, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessil::parse_decimal<uint64_t>(c.text), c.as_u64) << '"' << c.text << '"';
        EXPECT_EQ(tessil::parse_decimal<int32_t>(c.text), c.as_i32) << '"' << c.text << '"';
    }
}

TEST(Text, constant_time_equality) {
    EXPECT_TRUE(tessil::equal_in_constant_time("", ""));
    EXPECT_TRUE(tessil::equal_in_constant_time("secret-key", "secret-key"));
    EXPECT_FALSE(tessil::equal_in_constant_time("secret-key", "secret-kez"));
    EXPECT_FALSE(tessil::equal_in_constant_time("secret-key", "Secret-key"));
    EXPECT_FALSE(tessil::equal_in_constant_time("secret", "secret-key"));
    // The explicit length keeps the zero byte in the view. Built from the bare literal it would
    // end at the zero, and the two sides would be equal.
    EXPECT_FALSE(tessil::equal_in_constant_time(std::string_view("a\0b", 3), "a"));
}

TEST(Text, escaping_and_quoting) {
    struct Case {
        std::string_view text;
        const char* plain;
        const char* with_c1;
    };
    using namespace std::string_view_literals;
    // C1 controls are U+0080 to U+009F. The bytes c2 85 encode U+0085 and are escaped only on
    // request, while c2 a0 is U+00A0, just past the range, and stays. A lone c2 passes through
    // unchanged. The sv suffix keeps the zero byte inside its row.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {"\n\r\t", "\\n\\r\\t", "\\n\\r\\t"},
        {"nul\0!"sv, "nul\\0!", "nul\\0!"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}", "\\u{1}\\u{1f}\\u{7f}"},
        {"c1 \xc2\x85 end", "c1 \xc2\x85 end", "c1 \\u{85} end"},
        {"not c1 \xc2\xa0", "not c1 \xc2\xa0", "not c1 \xc2\xa0"},
        {"cut \xc2", "cut \xc2", "cut \xc2"},
        {"кириллица", "кириллица", "кириллица"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessil::escape_text(c.text), c.plain);
        EXPECT_EQ(tessil::escape_text(c.text, tessil::EscapeC1::Yes), c.with_c1);
        EXPECT_EQ(tessil::quoted_text(c.text), std::string("\"") + c.plain + "\"");
        EXPECT_EQ(tessil::quoted_text(c.text, tessil::EscapeC1::Yes),
                  std::string("\"") + c.with_c1 + "\"");
    }
}
