#pragma once

// Answers of the media server: a local file whole or as one byte range, and the bare status.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessil/loopback_http.h"
#include "tessil/pinned_file.h"

namespace pairwick {

// A status with no headers of its own and an empty body.
tessil::HttpAnswer status_response(unsigned status);

// The Range header's text when every byte of it is visible ASCII or a tab; otherwise none.
std::optional<std::string_view> range_header_text(std::optional<std::string_view> header);

// 200 with the whole file, or 206 with the range `range` names (never 416), with Content-Type
// (by the name of `path`), Accept-Ranges, Content-Length, Content-Range (206 only) and open CORS
// headers; the body is read from `file` itself in 256 KiB chunks. No file (it could not be
// opened), or one that is no regular file, is 404 and logs "404  {label}"; an empty one is 404
// and logs "EMPT {label}"; a failed status read is 500. Blocking: runs on the pool.
tessil::HttpAnswer serve_file_with_range(const std::filesystem::path& temp_dir,
                                         const std::optional<tessil::PinnedFile>& file,
                                         const std::filesystem::path& path,
                                         std::optional<std::string_view> range,
                                         std::string_view label);

// The same answer for a file already open for reading, with the status read from it.
tessil::HttpAnswer serve_open_file_with_range(const std::filesystem::path& temp_dir,
                                              tessil::LinklessFile file, std::string_view path,
                                              std::optional<std::string_view> range,
                                              std::string_view label);

} // namespace pairwick
