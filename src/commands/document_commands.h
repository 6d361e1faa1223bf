#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_args.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

struct DiscreteFrameArgs {
    std::string path;
    uint64_t index{0};
    static constexpr std::tuple kKeys{ArgKey{"path", &DiscreteFrameArgs::path},
                                      ArgKey{"index", &DiscreteFrameArgs::index}};
};

// Standard Base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::span<const std::byte> bytes);

namespace commands {

// The scope guard and the regular-file check, then the item count of a GIF, PDF or CBZ on the
// blocking pool. The count's error text is passed on unchanged.
tessil::Task<tessil::ErrorOr<tessil::Json>>
get_discrete_metadata(std::shared_ptr<AppState> state, PathArgs args, std::string_view command);
// The same checks, then the item at full size as one Base64 JPEG text.
tessil::Task<tessil::ErrorOr<tessil::Json>> get_discrete_frame(std::shared_ptr<AppState> state,
                                                               DiscreteFrameArgs args,
                                                               std::string_view command);

} // namespace commands

} // namespace pairwick
