/*
 * Picks a MIME type by comparing the path's ending, whatever its ASCII case, with a fixed table,
 * and falls back to a generic binary type.
 */
#include "tessil/content_type.h"

#include <utility>

#include "tessil/text.h"

namespace tessil {

std::string_view mime_type_for_path(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".m3u8", "application/x-mpegURL"},
        {".ts", "video/MP2T"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".flac", "audio/flac"},
        {".aac", "audio/aac"},
        {".m4a", "audio/mp4"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/ogg"},
    };
    for (auto& [suffix, type] : kTypes) {
        // The dot is part of the suffix: "clip.MP4" matches, "mp4" alone does not. No suffix ends
        // in another, so their order is free.
        if (ends_with_ignoring_ascii_case(path, suffix))
            return type;
    }
    return "application/octet-stream";
}

} // namespace tessil
