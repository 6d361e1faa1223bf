#pragma once

// The desktop's light or dark preference, for the page's prefers-color-scheme. The freedesktop
// appearance setting (org.freedesktop.appearance color-scheme) is read through the settings portal
// and followed as it changes; where the desktop states none (no session bus, no portal, "no
// preference"), GTK's own theme preference stands. WebKitGTK shows GTK's
// gtk-application-prefer-dark-theme to the page as prefers-color-scheme and follows its changes,
// so following the desktop is keeping that property in step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/glib_ptr.h"

namespace pairwick {

// The values of org.freedesktop.appearance color-scheme.
enum class ColourScheme : std::uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// The setting as a portal sends it: a uint32 of 0, 1 or 2, possibly inside variants (the old
// Read call wraps it twice). Nothing for any other value.
std::optional<ColourScheme> parse_colour_scheme(GVariant* value);

// Follows the portal's colour scheme on `connection`, on the thread's default main context: the
// handler gets the value at start (NoPreference when no portal answers or its value is not one
// of the three) and every change after it.
class PortalColourScheme {
  public:
    using Handler = std::function<void(ColourScheme)>;

    PortalColourScheme(GDBusConnection* connection, Handler handler);
    ~PortalColourScheme();
    PortalColourScheme(const PortalColourScheme&) = delete;
    PortalColourScheme& operator=(const PortalColourScheme&) = delete;

  private:
    void read(const char* method);
    static void on_read(GObject* source, GAsyncResult* result, gpointer data);
    static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer data);

    GObjectPtr<GDBusConnection> m_connection;
    GObjectPtr<GCancellable> m_cancellable;
    Handler m_handler;
    unsigned m_subscription = 0;
    bool m_read_one = true;
};

// GTK's dark preference as the desktop's scheme asks: set for dark and light, GTK's own value
// (its settings file or XSETTINGS) for no preference.
void apply_colour_scheme(GtkSettings* settings, ColourScheme scheme);

// Keeps GTK's dark preference in step with the desktop for as long as it lives. Main thread,
// after GTK is initialised.
class DesktopColourScheme {
  public:
    DesktopColourScheme();
    ~DesktopColourScheme();
    DesktopColourScheme(const DesktopColourScheme&) = delete;
    DesktopColourScheme& operator=(const DesktopColourScheme&) = delete;

  private:
    static void on_bus(GObject* source, GAsyncResult* result, gpointer data);

    GObjectPtr<GCancellable> m_cancellable;
    std::unique_ptr<PortalColourScheme> m_portal;
};

} // namespace pairwick
