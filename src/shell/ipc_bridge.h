#pragma once

#include <string>
#include <string_view>

namespace pairwick {

// The page side of IPC, injected into the top frame of app://localhost/ before the page's own
// scripts. It holds the per-process key in a closure the page cannot reach, and defines
// window.__PAIRWICK__ = { invoke(name, args) -> Promise, listen(event, cb) -> Promise<unlisten>,
// convertFileSrc(path) -> asset URL }. Listeners get { event, id, payload }.
std::string bridge_script(std::string_view key, std::string_view asset_base_url);

// The function body that delivers an event (arguments `event` and `payload`, the payload as JSON
// text) to the bridge's listeners.
inline constexpr std::string_view kDispatchEventBody =
    "const dispatch = window.__PAIRWICK_DISPATCH__;\n"
    "if (typeof dispatch !== 'function') return -1;\n"
    "return dispatch(event, payload);";

} // namespace pairwick
