#pragma once

#include <string_view>

namespace tessil {

// The Content-Type of a played or streamed file, from the end of its path text in any letter
// case (never from its content): the video, playlist, segment, JPEG and audio types the page
// plays; "application/octet-stream" for anything else.
std::string_view mime_type_for_path(std::string_view path);

} // namespace tessil
