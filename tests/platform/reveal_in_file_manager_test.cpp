// The reveal against a private session bus: a stand-in file manager owns
// org.freedesktop.FileManager1, and without it the opener is started on the parent folder.

#include "platform/reveal_in_file_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <gio/gio.h>

#include "support/main_context.h"
#include "support/private_bus.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

// The argument types, an array of strings and a string, must agree with the format that
// on_method_call unpacks.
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
    // Connects, registers the object and only then asks for the name, so that a caller who finds
    // the name owned also finds an object that answers. The name request blocks until the bus
    // replies, so a test can start the reveal as soon as the constructor returns.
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
        // The registration passes this as user data, which on_method_call casts back; the object
        // must therefore stay at its address until the destructor unregisters it.
        m_registration =
            g_dbus_connection_register_object(m_connection, "/org/freedesktop/FileManager1",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can be released here.
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        EXPECT_NE(owned, nullptr);
        if (owned)
            g_variant_unref(owned);
    }
    // Unregistering comes first, while the connection is still open. Closing the connection makes
    // the bus drop the name, which the later tests need in order to find no file manager.
    ~FakeFileManager() {
        g_dbus_connection_unregister_object(m_connection, m_registration);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    // Grows with each call received, while startup_id keeps the last call's value.
    std::vector<std::string> uris;
    std::string startup_id;

  private:
    // GDBus dispatches this from the main context, so nothing is recorded until the test iterates
    // it; hence the wait with iterate_until.
    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        GVariantIter* iter = nullptr;
        const char* startup = nullptr;
        // The & forms lend pointers into parameters instead of copying. They are valid only during
        // this call, and the std::string members take copies. The iterator is allocated and has to
        // be freed.
        g_variant_get(parameters, "(as&s)", &iter, &startup);
        const char* uri = nullptr;
        while (g_variant_iter_next(iter, "&s", &uri))
            self->uris.push_back(uri);
        g_variant_iter_free(iter);
        self->startup_id = startup;
        // A null value sends an empty reply, which completes the call for the sender.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    GDBusConnection* m_connection{nullptr};
    unsigned m_registration{0};
};

} // namespace

TEST(RevealInFileManager, asks_the_file_manager_to_show_the_file) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    TempFolder folder;
    fs::path file = folder / "a photo.jpg";
    write_file(file, "x");
    FakeFileManager manager;
    // The opener given here does not exist, so falling back to it could not pass for success.
    ASSERT_FALSE(reveal_in_file_manager(file, folder / "never-run").is_error());
    ASSERT_TRUE(iterate_until([&] { return !manager.uris.empty(); }));
    // The space becomes %20 while the slashes stay as they are.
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
    // The script writes to a .part file and renames it, so the record appears only with its full
    // content and the wait below cannot catch it half written. "$*" joins all arguments, so an
    // extra one would show in the comparison.
    write_file(opener, "#!/bin/sh\nprintf '%s' \"$*\" > '" + record.string() + ".part'\nmv '" +
                           record.string() + ".part' '" + record.string() + "'\n");
    ::chmod(opener.c_str(), 0700);
    ASSERT_FALSE(reveal_in_file_manager(file, opener).is_error());
    ASSERT_TRUE(iterate_until([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), (folder / "sub").string());
}

// What show_in_folder answers when nothing can show the file: the failed start's own text.
TEST(RevealInFileManager, fails_with_the_start_error_when_no_file_manager_and_no_opener) {
    ASSERT_FALSE(PrivateBus::get().address().empty());
    TempFolder folder;
    fs::path file = folder / "c.txt";
    write_file(file, "x");
    const fs::path opener = folder / "no-such-opener";
    auto revealed = reveal_in_file_manager(file, opener);
    ASSERT_TRUE(revealed.is_error());
    // The text must name the opener as well as the system's reason, so the user can tell which
    // program is missing.
    EXPECT_NE(revealed.error().text().find(opener.string()), std::string::npos)
        << revealed.error().text();
    EXPECT_NE(revealed.error().text().find("No such file or directory"), std::string::npos)
        << revealed.error().text();
}

TEST(RevealInFileManager, refuses_a_path_that_is_not_a_file_uri) {
    // A file URI needs an absolute path, so a relative one is an error.
    EXPECT_TRUE(reveal_in_file_manager("relative/path").is_error());
}
