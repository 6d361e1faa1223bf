#pragma once

#include <cstddef>
#include <string>

#include "commands/command_task.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr size_t kTextPreviewLimit = 8192;

// The first `kTextPreviewLimit` bytes of the regular file at `path` as UTF-8, every invalid
// sequence (also a character cut at the limit) replaced by U+FFFD. The file is opened without
// blocking and must be a regular file, so a FIFO or device never holds the caller. Failures are
// the operating system's display text; no partial text is ever returned.
tessil::ErrorOr<std::string> read_text_preview(const std::string& path);

// `read_text_file_preview`: `state`, `path`; the scope guard, then the preview of the file.
tessil::Task<tessil::ErrorOr<tessil::Json>> read_text_file_preview_command(const CommandCall& call,
                                                                           CommandHost& host);

} // namespace pairwick
