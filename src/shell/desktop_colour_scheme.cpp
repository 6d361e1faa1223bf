#include "shell/desktop_colour_scheme.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace pairwick {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
// A portal that does not answer in this time has no say.
constexpr int kReadTimeoutMs = 5000;

bool is_cancelled(const GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// GLib would start a bus of its own (dbus-launch) for a session that has none; such a session
// has no portal to ask either.
bool session_bus_running() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Variants inside variants, to a small depth: nothing from outside nests without bound.
std::optional<ColourScheme> parse_nested(GVariant* value, int depth) {
    if (value == nullptr)
        return std::nullopt;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        std::uint32_t scheme = g_variant_get_uint32(value);
        if (scheme > 2)
            return std::nullopt;
        return static_cast<ColourScheme>(scheme);
    }
    if (depth >= 3 || !g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT))
        return std::nullopt;
    GlibPtr<GVariant, g_variant_unref> inner(g_variant_get_variant(value));
    return parse_nested(inner.get(), depth + 1);
}

} // namespace

std::optional<ColourScheme> parse_colour_scheme(GVariant* value) {
    return parse_nested(value, 0);
}

// --- PortalColourScheme ----------------------------------------------------------------------

PortalColourScheme::PortalColourScheme(GDBusConnection* connection, Handler handler)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))), m_cancellable(g_cancellable_new()),
      m_handler(std::move(handler)) {
    // Subscribed before the first read, so no change falls between the two.
    m_subscription = g_dbus_connection_signal_subscribe(
        m_connection.get(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
        kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, &PortalColourScheme::on_changed, this, nullptr);
    read("ReadOne");
}

PortalColourScheme::~PortalColourScheme() {
    g_cancellable_cancel(m_cancellable.get());
    if (m_subscription != 0)
        g_dbus_connection_signal_unsubscribe(m_connection.get(), m_subscription);
}

void PortalColourScheme::read(const char* method) {
    m_read_one = g_strcmp0(method, "ReadOne") == 0;
    g_dbus_connection_call(m_connection.get(), kPortalName, kPortalPath, kSettingsInterface, method,
                           g_variant_new("(ss)", kAppearance, kColourScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, m_cancellable.get(),
                           &PortalColourScheme::on_read, this);
}

void PortalColourScheme::on_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GlibPtr<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    GErrorPtr error(raw_error);
    // Cancelled: the watcher is gone, and `data` with it.
    if (is_cancelled(error.get()))
        return;
    auto* self = static_cast<PortalColourScheme*>(data);
    // Portals before version 2 know only Read.
    if (error && self->m_read_one &&
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        self->read("Read");
        return;
    }
    std::optional<ColourScheme> scheme;
    if (reply) {
        GlibPtr<GVariant, g_variant_unref> value(g_variant_get_child_value(reply.get(), 0));
        scheme = parse_colour_scheme(value.get());
    }
    self->m_handler(scheme.value_or(ColourScheme::NoPreference));
}

void PortalColourScheme::on_changed(GDBusConnection*, const char*, const char*, const char*,
                                    const char*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* name_space = nullptr;
    const char* key = nullptr;
    GVariant* raw_value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw_value);
    GlibPtr<GVariant, g_variant_unref> value(raw_value);
    if (g_strcmp0(name_space, kAppearance) != 0 || g_strcmp0(key, kColourScheme) != 0)
        return;
    auto* self = static_cast<PortalColourScheme*>(data);
    self->m_handler(parse_colour_scheme(value.get()).value_or(ColourScheme::NoPreference));
}

// --- GTK -------------------------------------------------------------------------------------

void apply_colour_scheme(GtkSettings* settings, ColourScheme scheme) {
    switch (scheme) {
    case ColourScheme::PreferDark:
        g_object_set(settings, kPreferDark, TRUE, nullptr);
        break;
    case ColourScheme::PreferLight:
        g_object_set(settings, kPreferDark, FALSE, nullptr);
        break;
    case ColourScheme::NoPreference:
        gtk_settings_reset_property(settings, kPreferDark);
        break;
    }
}

DesktopColourScheme::DesktopColourScheme() : m_cancellable(g_cancellable_new()) {
    if (!session_bus_running())
        return;
    // GLib connects to the bus on a thread of its own, which registers GIO's socket types on first
    // use; WebKit's class set-up on this thread registers some of them too, under GLib's class
    // lock, and the two threads waited on each other for ever. Registered here first, neither
    // registers them again.
    for (GType type : {G_TYPE_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS,
                       G_TYPE_PROXY_ADDRESS, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT,
                       G_TYPE_SOCKET_CONNECTION, G_TYPE_DBUS_CONNECTION})
        g_type_ensure(type);
    g_bus_get(G_BUS_TYPE_SESSION, m_cancellable.get(), &DesktopColourScheme::on_bus, this);
}

DesktopColourScheme::~DesktopColourScheme() {
    g_cancellable_cancel(m_cancellable.get());
}

void DesktopColourScheme::on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> connection(g_bus_get_finish(result, &raw_error));
    GErrorPtr error(raw_error);
    if (is_cancelled(error.get()) || !connection)
        return;
    auto* self = static_cast<DesktopColourScheme*>(data);
    self->m_portal =
        std::make_unique<PortalColourScheme>(connection.get(), [](ColourScheme scheme) {
            if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr)
                apply_colour_scheme(settings, scheme);
        });
}

} // namespace pairwick
