/*
 * Answers the probe commands from environment variables, read afresh on each call. probe_command
 * finds the name and passes the variable's text through probe_number or probe_scan_dir_value,
 * which turn unusable text into a default or an empty string instead of an error. is_probe_command
 * has to accept the same names; both search kProbeNumbers, so a new number needs only a table row
 * there.
 */
#include "commands/probe_commands.h"

#include "tessil/utf8.h"

#include <array>
#include <cstdlib>

#include <sys/stat.h>

namespace pairwick {

namespace {

// Each row holds the command, its variable, the default and the highest value allowed, where
// nullopt means no limit. The array size must grow with the rows.
constexpr std::array<ProbeNumber, 8> kProbeNumbers{{
    {"probe_scan_pct", "NX_PROBE_SCAN_PCT", 85, 100},
    {"probe_scrub_ms", "NX_PROBE_SCRUB_MS", 0, std::nullopt},
    {"probe_scrub_pct", "NX_PROBE_SCRUB_PCT", 60, 100},
    {"probe_drag_steps", "NX_PROBE_DRAG_STEPS", 1, 30},
    {"probe_drag_repeat", "NX_PROBE_DRAG_REPEAT", 1, 10},
    {"probe_play_delay", "NX_PROBE_CMP_PLAY_MS", 4000, std::nullopt},
    {"probe_cmp_mute_ms", "NX_PROBE_CMP_MUTE_MS", 0, std::nullopt},
    {"probe_exit_ms", "NX_PROBE_EXIT_MS", 0, std::nullopt},
}};

// Unicode's White_Space set, so a no-break space (U+00A0) is trimmed as well, but a zero width
// space (U+200B) is not.
bool is_white_space(char32_t code) {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
           code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

// Valid UTF-8 only.
std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t code;
        size_t length;
        tessil::decode_utf8(text, begin, code, length);
        if (!is_white_space(code))
            break;
        begin += length;
    }
    text.remove_prefix(begin);
    // Walk back to the start of the last code point each time.
    while (!text.empty()) {
        // Continuation bytes have the form 10xxxxxx. For U+3000, stored as E3 80 80, the walk
        // passes both 80 bytes and stops at E3, so the three bytes are removed together.
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t code;
        size_t length;
        tessil::decode_utf8(text, start, code, length);
        if (!is_white_space(code))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // One plus sign is allowed, but not alone; a minus sign fails the digit test below.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Overflow is refused rather than wrapped: 18446744073709551615 is read, and one more
        // gives nullopt.
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

bool path_exists(const std::string& part) {
    struct stat status {};
    return !part.empty() && ::stat(part.c_str(), &status) == 0;
}

} // namespace

// Text that is no number gives the default, while a number above the bound is lowered to it. With
// default 85 and bound 100, " 90 " gives 90, "250" gives 100 and "-5" gives 85; a number too big
// for 64 bits also gives 85. The UTF-8 check must come before the trimming, which decodes without
// checking.
std::uint64_t probe_number(const char* value, std::uint64_t default_value,
                           std::optional<std::uint64_t> bound) {
    if (!value || !tessil::is_valid_utf8(value))
        return default_value;
    auto number = parse_unsigned(trim_white_space(value));
    if (!number)
        return default_value;
    if (bound && *number > *bound)
        return *bound;
    return *number;
}

// All parts must exist or the answer is empty: "/a:/b" comes back unchanged if both do, and "/a:"
// fails on its empty last part.
std::string probe_scan_dir_value(const char* value) {
    if (!value || value[0] == '\0' || !tessil::is_valid_utf8(value))
        return {};
    std::string_view text(value);
    size_t start = 0;
    while (true) {
        size_t end = text.find_first_of("+:|", start);
        std::string part(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!path_exists(part))
            return {};
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::string(text);
}

bool is_probe_command(std::string_view command) {
    if (command == "probe_scan_dir" || command == "probe_file" || command == "probe_mode")
        return true;
    for (const auto& probe : kProbeNumbers) {
        if (probe.command == command)
            return true;
    }
    return false;
}

std::optional<tessil::Json> probe_command(std::string_view command) {
    if (command == "probe_scan_dir")
        return tessil::Json(probe_scan_dir_value(std::getenv("NX_PROBE_SCAN_DIR")));
    // Known names with a fixed empty answer, distinct from the nullopt that an unknown name gets.
    if (command == "probe_file" || command == "probe_mode")
        return tessil::Json("");
    for (const auto& probe : kProbeNumbers) {
        if (probe.command == command)
            return tessil::Json(
                probe_number(std::getenv(probe.variable), probe.default_value, probe.bound));
    }
    return std::nullopt;
}

} // namespace pairwick
