#pragma once

#include <climits>
#include <string>

namespace tessil {

// The decimal exponents whose numbers are written plainly: the shortest digits that read back as
// the value, with at least one digit after the point ("3.0", "0.00125"). Outside the range: one
// digit, the others after a point, and a signed exponent ("1.5e-7", "2e+13").
struct PlainExponents {
    int min;
    int max;
};
inline constexpr PlainExponents kAlwaysPlain{INT_MIN, INT_MAX};

// Non-finite values have no digits: they are written as JSON's "null".
void append_float_text(std::string& out, double value, PlainExponents plain);
void append_float_text(std::string& out, float value, PlainExponents plain);
std::string float_text(double value, PlainExponents plain);
std::string float_text(float value, PlainExponents plain);

} // namespace tessil
