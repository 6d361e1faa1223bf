/*
 * Checks the text made from floating-point numbers against tables of exact strings. A layout gives
 * the range of decimal exponents written without an exponent, and the cases sit on both sides of
 * its bounds. Doubles and floats are tested apart, because the shortest digits that identify a
 * value depend on its type.
 */
#include "tessil/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// The layouts the callers use: the catalogue's vectors and a group's similarity (float), a group
// file's numbers (double), and the argument descriptions (double, never an exponent).
constexpr tessil::PlainExponents kVectorLayout{-6, 12};
// Both bounds are inclusive: 1e-5 and 1e15 stay plain, while 1.5e-6 and 1.25e16 get an exponent.
constexpr tessil::PlainExponents kRecordLayout{-5, 15};

} // namespace

TEST(FloatText, doubles_in_the_record_and_argument_layouts) {
    struct Case {
        double value;
        const char* record;
        const char* plain;
    };
    // A zero keeps its sign, and a whole number written plainly ends in ".0".
    const Case cases[] = {
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {1.0, "1.0", "1.0"},
        {-2.25, "-2.25", "-2.25"},
        {0.1, "0.1", "0.1"},
        {0.3, "0.3", "0.3"},
        {1e-5, "0.00001", "0.00001"},
        {1.5e-6, "1.5e-6", "0.0000015"},
        {123456.789, "123456.789", "123456.789"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1.25e16, "1.25e+16", "12500000000000000.0"},
        {-1e21, "-1e+21", "-1000000000000000000000.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessil::float_text(c.value, kRecordLayout), c.record) << c.value;
        EXPECT_EQ(tessil::float_text(c.value, tessil::kAlwaysPlain), c.plain) << c.value;
    }
    EXPECT_EQ(tessil::float_text(1e300, kRecordLayout), "1e+300");
    // The padding is zeros after the shortest digits, not the exact binary value of 1e300.
    EXPECT_EQ(tessil::float_text(1e300, tessil::kAlwaysPlain), "1" + std::string(300, '0') + ".0");
    EXPECT_EQ(tessil::float_text(5e-324, kRecordLayout), "5e-324");
    EXPECT_EQ(tessil::float_text(5e-324, tessil::kAlwaysPlain), "0." + std::string(323, '0') + "5");
}

TEST(FloatText, floats_in_the_vector_layout) {
    struct Case {
        float value;
        const char* text;
    };
    // The digits are the shortest for a float: widened to double first, 0.1f would come out as
    // 0.10000000149011612. At the upper bound 9.999999e12f has exponent 12 and stays plain, while
    // 1e13f does not.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {3.14159f, "3.14159"},
        {1e-6f, "0.000001"},
        {9.5e-7f, "9.5e-7"},
        {1e12f, "1000000000000.0"},
        {9.999999e12f, "9999999000000.0"},
        {1e13f, "1e+13"},
        {16777216.0f, "16777216.0"},
        {-1.17549435e-38f, "-1.1754944e-38"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tessil::float_text(c.value, kVectorLayout), c.text) << c.value;
}

TEST(FloatText, non_finite_values_are_null) {
    const double values[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double value : values) {
        EXPECT_EQ(tessil::float_text(value, kRecordLayout), "null");
        // The cast keeps infinities and NaN, so the float overload meets the same three cases.
        EXPECT_EQ(tessil::float_text(static_cast<float>(value), kVectorLayout), "null");
    }
}

TEST(FloatText, appends_to_what_is_there) {
    std::string out = "[";
    // The suffix picks the overload: 0.5f goes through the float one and 2.0 through the double
    // one. The separator is the caller's work.
    tessil::append_float_text(out, 0.5f, kVectorLayout);
    out += ',';
    tessil::append_float_text(out, 2.0, kRecordLayout);
    EXPECT_EQ(out, "[0.5,2.0");
}
