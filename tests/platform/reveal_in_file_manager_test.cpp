// The reveal against a private session bus: a stand-in file manager owns
// org.freedesktop.FileManager1, and without it the opener is started on the parent folder.

#include "platform/reveal_in_file_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

// One private bus for the whole process: GLib keeps its session-bus connection once made.
class PrivateBus {
  public:
    static PrivateBus& get() {
        static PrivateBus bus;
        return bus;
    }
    const std::string& address() const { return m_address; }

  private:
    PrivateBus() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        char binary[] = "/usr/bin/dbus-daemon";
        char session[] = "--session";
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {binary, session, nofork, print, nullptr};
        if (posix_spawn(&m_pid, binary, &actions, nullptr, argv, environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            m_address += c;
        ::close(pipe_fds[0]);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~PrivateBus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t m_pid{0};
    std::string m_address;
};

constexpr char kFileManagerXml[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// Stands in for the desktop's file manager on the private bus.
class FakeFileManager {
  public:
    FakeFileManager() {
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            PrivateBus::get().address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(m_connection, nullptr) << (error ? error->message : "");
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
        m_registration =
            g_dbus_connection_register_object(m_connection, "/org/freedesktop/FileManager1",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        EXPECT_NE(owned, nullptr);
        if (owned)
            g_variant_unref(owned);
    }
    ~FakeFileManager() {
        g_dbus_connection_unregister_object(m_connection, m_registration);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    std::vector<std::string> uris;
    std::string startup_id;

  private:
    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        GVariantIter* iter = nullptr;
        const char* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &iter, &startup);
        const char* uri = nullptr;
        while (g_variant_iter_next(iter, "&s", &uri))
            self->uris.push_back(uri);
        g_variant_iter_free(iter);
        self->startup_id = startup;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    GDBusConnection* m_connection{nullptr};
    unsigned m_registration{0};
};

// Runs this thread's default main context until `done` or five seconds.
template <typename F> bool iterate_until(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), ::usleep(2000);
    return done();
}

} // namespace

TEST(RevealInFileManager, asks_the_file_manager_to_show_the_file) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    TempFolder folder;
    fs::path file = folder / "a photo.jpg";
    write_file(file, "x");
    FakeFileManager manager;
    ASSERT_FALSE(reveal_in_file_manager(file, folder / "never-run").is_error());
    ASSERT_TRUE(iterate_until([&] { return !manager.uris.empty(); }));
    EXPECT_EQ(manager.uris,
              std::vector<std::string>{"file://" + folder.path().string() + "/a%20photo.jpg"});
    EXPECT_EQ(manager.startup_id, "");
}

TEST(RevealInFileManager, opens_the_parent_folder_when_no_file_manager_answers) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    TempFolder folder;
    fs::path file = folder / "sub" / "b.txt";
    write_file(file, "x");
    fs::path opener = folder / "opener";
    fs::path record = folder / "opened";
    write_file(opener, "#!/bin/sh\nprintf '%s' \"$*\" > '" + record.string() + ".part'\nmv '" +
                           record.string() + ".part' '" + record.string() + "'\n");
    ::chmod(opener.c_str(), 0700);
    ASSERT_FALSE(reveal_in_file_manager(file, opener).is_error());
    ASSERT_TRUE(iterate_until([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), (folder / "sub").string());
}

TEST(RevealInFileManager, refuses_a_path_that_is_not_a_file_uri) {
    EXPECT_TRUE(reveal_in_file_manager("relative/path").is_error());
}
