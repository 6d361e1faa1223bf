// The desktop's colour scheme through a stand-in settings portal on a private session bus: the
// value at start, its changes, the old portals' Read, and the fallbacks when no portal answers or
// its value is not a scheme.

#include "shell/desktop_colour_scheme.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/main_context.h"
#include "support/private_bus.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

// The stand-in portal as a child process, fed through its standard input.
class StandInPortal {
  public:
    // Starts the child with two pipes: it reads commands from the first as its standard input and
    // prints to the second as its standard output. The parent keeps only the opposite ends. If a
    // pipe or the spawn fails, nothing is thrown; line() then gives an empty string, which the
    // tests' check for "READY" catches.
    explicit StandInPortal(std::vector<std::string> args) {
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // Closes the child's inherited copies of the pipe ends. With a copy of its own input's
        // write end left open, it would never see the end of its input, and the destructor would
        // wait forever.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<std::string> argv_text{PORTAL_STAND_IN};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text)
            argv.push_back(arg.data());
        // The array must end with a null, and its pointers lead into argv_text, which therefore
        // has to stay unchanged until the spawn is done.
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }
    // The input is closed before the wait, since the end of its input is what makes the child
    // quit.
    ~StandInPortal() {
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0 && ::waitpid(m_pid, nullptr, 0) < 0)
            ::kill(m_pid, SIGKILL);
        if (m_output >= 0)
            ::close(m_output);
    }
    // The next line it prints.
    std::string line() {
        // Reads byte by byte so that nothing after the newline is taken from the next call. It
        // blocks until a line is there; at end of file it gives what it has, perhaps nothing.
        std::string text;
        char c;
        while (::read(m_output, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    // Changes the setting; gives once the signal is out.
    std::string send(const std::string& command) {
        std::string text = command + "\n";
        if (::write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "";
        return line();
    }

  private:
    pid_t m_pid{0};
    int m_input{-1};
    int m_output{-1};
};

// A connection of its own rather than GLib's shared one. The message bus flag makes it register
// with the bus and get a unique name.
GDBusConnection* connect_to_private_bus() {
    return g_dbus_connection_new_for_address_sync(
        PrivateBus::get().address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// What a watcher on the private bus reports.
struct Watch {
    // The order of the members matters: the portal uses the connection and its callback fills
    // seen, so it is built last and destroyed first. The callback holds this, so a Watch must stay
    // where it was built.
    GObjectPtr<GDBusConnection> connection{connect_to_private_bus()};
    std::vector<ColourScheme> seen;
    std::unique_ptr<PortalColourScheme> portal{std::make_unique<PortalColourScheme>(
        connection.get(), [this](ColourScheme scheme) { seen.push_back(scheme); })};

    // The count runs from the start and includes the first value: one change later it is 2.
    bool wait_for(size_t count) {
        return iterate_until([&] { return seen.size() >= count; });
    }
};

} // namespace

TEST(DesktopColourScheme, reads_the_scheme_and_follows_its_changes) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    StandInPortal stand_in({"--scheme", "1"});
    ASSERT_EQ(stand_in.line(), "READY");
    Watch watch;
    ASSERT_TRUE(watch.wait_for(1));
    EXPECT_EQ(watch.seen[0], ColourScheme::PreferDark);

    ASSERT_EQ(stand_in.send("2"), "CHANGED");
    ASSERT_TRUE(watch.wait_for(2));
    EXPECT_EQ(watch.seen[1], ColourScheme::PreferLight);
    ASSERT_EQ(stand_in.send("0"), "CHANGED");
    // A value that is no scheme counts as no preference.
    ASSERT_EQ(stand_in.send("text dark"), "CHANGED");
    ASSERT_EQ(stand_in.send("7"), "CHANGED");
    // One value at start, one for "2" and three for the commands since make 5. Equal values in a
    // row are reported each time.
    ASSERT_TRUE(watch.wait_for(5));
    EXPECT_EQ(watch.seen,
              (std::vector<ColourScheme>{ColourScheme::PreferDark, ColourScheme::PreferLight,
                                         ColourScheme::NoPreference, ColourScheme::NoPreference,
                                         ColourScheme::NoPreference}));
}

TEST(DesktopColourScheme, asks_an_old_portal_with_read) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    StandInPortal stand_in({"--scheme", "2", "--version", "1"});
    ASSERT_EQ(stand_in.line(), "READY");
    Watch watch;
    ASSERT_TRUE(watch.wait_for(1));
    EXPECT_EQ(watch.seen, std::vector<ColourScheme>{ColourScheme::PreferLight});
}

TEST(DesktopColourScheme, without_a_portal_has_no_preference) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    Watch watch;
    ASSERT_TRUE(watch.wait_for(1));
    EXPECT_EQ(watch.seen, std::vector<ColourScheme>{ColourScheme::NoPreference});
}

TEST(DesktopColourScheme, parses_only_the_three_values) {
    // New variants are floating; sinking the reference makes held the owner, which frees the value
    // after parsing.
    auto parse = [](GVariant* value) {
        GlibPtr<GVariant, g_variant_unref> held(g_variant_ref_sink(value));
        return parse_colour_scheme(held.get());
    };
    EXPECT_EQ(parse(g_variant_new_uint32(1)), ColourScheme::PreferDark);
    EXPECT_EQ(parse(g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(2)))),
              ColourScheme::PreferLight);
    EXPECT_EQ(parse(g_variant_new_uint32(3)), std::nullopt);
    EXPECT_EQ(parse(g_variant_new_int32(1)), std::nullopt);
    EXPECT_EQ(parse(g_variant_new_string("prefer-dark")), std::nullopt);
    // Two wrappers are accepted above, but six are too many, even around a valid 1.
    GVariant* deep = g_variant_new_uint32(1);
    for (int i = 0; i < 6; ++i)
        deep = g_variant_new_variant(deep);
    EXPECT_EQ(parse(deep), std::nullopt);
    // Called directly, because the helper's g_variant_ref_sink needs a real variant.
    EXPECT_EQ(parse_colour_scheme(nullptr), std::nullopt);
}
