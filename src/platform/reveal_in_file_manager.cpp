#include "platform/reveal_in_file_manager.h"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

#include "tessil/log.h"

namespace pairwick {

namespace {

constexpr int kShowItemsTimeoutMs = 10'000;

struct RevealRequest {
    std::string uri;
    std::string parent;
    std::string opener;
};

void open_parent_folder(const RevealRequest& request) {
    const char* argv[] = {request.opener.c_str(), request.parent.c_str(), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; descriptors above 2 are
    // closed in the child.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                       nullptr, nullptr, &error)) {
        tessil::log_error_line(fmt::format("[reveal] {} failed: {}", request.opener,
                                           error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
}

void on_show_items_reply(GObject* source, GAsyncResult* result, gpointer data) {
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
    open_parent_folder(*request);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_clear_error(&error);
        open_parent_folder(*request);
        return;
    }
    const char* uris[] = {request->uri.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kShowItemsTimeoutMs, nullptr, on_show_items_reply, request.release());
    g_object_unref(bus);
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
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, request.release());
    return {};
}

} // namespace pairwick
