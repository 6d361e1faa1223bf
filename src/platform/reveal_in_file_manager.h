#pragma once

#include <filesystem>

#include "tessil/result.h"

namespace pairwick {

// The opener of the fallback, by absolute path: programs are never looked up through PATH.
inline constexpr char kXdgOpenPath[] = "/usr/bin/xdg-open";

// Shows `path` (absolute) selected in the desktop's file manager without waiting for it: an
// asynchronous org.freedesktop.FileManager1.ShowItems request on the session bus; when there
// is no bus or no file manager answers, `opener` is started on the parent folder (argv, no
// shell; its outcome is logged, never awaited). The replies arrive on the calling thread's
// default GLib main context, so the caller's thread must run a GLib main loop (the window's
// main thread does). Fails only when the path cannot be written as a file URI.
tessil::ErrorOr<void> reveal_in_file_manager(const std::filesystem::path& path,
                                             const std::filesystem::path& opener = kXdgOpenPath);

} // namespace pairwick
