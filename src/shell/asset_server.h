#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/asset_scope.h"
#include "shell/converted_assets.h"
#include "tessil/loopback_http.h"
#include "tessil/result.h"

namespace pairwick {

// What one connection may hold the endpoint to (idle, head and write time-outs, the cap).
using AssetServerLimits = tessil::LoopbackHttpLimits;

// The asset protocol as a loopback HTTP endpoint (the engine cannot play media from a custom
// scheme): GET/HEAD http://127.0.0.1:{port}/{token}/asset/{percent-encoded absolute path}.
// Files inside the scope are served with single byte ranges (206, 416); paths outside it, or
// whose real path leaves it, get 403; missing files 404; a wrong token 404. A file that
// `converted` converts is answered with its converted copy (ranges apply to the copy), or 415
// when it cannot be converted. Runs on its own threads until destroyed.
class AssetServer {
  public:
    static tessil::ErrorOr<std::unique_ptr<AssetServer>>
    start(std::shared_ptr<AssetScope> scope, AssetServerLimits limits = {},
          std::shared_ptr<ConvertedAssets> converted = nullptr);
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

} // namespace pairwick
