// Stands in for the desktop's portal on the session bus of DBUS_SESSION_BUS_ADDRESS: owns
// org.freedesktop.portal.Desktop and answers org.freedesktop.portal.Settings for
// org.freedesktop.appearance color-scheme, the way a desktop does, and, with --pick, answers every
// org.freedesktop.portal.FileChooser OpenFile with that folder, as if the user had chosen it (and
// org.freedesktop.portal.ProxyResolver with no proxy, which programs told to use portals ask).
//   portal_stand_in [--scheme N] [--version 1] [--pick FOLDER]
// Version 1 portals have no ReadOne. Prints "READY" once it owns the name, and "PICKED" after each
// answered chooser. Each line on standard input changes the setting and sends SettingChanged: a
// number sets the scheme, "text WORD" sends a value that is not a number. Ends at the end of its
// input.

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ReadOne is declared for every version, so a call to it always reaches on_method_call, which
// refuses it for version 1. GDBus checks the arguments against these types before it calls the
// handler, so the handler can unpack them without checking.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Both interfaces are served by the same pair of handlers: on_chooser_call tells them apart by the
// method's name, on_chooser_property by the interface's.
constexpr const char* kChooserXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";

// The state all callbacks share. The one instance lives in main and is passed to them as user
// data, so it must last as long as the loop runs. It owns a reference to value, which set_value
// replaces.
struct Portal {
    GDBusConnection* connection = nullptr;
    GMainLoop* loop = nullptr;
    unsigned version = 2;
    GVariant* value = nullptr;
    std::string pick;
};

// Carries a chooser call over to the idle callback that answers it. The strings are copies, since
// the call's own sender text may be gone by then; send_response deletes the whole.
struct Answer {
    Portal* portal;
    std::string sender;
    std::string handle;
};

// The request's Response: success with the chosen folder's URI.
gboolean send_response(gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    gchar* uri = g_filename_to_uri(answer->portal->pick.c_str(), nullptr, nullptr);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    // Sent to the caller alone, by its unique name, and on the path it was given as its handle.
    // Building the tuple uses up the results builder, so it needs no clearing.
    g_dbus_connection_emit_signal(answer->portal->connection, answer->sender.c_str(),
                                  answer->handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", 0u, &results), nullptr);
    // Flushed before "PICKED" is printed, so whoever reads that line knows the signal has left
    // this process.
    g_dbus_connection_flush_sync(answer->portal->connection, nullptr, nullptr);
    g_free(uri);
    std::printf("PICKED\n");
    std::fflush(stdout);
    delete answer;
    return G_SOURCE_REMOVE;
}

// Answers in two steps, as the portal protocol does: the method returns only a request handle, and
// the choice follows as a Response signal on that handle.
void on_chooser_call(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto& portal = *static_cast<Portal*>(data);
    // A program told to use portals asks them for its proxies too: none.
    if (g_strcmp0(method, "Lookup") == 0) {
        const gchar* direct[] = {"direct://", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
        return;
    }
    GVariant* options = g_variant_get_child_value(parameters, 2);
    // Stays in use when the options have no handle_token, as a failed lookup leaves it alone. A
    // token that is found points into options, which is why options is released only after the
    // path is built.
    const char* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The request path the caller expects: its unique name without ':' and with '.' as '_'.
    std::string caller = sender + 1;
    for (char& c : caller)
        if (c == '.')
            c = '_';
    // For the sender ":1.42" and no token this gives
    // "/org/freedesktop/portal/desktop/request/1_42/t".
    std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    // Put off to the idle callback, after the reply with the handle has been queued on the same
    // connection, so the caller gets the handle before the Response.
    g_idle_add(send_response, new Answer{&portal, sender, handle});
}

GVariant* on_chooser_property(GDBusConnection*, const char*, const char*, const char* interface,
                              const char*, GError**, gpointer) {
    // Version 3 is the first chooser that chooses folders.
    return g_variant_new_uint32(
        g_strcmp0(interface, "org.freedesktop.portal.FileChooser") == 0 ? 3 : 1);
}

// Sinking the floating reference makes the portal the owner. Later g_variant_new calls then add a
// reference of their own; with a floating value, the first answer would take it over and leave
// portal.value dangling.
void set_value(Portal& portal, GVariant* value) {
    if (portal.value != nullptr)
        g_variant_unref(portal.value);
    portal.value = g_variant_ref_sink(value);
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& portal = *static_cast<Portal*>(data);
    if (g_strcmp0(method, "ReadAll") == 0) {
        GVariantBuilder keys;
        g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
        // ReadAll does not look at the namespaces asked for: it answers with the one setting. Each
        // builder is used up by the call that takes it in, first keys by all, then all by the
        // reply.
        g_variant_builder_add(&keys, "{sv}", kColourScheme, portal.value);
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
        g_variant_builder_add(&all, "{sa{sv}}", kAppearance, &keys);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
        return;
    }
    if (g_strcmp0(method, "ReadOne") == 0 && portal.version < 2) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "No such method ReadOne");
        return;
    }
    // Both strings point into parameters and are not to be freed.
    const char* name_space = nullptr;
    const char* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (g_strcmp0(name_space, kAppearance) != 0 || g_strcmp0(key, kColourScheme) != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        return;
    }
    // Read answers the value wrapped once more, as the first portals did.
    GVariant* answer =
        g_strcmp0(method, "Read") == 0 ? g_variant_new_variant(portal.value) : portal.value;
    // With scheme 1, ReadOne sends a variant holding the number 1, while Read sends a variant
    // holding a variant holding 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", answer));
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GError**, gpointer data) {
    return g_variant_new_uint32(static_cast<Portal*>(data)->version);
}

// Handles one line for each call: stores the value, sends the signal, then confirms on standard
// output. End of input or a read error stops the main loop, and with it the program.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto& portal = *static_cast<Portal*>(data);
    gchar* line = nullptr;
    GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(portal.loop);
        return G_SOURCE_REMOVE;
    }
    if (line == nullptr)
        return G_SOURCE_CONTINUE;
    // The line still has its newline, which would otherwise become part of a text value.
    g_strstrip(line);
    // The prefix is five characters long, so "text dark" stores the string "dark". All other lines
    // go through strtoul, which gives 0 for a line without a number.
    if (std::strncmp(line, "text ", 5) == 0)
        set_value(portal, g_variant_new_string(line + 5));
    else
        set_value(portal,
                  g_variant_new_uint32(static_cast<guint32>(std::strtoul(line, nullptr, 10))));
    g_free(line);
    // No destination is given, so the signal goes to every connection that subscribed to it.
    g_dbus_connection_emit_signal(portal.connection, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", kAppearance, kColourScheme, portal.value),
                                  nullptr);
    // The confirmation must come after the flush: the test that reads "CHANGED" relies on the
    // signal being out by then.
    g_dbus_connection_flush_sync(portal.connection, nullptr, nullptr);
    std::printf("CHANGED\n");
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

} // namespace

// The order counts: the value is set and the objects are registered before the name is requested,
// so a client that sees the name finds everything in place.
int main(int argc, char** argv) {
    Portal portal;
    guint32 scheme = 0;
    // Options come in pairs of name and value. A last name without a value is ignored, and so is a
    // pair with an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scheme") == 0)
            scheme = static_cast<guint32>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--version") == 0)
            portal.version = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--pick") == 0)
            portal.pick = argv[i + 1];
    }
    set_value(portal, g_variant_new_uint32(scheme));

    GError* error = nullptr;
    portal.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (portal.connection == nullptr) {
        std::fprintf(stderr, "portal_stand_in: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    g_dbus_connection_register_object(portal.connection, "/org/freedesktop/portal/desktop",
                                      info->interfaces[0], &vtable, &portal, nullptr, nullptr);
    // Without --pick the two interfaces are not registered at all, so calls to them fail as on a
    // desktop that lacks them.
    if (!portal.pick.empty()) {
        GDBusNodeInfo* chooser = g_dbus_node_info_new_for_xml(kChooserXml, nullptr);
        static const GDBusInterfaceVTable chooser_vtable = {
            on_chooser_call, on_chooser_property, nullptr, {}};
        for (int i = 0; i < 2; ++i)
            g_dbus_connection_register_object(portal.connection, "/org/freedesktop/portal/desktop",
                                              chooser->interfaces[i], &chooser_vtable, &portal,
                                              nullptr, nullptr);
    }
    // A name that is already taken is no D-Bus error but a number in the reply, so both the error
    // and the number have to be checked.
    GVariant* owned = g_dbus_connection_call_sync(
        portal.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned == nullptr) {
        std::fprintf(stderr, "portal_stand_in: %s\n", error->message);
        return 1;
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // 1: the primary owner; anything else means another portal has the name.
    if (reply != 1) {
        std::fprintf(stderr, "portal_stand_in: the portal's name is taken\n");
        return 1;
    }
    // Calls that arrive between this line and the start of the loop are not lost; they wait in the
    // main context.
    std::printf("READY\n");
    std::fflush(stdout);

    portal.loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    // Hang-up is watched as well as input, so closing the pipe wakes on_input even when no data is
    // left; it then reads the end of file and quits the loop.
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &portal);
    g_main_loop_run(portal.loop);
    return 0;
}
