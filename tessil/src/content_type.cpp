#include "tessil/content_type.h"

#include <utility>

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
    // Only the end is compared: no copy of the whole path.
    auto ends_with_ignoring_case = [&](std::string_view suffix) {
        if (path.size() < suffix.size())
            return false;
        auto tail = path.substr(path.size() - suffix.size());
        for (size_t i = 0; i < suffix.size(); ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i])
                return false;
        }
        return true;
    };
    for (auto& [suffix, type] : kTypes) {
        if (ends_with_ignoring_case(suffix))
            return type;
    }
    return "application/octet-stream";
}

} // namespace tessil
