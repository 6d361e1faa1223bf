/*
 * Converts catalogue column values between memory and stored form: lists of float or byte lists as
 * compact JSON text, and 64-bit words as little-endian bytes. Both JSON decoders drive
 * NestedListReader, which checks the grammar and calls back at the start of an inner list and for
 * each number, while the callbacks build the result and can stop the read by returning false.
 * Floats then pass through parse_number, bytes straight through from_chars. Callbacks run before
 * the rest of the text is checked, so the decoders drop a partly filled result when a read fails.
 */
#include "db/catalogue_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pairwick {

void append_float_text(std::string& out, float value) {
    tessil::append_float_text(out, value, kVectorFloatLayout);
}

std::string encode_vectors(std::vector<std::vector<float>> const& vectors) {
    std::string out;
    size_t elements = 0;
    for (auto const& vector : vectors)
        elements += vector.size();
    // Two outer brackets, up to three characters per list for its brackets and comma, and an
    // estimated 12 per number with its comma. {{1,2},{3}} reserves 2 + 6 + 36 = 44; longer text
    // merely makes the string grow.
    out.reserve(2 + vectors.size() * 3 + elements * 12);
    out += '[';
    for (size_t i = 0; i < vectors.size(); ++i) {
        if (i)
            out += ',';
        out += '[';
        for (size_t j = 0; j < vectors[i].size(); ++j) {
            if (j)
                out += ',';
            append_float_text(out, vectors[i][j]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

std::string encode_dhashes(std::vector<std::vector<uint8_t>> const& dhashes) {
    std::string out = "[";
    for (size_t i = 0; i < dhashes.size(); ++i) {
        if (i)
            out += ',';
        out += '[';
        for (size_t j = 0; j < dhashes[i].size(); ++j) {
            if (j)
                out += ',';
            // to_string takes the byte as an integer, so 65 is written as the digits 65; appending
            // the byte itself would write the character A.
            out += std::to_string(dhashes[i][j]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

std::vector<uint8_t> encode_text_fp(std::vector<uint64_t> const& values) {
    std::vector<uint8_t> blob;
    blob.reserve(values.size() * 8);
    for (uint64_t value : values) {
        // Shifting fixes the byte order whatever the host's: 0x0102 is stored as 02 01 and six
        // zero bytes.
        for (int byte = 0; byte < 8; ++byte)
            blob.push_back(static_cast<uint8_t>(value >> (8 * byte)));
    }
    return blob;
}

namespace {

// Exact for up to 19 significant digits with a power of ten up to 22 (both operands exactly
// representable, so one rounding); anything else goes to from_chars.
bool parse_number(std::string_view text, double& value) {
    constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    size_t i = 0;
    // Needs non-empty text, which read_number ensures by demanding at least one digit.
    bool const negative = text[0] == '-';
    if (negative)
        ++i;
    // May wrap on very long input; the digit limit below discards such a value, since 19 digits
    // still fit in 64 bits.
    uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits, --exponent)
            mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    }
    // Text left over here is an exponent part, which from_chars handles. Up to 2^53 a double holds
    // the mantissa exactly. "-12.5" gives mantissa 125 and exponent -1, so 125 / 10 = 12.5, then
    // negated.
    if (i == text.size() && digits <= 19 && mantissa <= (uint64_t(1) << 53) && exponent >= -22) {
        double const m = static_cast<double>(mantissa);
        value = exponent == 0 ? m : m / kPowers[-exponent];
        if (negative)
            value = -value;
        return true;
    }
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value);
    // On this error from_chars leaves value unset, so it is filled in here; returning true keeps
    // one extreme number from rejecting the whole list.
    if (result.ec == std::errc::result_out_of_range) {
        // Magnitudes beyond double: infinity, or zero for underflow.
        bool const tiny = text.find_first_of("eE") != std::string_view::npos &&
                          text[text.find_first_of("eE") + 1] == '-';
        value = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        return true;
    }
    return result.ec == std::errc();
}

// A strict reader of a JSON list of lists of numbers.
class NestedListReader {
  public:
    explicit NestedListReader(std::string_view text) : m_text(text) {}

    // Calls on_number(text, is_integer) for each element and on_list() before each inner list;
    // false on any syntax error or trailing content.
    template <typename OnList, typename OnNumber> bool read(OnList on_list, OnNumber on_number) {
        // Works once per reader, because the position is never rewound.
        skip_space();
        if (!consume('['))
            return false;
        skip_space();
        if (!consume(']')) {
            while (true) {
                skip_space();
                if (!consume('['))
                    return false;
                // Called before looking for the closing bracket, so an empty inner list still
                // yields an entry: "[[]]" gives one empty list.
                on_list();
                skip_space();
                if (!consume(']')) {
                    while (true) {
                        skip_space();
                        std::string_view number;
                        bool integer = false;
                        if (!read_number(number, integer) || !on_number(number, integer))
                            return false;
                        skip_space();
                        if (consume(']'))
                            break;
                        if (!consume(','))
                            return false;
                    }
                }
                skip_space();
                if (consume(']'))
                    break;
                // After a comma the loop insists on another '[', so a trailing comma, as in
                // "[[1],]", fails.
                if (!consume(','))
                    return false;
            }
        }
        skip_space();
        return m_position == m_text.size();
    }

  private:
    void skip_space() {
        while (m_position < m_text.size()) {
            char const c = m_text[m_position];
            // Exactly the four whitespace characters JSON permits, independent of locale.
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                break;
            ++m_position;
        }
    }
    bool consume(char expected) {
        if (m_position < m_text.size() && m_text[m_position] == expected) {
            ++m_position;
            return true;
        }
        return false;
    }
    bool digit() const {
        return m_position < m_text.size() && m_text[m_position] >= '0' && m_text[m_position] <= '9';
    }
    bool read_number(std::string_view& number, bool& integer) {
        size_t const start = m_position;
        integer = true;
        consume('-');
        // A leading zero must stand alone: "01" reads as 0, and the caller then fails on the 1
        // where it expects a comma or bracket.
        if (consume('0')) {
        } else if (digit()) {
            while (digit())
                ++m_position;
        } else {
            return false;
        }
        if (consume('.')) {
            integer = false;
            if (!digit())
                return false;
            while (digit())
                ++m_position;
        }
        if (m_position < m_text.size() &&
            (m_text[m_position] == 'e' || m_text[m_position] == 'E')) {
            // An exponent makes the number a non-integer even when its value is whole, such as
            // 1e2.
            integer = false;
            ++m_position;
            if (!consume('+'))
                consume('-');
            if (!digit())
                return false;
            while (digit())
                ++m_position;
        }
        number = m_text.substr(start, m_position - start);
        return true;
    }

    std::string_view m_text;
    size_t m_position{0};
};

} // namespace

std::optional<std::vector<std::vector<float>>> decode_vectors(std::string_view text) {
    std::vector<std::vector<float>> vectors;
    // Embedding vectors hold 768 values; reserving once avoids regrowing each list.
    size_t const expected = std::min<size_t>(text.size() / 2, 768);
    bool const ok = NestedListReader(text).read(
        [&] {
            vectors.emplace_back();
            // n numbers need at least 2n - 1 characters, so half the text length caps the
            // reservation for short texts: "[[1,2]]" reserves 3.
            vectors.back().reserve(expected);
        },
        [&](std::string_view number, bool) {
            double value = 0;
            if (!parse_number(number, value))
                return false;
            vectors.back().push_back(static_cast<float>(value));
            return true;
        });
    if (!ok)
        return std::nullopt;
    return vectors;
}

std::optional<std::vector<std::vector<uint8_t>>> decode_dhashes(std::string_view text) {
    std::vector<std::vector<uint8_t>> dhashes;
    bool const ok =
        NestedListReader(text).read([&] { dhashes.emplace_back(); },
                                    [&](std::string_view number, bool integer) {
                                        unsigned value = 0;
                                        // Judged by spelling, not value: 1.0 and -0 are both
                                        // refused.
                                        if (!integer || number[0] == '-')
                                            return false;
                                        auto const result = std::from_chars(
                                            number.data(), number.data() + number.size(), value);
                                        // Checked before narrowing, as 300 would otherwise be
                                        // stored as 44.
                                        if (result.ec != std::errc() || value > 255)
                                            return false;
                                        dhashes.back().push_back(static_cast<uint8_t>(value));
                                        return true;
                                    });
    if (!ok)
        return std::nullopt;
    return dhashes;
}

std::vector<uint64_t> decode_text_fp(std::span<uint8_t const> blob) {
    std::vector<uint64_t> values;
    values.reserve(blob.size() / 8);
    // Adding to the offset, rather than subtracting 8 from the size, avoids unsigned wraparound on
    // blobs under 8 bytes. A 20-byte blob yields two words.
    for (size_t offset = 0; offset + 8 <= blob.size(); offset += 8) {
        uint64_t value = 0;
        // Each byte is widened before its shift, which reaches 56 bits and would overflow an int.
        for (int byte = 0; byte < 8; ++byte)
            value |= uint64_t(blob[offset + byte]) << (8 * byte);
        values.push_back(value);
    }
    return values;
}

} // namespace pairwick
