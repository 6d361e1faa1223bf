#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tessil/result.h"
#include "video/sidecar.h"

namespace pairwick {

// Starts a long encoder (standard input piped, output and error to /dev/null) and waits for its
// end on the blocking pool, so that it is reaped as soon as it exits and child_is_alive() turns
// false by itself, however the registry drops it; its entry's transcode permit then goes back.
// The caller registers it and then calls return_permit_if_ended(), for an encoder that ended
// before its entry existed.
tessil::ErrorOr<std::shared_ptr<SidecarChild>>
spawn_watched_encoder(const std::filesystem::path& program, std::vector<std::string> args);

} // namespace pairwick
