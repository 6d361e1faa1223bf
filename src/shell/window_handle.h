#pragma once

// A window of the running application by label, usable from any thread.

#include <memory>
#include <string>
#include <utility>

#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

class AppCore;

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Every method may be called from any thread (off the main thread it waits for the main thread);
// a window that has gone gives an error.
class WindowHandle {
  public:
    const std::string& label() const { return m_label; }

    tessil::ErrorOr<std::string> title() const;
    tessil::ErrorOr<void> set_title(std::string title);
    // Inner size and position in logical pixels.
    tessil::ErrorOr<WindowGeometry> geometry() const;
    tessil::ErrorOr<std::pair<int, int>> min_size() const;
    tessil::ErrorOr<void> set_size(int width, int height);
    // Raises the same close request as the window's close button (WindowEventKind::CloseRequested).
    tessil::ErrorOr<void> close();
    // Shows, un-minimises and focuses the window.
    tessil::ErrorOr<void> present();
    // The URI the view shows now.
    tessil::ErrorOr<std::string> uri() const;
    // Test hook: runs `body` (a JavaScript function body; `args` are its named arguments, passed
    // as values, never spliced into text) in the page and returns its result as JSON. Awaits
    // a returned promise.
    tessil::ErrorOr<tessil::Json> evaluate(std::string body,
                                           tessil::Json args = tessil::Json::object()) const;

  private:
    friend class AppCore;
    friend class AppHandle;
    WindowHandle(std::shared_ptr<AppCore> core, std::string label)
        : m_core(std::move(core)), m_label(std::move(label)) {}
    std::shared_ptr<AppCore> m_core;
    std::string m_label;
};

} // namespace pairwick
