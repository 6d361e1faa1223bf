/*
 * Lets commands reach the window application through the CommandHost interface, by forwarding each
 * call to one stored application handle. The factory moves the handle into a shared host, and
 * callers see only the interface.
 */
#include "app/window_command_host.h"

#include "app/app_state.h"

namespace pairwick {

namespace {

class WindowCommandHost final : public CommandHost {
  public:
    explicit WindowCommandHost(AppHandle app) : m_app(std::move(app)) {}

    std::shared_ptr<AppState> app_state() const override { return m_app.state<AppState>(); }
    // The handle itself is the sink, so the reference is valid only while this host lives.
    EventSink& events() override { return m_app; }
    tessil::ErrorOr<std::optional<std::filesystem::path>> pick_folder() override {
        return m_app.pick_folder();
    }
    tessil::ErrorOr<std::vector<std::filesystem::path>> pick_folders() override {
        return m_app.pick_folders();
    }
    void allow_asset_folder(const std::filesystem::path& folder) override {
        m_app.asset_scope().allow_directory(folder);
    }

  private:
    AppHandle m_app;
};

} // namespace

std::shared_ptr<CommandHost> make_window_command_host(AppHandle app) {
    return std::make_shared<WindowCommandHost>(std::move(app));
}

} // namespace pairwick
