#pragma once

#include <filesystem>

#include "tessil/result.h"

namespace pairwick {

// The opener of the fallback, by absolute path: programs are never looked up through PATH.
inline constexpr char kXdgOpenPath[] = "/usr/bin/xdg-open";

// Shows `path` (absolute) selected in the desktop's file manager without waiting for it: an
// asynchronous org.freedesktop.FileManager1.ShowItems request when the session bus has a file
// manager (owned or activatable); else `opener` is started on the parent folder at once (argv,
// no shell, never awaited). A ShowItems request that fails later starts the opener too, and
// that outcome is only logged. The replies arrive on the calling thread's default GLib main
// context, so the caller's thread must run a GLib main loop (the window's main thread does).
// Fails when the path cannot be written as a file URI, or with the system's text when there is
// no file manager to ask and the opener cannot be started.
tessil::ErrorOr<void> reveal_in_file_manager(const std::filesystem::path& path,
                                             const std::filesystem::path& opener = kXdgOpenPath);

} // namespace pairwick
