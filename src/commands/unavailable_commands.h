#pragma once

#include <string_view>

#include "commands/command_task.h"

namespace pairwick {

// Commands whose bodies are not part of this build. Each reads its arguments and makes the
// checks that come before its body (state, scope guard, regular-file path),
// so a wrong call is answered exactly as it will be; a right one answers
// "{command} is not available in this build", never a made-up value.

std::string unavailable_text(std::string_view command);

tessil::Task<tessil::ErrorOr<tessil::Json>> get_discrete_metadata_command(const CommandCall&,
                                                                          CommandHost&);
tessil::Task<tessil::ErrorOr<tessil::Json>> get_discrete_frame_command(const CommandCall&,
                                                                       CommandHost&);
tessil::Task<tessil::ErrorOr<tessil::Json>> get_video_poster_command(const CommandCall&,
                                                                     CommandHost&);
// get_video_slideshow, ensure_playable_mp4, get_video_duration, get_video_resolution: `path`,
// which must be an absolute path to a regular file.
tessil::Task<tessil::ErrorOr<tessil::Json>> video_file_command(const CommandCall&, CommandHost&);
// `path`; a path that is not a regular file is never playable: false.
tessil::Task<tessil::ErrorOr<tessil::Json>> is_video_native_command(const CommandCall&,
                                                                    CommandHost&);
tessil::Task<tessil::ErrorOr<tessil::Json>> start_hls_stream_command(const CommandCall&,
                                                                     CommandHost&);
tessil::Task<tessil::ErrorOr<tessil::Json>> stop_hls_stream_command(const CommandCall&,
                                                                    CommandHost&);
// start_composite_stream and stop_composite_stream read the same keys in the same order.
tessil::Task<tessil::ErrorOr<tessil::Json>> composite_stream_command(const CommandCall&,
                                                                     CommandHost&);
tessil::ErrorOr<tessil::Json> composite_layout_command(const CommandCall&, CommandHost&);

} // namespace pairwick
