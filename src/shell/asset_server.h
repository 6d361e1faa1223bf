#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/asset_scope.h"
#include "tessil/result.h"

namespace pairwick {

// What one connection may hold the endpoint to. Any local process can connect, so idle or slow
// connections are closed and their number is capped: each holds a descriptor the catalogue and a
// scan's walk need too.
struct AssetServerLimits {
    // A connection closes when no request begins within this time.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // A request head must be complete this long after its first bytes.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // A connection closes when one write of an answer stalls this long (the client stopped
    // reading; a player that resumes asks again with a range).
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // Connections open at once; one more is closed as soon as it is accepted. None: the smaller
    // of 256 and a quarter of the soft descriptor limit.
    std::optional<size_t> max_connections;
};

// The asset protocol as a loopback HTTP endpoint (the engine cannot play media from a custom
// scheme): GET/HEAD http://127.0.0.1:{port}/{token}/asset/{percent-encoded absolute path}.
// Files inside the scope are served with single byte ranges (206, 416); paths outside it, or
// whose real path leaves it, get 403; missing files 404; a wrong token 404. Runs on its own
// threads until destroyed.
class AssetServer {
  public:
    static tessil::ErrorOr<std::unique_ptr<AssetServer>> start(std::shared_ptr<AssetScope> scope,
                                                               AssetServerLimits limits = {});
    ~AssetServer();

    uint16_t port() const;
    // "http://127.0.0.1:{port}/{token}/asset/": the path, percent-encoded as one segment, follows.
    std::string base_url() const;
    std::string url_for(const std::filesystem::path& path) const;

  private:
    struct State;
    explicit AssetServer(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Percent-encodes every byte but the unreserved ones (so "/" becomes %2F), like the page's
// encodeURIComponent.
std::string percent_encode_component(std::string_view text);

} // namespace pairwick
