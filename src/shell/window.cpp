/*
 * Builds the application window around a web view and handles its signals. open_window wires
 * everything before it loads the page, so the first navigation already passes the policy check.
 * The handlers receive the ShellWindow as a plain pointer, which stays valid until on_destroy
 * removes its entry from the core's windows. A close request from the page, the window's button or
 * a WindowHandle reaches on_delete_event and then on_destroy, and the loss of the last window
 * starts the exit. A file drop runs from on_drag_drop to on_drag_data_received, joined by
 * drop_pending.
 */
#include "shell/window.h"

#include <string>

#include <fmt/format.h>

#include "shell/app_core.h"
#include "shell/glib_ptr.h"
#include "shell/ipc_boundary.h"
#include "tessil/json.h"
#include "tessil/log.h"

namespace pairwick {

namespace {

// --- Navigation ------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // TRUE tells WebKit that the decision has been made here, so ignore() has to come before it.
    // Window requests are refused whatever their target.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!is_app_uri(uri)) {
            tessil::log_error_line("[shell] refused a navigation away from the application");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Application URIs and response decisions get WebKit's default handling.
    return FALSE;
}

// A null view tells WebKit that no window was created, so window.open() gets nothing to load into.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
#ifdef NDEBUG
    // TRUE suppresses the menu. Debug builds keep it, as they do the developer extras enabled in
    // open_window.
    return TRUE;
#else
    return FALSE;
#endif
}

// Only logs: the window stays open and the page is not reloaded.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    tessil::log_error_line(
        fmt::format("[shell] the page's process ended (reason {})", static_cast<int>(reason)));
}

// --- Drops -----------------------------------------------------------------------------------

bool is_external_file_drag(GdkDragContext* context) {
    // GTK knows the source widget only for drags that began in this process. Those, such as an
    // element dragged within the page, are left to the view.
    if (gtk_drag_get_source_widget(context) != nullptr)
        return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // The list belongs to the drag context and must not be freed; its entries are atoms stored as
    // pointers, not pointers to atoms.
    for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == uri_list)
            return true;
    }
    return false;
}

// Files dragged in from outside are ours: the page sees only the event with their paths and
// never navigates to them.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
    if (!is_external_file_drag(context))
        return FALSE;
    // Handlers connected with g_signal_connect run before the view's own class handler, so
    // stopping the emission keeps the drag from WebKit. The other drag handlers rely on the same
    // order.
    g_signal_stop_emission_by_name(widget, "drag-motion");
    // Without this status the source would not be told that a drop is accepted here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    if (is_external_file_drag(context))
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    if (!is_external_file_drag(context))
        return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    // Marks the data requested below as belonging to a drop. It must be set before the request,
    // since on_drag_data_received discards data that arrives without it.
    static_cast<ShellWindow*>(data)->drop_pending = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (!is_external_file_drag(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (!window->drop_pending)
        return;
    // Cleared at once, so one drop gives at most one event.
    window->drop_pending = false;
    tessil::Json paths = tessil::Json::array();
    GStrvPtr uris(gtk_selection_data_get_uris(selection));
    for (gchar** uri = uris.get(); uri != nullptr && *uri != nullptr; ++uri) {
        GMallocPtr<> path(g_filename_from_uri(*uri, nullptr, nullptr));
        if (path && g_utf8_validate(path.get(), -1, nullptr))
            paths.push_back(std::string(path.get()));
    }
    // The drag is finished even when no path was usable, or the source would go on waiting. FALSE
    // means the source must not delete the files, as it would after a move.
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (!paths.empty())
        (void)window->core->handle().emit(kDragDropEvent,
                                          tessil::Json{{"paths", std::move(paths)}});
}

// --- Closing ---------------------------------------------------------------------------------

// The page's browsing context is closing (window.close() or a WebDriver session's end): take it as
// the window's close request.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (window->window != nullptr)
        gtk_window_close(GTK_WINDOW(window->window));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    AppCore* core = window->core;
    if (core->window_handler)
        core->window_handler(core->handle(),
                             WindowEvent{window->config.label, WindowEventKind::CloseRequested});
    // FALSE lets GTK go on to destroy the window: the handler is told of the request but has no
    // return value to refuse it with.
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    AppCore* core = window->core;
    std::string label = window->config.label;
    // Cleared before the handler runs: the entry is still in core->windows during the Destroyed
    // event, and a lookup by label must see that its widgets are gone.
    window->window = nullptr;
    window->view = nullptr;
    if (core->window_handler)
        core->window_handler(core->handle(), WindowEvent{label, WindowEventKind::Destroyed});
    // Do not use `window` after this line, as its entry is gone; `core` was read into a local for
    // the check that follows.
    std::erase_if(core->windows, [&](const auto& entry) { return entry.get() == window; });
    if (core->windows.empty())
        core->begin_exit(ExitReason::LastWindowClosed, 0);
}

} // namespace

// The result belongs in core.windows, where on_destroy finds it by address. Moving the unique_ptr
// leaves the object in place, so the pointers given to the signals stay valid.
std::unique_ptr<ShellWindow> open_window(AppCore& core, const WindowConfig& config) {
    auto window = std::make_unique<ShellWindow>();
    window->core = &core;
    window->config = config;

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    window->content = content.get();
    // Runs with core, config and content set, while window and view are still null.
    install_ipc(*window);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif

    // The context, the content manager and the automation flag can be set only while the view is
    // being constructed, so they are passed here and not through setters later.
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context.get(),
                     "user-content-manager", window->content, "settings", settings.get(),
                     "is-controlled-by-automation", core.automation, nullptr));

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), config.width, config.height);
    // One limit is enough: 400 by 0 restricts the width and leaves the height free.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints,
                                      GDK_HINT_MIN_SIZE);
    }
    // The container takes over the view's floating reference, so destroying the window also
    // releases the view.
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(on_create_view), window.get());
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     window.get());
    g_signal_connect(window->view, "drag-motion", G_CALLBACK(on_drag_motion), window.get());
    g_signal_connect(window->view, "drag-leave", G_CALLBACK(on_drag_leave), window.get());
    g_signal_connect(window->view, "drag-drop", G_CALLBACK(on_drag_drop), window.get());
    g_signal_connect(window->view, "drag-data-received", G_CALLBACK(on_drag_data_received),
                     window.get());

    gtk_widget_show_all(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    // Loading is asynchronous: the function returns before the page is ready.
    webkit_web_view_load_uri(window->view, fmt::format("{}{}", kAppOrigin, config.page).c_str());
    return window;
}

} // namespace pairwick
