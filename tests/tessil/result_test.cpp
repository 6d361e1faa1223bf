#include "tessil/result.h"

#include <gtest/gtest.h>

#include <memory>

using tessil::Error;
using tessil::ErrorOr;

namespace {

ErrorOr<int> parse_digit(char c) {
    if (c < '0' || c > '9')
        return Error::formatted("not a digit: {}", c);
    return c - '0';
}

ErrorOr<int> sum_digits(std::string_view text) {
    int sum = 0;
    for (char c : text)
        sum += TRY(parse_digit(c));
    return sum;
}

ErrorOr<void> require_even(int n) {
    if (n % 2)
        return Error("odd");
    return {};
}

ErrorOr<std::unique_ptr<int>> boxed(int n) {
    TRY(require_even(n));
    return std::make_unique<int>(n);
}

} // namespace

TEST(ErrorOr, try_returns_the_first_error_and_yields_values) {
    EXPECT_EQ(sum_digits("123").value(), 6);
    auto failed = sum_digits("1x3");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "not a digit: x");
}

TEST(ErrorOr, carries_move_only_values_and_void) {
    auto ok = boxed(4);
    ASSERT_FALSE(ok.is_error());
    EXPECT_EQ(*ok.release_value(), 4);
    EXPECT_EQ(boxed(3).error().text(), "odd");
}
