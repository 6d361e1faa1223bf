#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/catalogue_db.h"
#include "tessil/runtime.h"

namespace pairwick {

// Answers kept by is_native_playable; storing one more empties the memo first.
inline constexpr size_t kNativeMemoLimit = 5000;

// What the webview (WebKitGTK through GStreamer) plays as it is, tried in the real window for
// every container and codec listed here; WMV and ASF files (no ASF demuxer installed) do not.

// The extension (lower-cased, after the last dot of the name; none for a name whose only dot
// leads, or that is not UTF-8) names a container the webview demuxes.
bool has_native_extension(std::string_view path);

// The probe's codec word (any case) is one the webview decodes.
bool is_native_codec(std::string_view codec);

// The probe's format list ("mov,mp4,m4a,3gp,3g2,mj2", any case) names a container the webview
// demuxes.
bool is_native_container(std::string_view format);

// The codec plays once stream-copied into MP4 (a copy is worth making).
bool is_mp4_copyable_codec(std::string_view codec);

// The extension names an ISO base media file (mp4, mov, m4v, 3gp), whose box order matters.
bool has_mp4_extension(std::string_view path);

// The first 564 bytes carry the sync byte 0x47 at 0, 188 and 376: an MPEG transport stream,
// whatever the file's name. A file that cannot be opened, or has 376 bytes or fewer, is not.
bool looks_like_mpeg_ts(std::string_view path);

// Walks at most 16 top-level boxes: false when mdat (or a box running to the end of the file)
// comes before moov, true when moov comes first or the walk cannot tell. Blocking file I/O.
bool moov_precedes_mdat(std::string_view path);

// The test of a catalogued video: a native extension and a native codec.
bool is_native_video(std::string_view path, std::string_view codec);

// Stores an answer in the process-wide memo, emptied first when it holds kNativeMemoLimit.
void remember_native(const std::string& path, bool answer);

// Entries in the memo, for tests.
size_t native_memo_size();

// Whether the webview plays the file as it is. The memo first; then the extension (not
// native: false); then the catalogue's codec when `db` has a row for the path, else the
// probe's codec and format (a probe error: false). The answer is remembered. Never fails.
tessil::Task<bool> is_native_playable(CatalogueDb* db, std::string path);

} // namespace pairwick
