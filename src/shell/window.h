#pragma once

// The window: a GTK window holding the page's view, and how it answers navigation, new windows,
// the context menu, files dropped on it and closing.

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/application.h"

namespace pairwick {

class AppCore;

struct ShellWindow {
    AppCore* core = nullptr;
    WindowConfig config;
    // Null once destroyed. The window holds the view, the view its content manager.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool drop_pending = false;
};

// Creates and shows the window of `config` and loads its page from app://localhost/.
std::unique_ptr<ShellWindow> open_window(AppCore& core, const WindowConfig& config);

} // namespace pairwick
