/*
 * Turns floating-point values into decimal text with the fewest digits that read back to the same
 * value. Exponents within the caller's inclusive PlainExponents range are laid out plainly, others
 * in scientific form; NaN and infinities become null. Float and double share a template but keep
 * their own type, since a float widened to double would show extra digits.
 */
#include "tessil/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "tessil/panic.h"

namespace tessil {

namespace {

template <typename Float> void append_float(std::string& out, Float value, PlainExponents plain) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits from to_chars, laid out in our notation.
    char buffer[64];
    auto const [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    VERIFY(error == std::errc());
    char const* cursor = buffer;
    if (*cursor == '-') {
        out += '-';
        ++cursor;
    }
    char digits[32];
    size_t digit_count = 0;
    // 1.25e+02 leaves the digits 125 and the exponent 2.
    for (; *cursor != 'e'; ++cursor) {
        if (*cursor != '.')
            digits[digit_count++] = *cursor;
    }
    ++cursor; // 'e'
    // to_chars writes a sign for positive exponents too, so one character is skipped either way.
    bool const negative_exponent = *cursor == '-';
    ++cursor; // the exponent's sign
    int exponent = 0;
    for (; cursor < end; ++cursor)
        exponent = exponent * 10 + (*cursor - '0');
    if (negative_exponent)
        exponent = -exponent;

    if (exponent >= plain.min && exponent <= plain.max) {
        if (exponent >= 0) {
            // Digits before the point: 1.5e+03 needs 4, so 15 is padded to 1500.0, while
            // 1.2345e+02 splits into 123.45.
            size_t const whole = static_cast<size_t>(exponent) + 1;
            if (digit_count <= whole) {
                out.append(digits, digit_count);
                out.append(whole - digit_count, '0');
                out += ".0";
            } else {
                out.append(digits, whole);
                out += '.';
                out.append(digits + whole, digit_count - whole);
            }
        } else {
            out += "0.";
            // 1.5e-03 puts two zeros after the point: 0.0015.
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out.append(digits, digit_count);
        }
        return;
    }
    // A lone digit gets no point, and the exponent loses its leading zeros: 1e-07 becomes 1e-7.
    out += digits[0];
    if (digit_count > 1) {
        out += '.';
        out.append(digits + 1, digit_count - 1);
    }
    out += negative_exponent ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
}

} // namespace

void append_float_text(std::string& out, double value, PlainExponents plain) {
    append_float(out, value, plain);
}

void append_float_text(std::string& out, float value, PlainExponents plain) {
    append_float(out, value, plain);
}

std::string float_text(double value, PlainExponents plain) {
    std::string out;
    append_float(out, value, plain);
    return out;
}

std::string float_text(float value, PlainExponents plain) {
    std::string out;
    append_float(out, value, plain);
    return out;
}

} // namespace tessil
