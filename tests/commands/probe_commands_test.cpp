/*
 * Checks how probe commands turn environment variables into JSON answers. The parsing rules for
 * numbers and for folder lists are tested directly on strings, then again through probe_command,
 * which reads the variable itself. The environment and the working folder belong to the whole
 * process, so a test sets them for one case and puts them aside before the next.
 */
#include "commands/probe_commands.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

// Holds a variable at one value for a scope. A null value unsets it at once, so a default is
// tested whatever the surrounding environment holds. The destructor leaves the variable unset; it
// does not bring back an earlier value.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() { ::unsetenv(m_name); }

  private:
    // The pointer is kept, not the text, so the name must outlive this object. The callers pass
    // string literals.
    const char* m_name;
};

// White space at both ends is dropped, one plus sign may lead, and the rest must be ASCII digits
// that fit 64 bits. A number over the bound is cut to it, while text that is no number gives the
// default: "250" becomes 100 but "-5" becomes 85. Likewise 2^64 - 1 still parses and is cut to
// 100, and one more overflows and gives 85.
TEST(ProbeCommands, probe_number_rule) {
    struct Case {
        const char* value; // null: absent
        std::uint64_t expected;
    };
    // probe_scan_pct: default 85, bound 100.
    const Case cases[] = {
        {nullptr, 85},
        {"  42 \n", 42},
        {"+42", 42},
        {"-5", 85},
        {"4x", 85},
        {"+", 85},
        {"-", 85},
        {"", 85},
        {"   ", 85},
        {"++4", 85},
        {"+-4", 85},
        {"4 2", 85},
        {"250", 100},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 100},
        {"18446744073709551616", 85},
        {"\xc2\xa0"
         "42\xe3\x80\x80",
         42}, // U+00A0 before, U+3000 after
        {"\xe2\x80\xa8"
         "42\xc2\x85",
         42},                     // U+2028 before, U+0085 after
        {"\xd9\xa4\xd9\xa2", 85}, // Arabic-Indic digits
        {"42\xff", 85},           // not UTF-8
        {"\xe2\x80\x8b"
         "42",
         85}, // U+200B is not White_Space
    };
    // A null char pointer must not be streamed, so the message names the absent case in words.
    for (const auto& c : cases)
        EXPECT_EQ(probe_number(c.value, 85, 100), c.expected) << (c.value ? c.value : "(absent)");
    // Without a bound the largest 64-bit value comes back whole.
    EXPECT_EQ(probe_number("18446744073709551615", 0, std::nullopt), 18446744073709551615ull);
    EXPECT_EQ(probe_number("5000000", 4000, std::nullopt), 5000000u);
}

TEST(ProbeCommands, commands_read_their_variables_with_defaults_and_bounds) {
    struct Case {
        const char* command;
        const char* variable;
        const char* value;
        std::uint64_t expected;
    };
    // Values just over a bound show where it lies: 11 repeats become 10 and 31 steps become 30. A
    // valid 0 is kept and does not fall back to the default, as the 4000 ms delay shows.
    const Case cases[] = {
        {"probe_scan_pct", "NX_PROBE_SCAN_PCT", nullptr, 85},
        {"probe_drag_repeat", "NX_PROBE_DRAG_REPEAT", "0", 0},
        {"probe_drag_repeat", "NX_PROBE_DRAG_REPEAT", "11", 10},
        {"probe_drag_steps", "NX_PROBE_DRAG_STEPS", "31", 30},
        {"probe_drag_steps", "NX_PROBE_DRAG_STEPS", nullptr, 1},
        {"probe_scrub_pct", "NX_PROBE_SCRUB_PCT", nullptr, 60},
        {"probe_scrub_pct", "NX_PROBE_SCRUB_PCT", "101", 100},
        {"probe_play_delay", "NX_PROBE_CMP_PLAY_MS", nullptr, 4000},
        {"probe_play_delay", "NX_PROBE_CMP_PLAY_MS", "0", 0},
        {"probe_play_delay", "NX_PROBE_CMP_PLAY_MS", "900000", 900000},
        {"probe_scrub_ms", "NX_PROBE_SCRUB_MS", nullptr, 0},
        {"probe_scrub_ms", "NX_PROBE_SCRUB_MS", "x", 0},
        {"probe_cmp_mute_ms", "NX_PROBE_CMP_MUTE_MS", "1500", 1500},
        {"probe_exit_ms", "NX_PROBE_EXIT_MS", "-1", 0},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so no case sees the value of the one before.
        ScopedVariable variable(c.variable, c.value);
        auto answer = probe_command(c.command);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->is_number_unsigned()) << c.command;
        EXPECT_EQ(answer->get<std::uint64_t>(), c.expected)
            << c.command << " " << (c.value ? c.value : "");
        // The text is compared too: a bare integer, with no quotes or decimal point.
        EXPECT_EQ(answer->dump(), std::to_string(c.expected));
    }
}

TEST(ProbeCommands, file_and_mode_are_always_empty_and_other_names_are_not_probes) {
    // Both variables are set on purpose, to show that their contents do not reach the answers.
    ScopedVariable mode("NX_PROBE_MODE", "multi");
    ScopedVariable file("NX_PROBE_FILE", "/etc/hostname");
    EXPECT_EQ(probe_command("probe_file"), tessil::Json(""));
    EXPECT_EQ(probe_command("probe_mode"), tessil::Json(""));
    EXPECT_FALSE(probe_command("probe_unknown").has_value());
    // Names are matched with their case, so a capital P makes it no probe.
    EXPECT_FALSE(probe_command("Probe_scan_pct").has_value());
    EXPECT_FALSE(is_probe_command("latest_version"));
    EXPECT_TRUE(is_probe_command("probe_play_delay"));
}

// The list is split at colons, bars and plus signs, and it passes whole and unchanged or comes
// back empty. One bad part spoils it, and a leading or trailing separator makes an empty part,
// which is bad. Existence is what counts: a plain file passes and a dangling link does not. The
// folder "x+y" exists but fails, as it is read as two parts. Spaces are not trimmed.
TEST(ProbeCommands, scan_dir_rule) {
    const pairwick::testing::TempFolder root;
    fs::create_directory(root / "a");
    fs::create_directory(root / "b");
    fs::create_directory(root / "c");
    fs::create_directory(root / "x+y");
    fs::create_directory(root / " lead");
    {
        std::FILE* f = std::fopen((root / "file.txt").c_str(), "w");
        std::fclose(f);
    }
    fs::create_directory_symlink(root / "a", root / "link");
    fs::create_directory_symlink(root / "gone", root / "dangling");
    std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();

    struct Case {
        std::string value;
        bool passes;
    };
    const Case cases[] = {
        {a + ":" + b, true},
        {a + ":" + b + ":", false},
        {a + "::" + b, false},
        {":" + a, false},
        {a + "|" + b + "+" + c, true},
        {" " + a, false},
        {(root / " lead").string(), true},
        {(root / "link").string(), true},
        {(root / "dangling").string(), false},
        {(root / "file.txt").string(), true},
        {(root / "x+y").string(), false},
        {a + "|" + (root / "missing").string(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_scan_dir_value(c.value.c_str()), c.passes ? c.value : "") << c.value;
        ScopedVariable variable("NX_PROBE_SCAN_DIR", c.value.c_str());
        EXPECT_EQ(probe_command("probe_scan_dir"), tessil::Json(c.passes ? c.value : ""));
    }
    EXPECT_EQ(probe_scan_dir_value(nullptr), "");
    EXPECT_EQ(probe_scan_dir_value(""), "");
    EXPECT_EQ(probe_scan_dir_value("\xff"), "");

    // Relative parts are taken from the working folder.
    fs::path saved = fs::current_path();
    // Changed for one check and put back below, since later tests in the process would resolve
    // relative paths against it too.
    fs::current_path(root);
    EXPECT_EQ(probe_scan_dir_value("a:b"), "a:b");
    fs::current_path(saved);
}

} // namespace
} // namespace pairwick
