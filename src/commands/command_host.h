#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ipc/event_sink.h"
#include "tessil/result.h"

namespace pairwick {

struct AppState;

// What a command needs of whoever delivers the calls: the window shell or the headless
// harness. Lives as long as any command task that holds it; usable from any thread.
class CommandHost {
  public:
    virtual ~CommandHost() = default;

    // The registered application state; null before start-up registers it.
    virtual std::shared_ptr<AppState> app_state() const = 0;
    // Where commands send their events.
    virtual EventSink& events() = 0;
    // The native folder pickers; they block the calling thread (never a runtime worker) until
    // the user answers. Cancel gives none or an empty list.
    virtual tessil::ErrorOr<std::optional<std::filesystem::path>> pick_folder() = 0;
    virtual tessil::ErrorOr<std::vector<std::filesystem::path>> pick_folders() = 0;
    // Lets the page load the files under `folder` (a scan's roots). Without a window there is
    // no page and nothing to allow.
    virtual void allow_asset_folder(const std::filesystem::path& /*folder*/) {}
};

} // namespace pairwick
