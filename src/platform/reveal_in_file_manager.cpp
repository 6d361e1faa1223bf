/*
 * Shows a file in the desktop's file manager over D-Bus, with an opener program on the parent
 * folder as the fallback. reveal_in_file_manager builds a RevealRequest and asks
 * file_manager_on_bus whether anyone can answer. If so, the request travels with the asynchronous
 * call until on_show_items_reply takes it back, and a failed call starts the opener from there. If
 * not, the opener is started before the function returns and its error goes to the caller.
 */
#include "platform/reveal_in_file_manager.h"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gio/gio.h>

#include "tessil/log.h"

namespace pairwick {

namespace {

constexpr int kShowItemsTimeoutMs = 10'000;

// Holds its own copies of the texts, because the reply can arrive after the caller's arguments are
// gone.
struct RevealRequest {
    std::string uri;
    std::string parent;
    std::string opener;
};

constexpr char kFileManagerName[] = "org.freedesktop.FileManager1";
// The bus questions block the caller. Two can be asked in a row, so an unresponsive bus can hold
// it for about 4 seconds.
constexpr int kBusQueryTimeoutMs = 2'000;

tessil::ErrorOr<void> open_parent_folder(const RevealRequest& request) {
    // The list ends with a null pointer, as GLib expects. The folder is one argument whatever it
    // contains, so "/home/My Photos" is not split at the space.
    const char* argv[] = {request.opener.c_str(), request.parent.c_str(), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; descriptors above 2 are
    // closed in the child.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                       nullptr, nullptr, &error)) {
        // Copied first, since clearing the error frees its message.
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return tessil::Error(std::move(text));
    }
    return {};
}

// Returns null on failure or timeout, else a reply the caller must unref. A floating `arguments`
// value is consumed by the call.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments) {
    return g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusQueryTimeoutMs, nullptr, nullptr);
}

// The name's owner or its activation answers a ShowItems request; a question the bus leaves
// unanswered counts as no.
bool file_manager_on_bus(GDBusConnection* bus) {
    bool found = false;
    if (GVariant* reply = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManagerName))) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned;
        g_variant_unref(reply);
    }
    if (found)
        return true;
    // Asked only when nobody owns the name now: the bus can still start a file manager on demand.
    if (GVariant* reply = ask_bus(bus, "ListActivatableNames", nullptr)) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const char* name = nullptr;
        // "&s" lends the string from the reply without a copy, so `name` is not freed and must not
        // be used after the unref.
        while (g_variant_iter_next(names, "&s", &name))
            found = found || std::string_view(name) == kFileManagerName;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    }
    return found;
}

void open_parent_folder_logged(const RevealRequest& request) {
    if (auto opened = open_parent_folder(request); opened.is_error())
        tessil::log_error_line(
            fmt::format("[reveal] {} failed: {}", request.opener, opened.error().text()));
}

void on_show_items_reply(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the ownership released when the call was sent, so both ways out free the request.
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    tessil::log_error_line(fmt::format("[reveal] FileManager1.ShowItems failed: {}",
                                       error ? error->message : "unknown error"));
    g_clear_error(&error);
    open_parent_folder_logged(*request);
}

} // namespace

tessil::ErrorOr<void> reveal_in_file_manager(const std::filesystem::path& path,
                                             const std::filesystem::path& opener) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "invalid file name";
        g_clear_error(&error);
        return tessil::Error(std::move(text));
    }
    auto request = std::make_unique<RevealRequest>();
    request->uri = uri;
    g_free(uri);
    request->parent = path.parent_path().string();
    request->opener = opener.string();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus `bus` is null, and control falls through to the opener.
    if (bus && file_manager_on_bus(bus)) {
        const char* uris[] = {request->uri.c_str(), nullptr};
        // The variant copies the URI strings, so `uris` may go out of scope while the call is
        // pending. The released request now belongs to the callback.
        g_dbus_connection_call(
            bus, kFileManagerName, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kShowItemsTimeoutMs, nullptr, on_show_items_reply, request.release());
        // Drops only our reference; the pending call keeps the connection alive for its reply.
        g_object_unref(bus);
        return {};
    }
    if (bus)
        g_object_unref(bus);
    // Nobody to ask: the opener starts now, and a start that fails is the answer.
    return open_parent_folder(*request);
}

} // namespace pairwick
