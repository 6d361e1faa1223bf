/*
 * Maps a request target to a file and answers it or refuses it. Both entry points cut the query,
 * compare the token and then look at the route. The quick one handles only file-route requests
 * with a kept decision and gives none in every other case, so the full one must be asked next. The
 * full one decides file-route paths through the access rules, while cache and poster paths are
 * built from checked segments, tested as text, pinned, and tested again by their real location.
 */
#include "media_server/media_router.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "files/path_text.h"
#include "media_server/access_log.h"
#include "media_server/file_response.h"
#include "tessil/text.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::HttpAnswer;

namespace {

// Keeps empty segments, so malformed tails stay visible to the caller: "a//b" gives "a", "" and
// "b", and an empty text gives one empty segment.
std::vector<std::string_view> split_path_segments(std::string_view text) {
    std::vector<std::string_view> segments;
    size_t at = 0;
    for (;;) {
        size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) {
            segments.push_back(text.substr(at));
            return segments;
        }
        segments.push_back(text.substr(at, slash - at));
        at = slash + 1;
    }
}

bool is_ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True for an empty name as well, so cache_file_path tests for emptiness itself.
bool is_hls_dir_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), is_ascii_word_char);
}

bool is_composite_dir_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_word_char(c) || c == '.'; });
}

// On the file route this sees the segment while it is still percent-encoded: "%2Ffilms%2Fa.mp4"
// passes, but a raw slash or a raw ".." anywhere, even in "a..b.mp4", does not.
bool holds_way_out(std::string_view segment) {
    return segment.find('/') != std::string_view::npos ||
           segment.find('\\') != std::string_view::npos ||
           segment.find("..") != std::string_view::npos;
}

// {folder}/{dir}/{file} of a cache route, or none when the segments are malformed.
template <typename DirRule>
std::optional<fs::path> cache_file_path(const fs::path& folder, std::string_view tail,
                                        DirRule dir_rule) {
    auto segments = split_path_segments(tail);
    // Exactly one folder and one file: "nx_hls_1/seg.ts" passes, while "seg.ts" and "a_b/c/seg.ts"
    // do not.
    if (segments.size() != 2 || segments[0].empty() || segments[1].empty())
        return std::nullopt;
    // The required underscore also keeps out a composite folder named "." or "..", which the
    // character rule alone would let through.
    if (!dir_rule(segments[0]) || segments[0].find('_') == std::string_view::npos)
        return std::nullopt;
    if (segments[1].find('\\') != std::string_view::npos ||
        segments[1].find("..") != std::string_view::npos)
        return std::nullopt;
    return folder / segments[0] / segments[1];
}

// The placement rule on a real path: inside the resolved form of one of the three folders.
bool really_placed(const MediaFolders& folders, const fs::path& real) {
    for (const auto& folder :
         {folders.hls_cache_dir(), folders.composite_cache_dir(), folders.temp_dir}) {
        // A relative folder would resolve against the working directory, so it is skipped, as is a
        // folder that cannot be resolved. If none is left, the file counts as misplaced.
        auto folder_real = folder.is_absolute() ? canonical_of(folder) : std::nullopt;
        if (folder_real && path_within(real, *folder_real))
            return true;
    }
    return false;
}

} // namespace

bool is_servable_cache_file(const fs::path& path) {
    std::string name = path.filename().string();
    auto extension = raw_extension_of(name);
    // For "nx_hls_cache/nx_hls_1/seg.ts" the grandparent is "nx_hls_cache"; a segment lying
    // directly in the cache folder or one level deeper fails this test.
    std::string grandparent = path.parent_path().parent_path().filename().string();
    if (is_valid_utf8(name) && extension && (*extension == "ts" || *extension == "m3u8") &&
        (grandparent == "nx_hls_cache" || grandparent == "nx_composite_cache"))
        return true;
    return ((name.size() > 8 && name.starts_with("nx_poster")) ||
            (name.size() > 12 && name.starts_with("nx_slideshow_"))) &&
           name.ends_with(".jpg");
}

std::optional<HttpAnswer> quick_media_answer(const MediaRoutes& routes,
                                             const tessil::HttpRequestHead& request) {
    // Without kept decisions nothing can be known in advance, so every request goes the full way.
    if (!routes.decisions)
        return std::nullopt;
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    // The search starts after the leading slash. In "/abc/vfile/x" it finds index 4, so the token
    // is "abc" and the rest is "/vfile/x".
    auto token_end = path.find('/', 1);
    if (!path.starts_with('/') || token_end == std::string_view::npos ||
        !tessil::equal_in_constant_time(path.substr(1, token_end - 1), routes.token))
        return std::nullopt;
    std::string_view rest = path.substr(token_end);
    constexpr std::string_view kFile = "/vfile/";
    if (!rest.starts_with(kFile) || holds_way_out(rest.substr(kFile.size())))
        return std::nullopt;
    auto decoded =
        tessil::percent_decode(rest.substr(kFile.size()), tessil::BrokenEscape::PassThrough);
    if (!decoded || !is_valid_utf8(*decoded))
        return std::nullopt;
    auto access = routes.access ? routes.access() : std::nullopt;
    // The application state is asked for anew on each request, so the kept decision is looked up
    // against the current state and not the one it was made under.
    auto file = routes.decisions->known_allowed(access, *decoded);
    // What would log a line (a file that is empty by now) goes the slow way.
    if (!file || file->info.st_size == 0)
        return std::nullopt;
    return serve_open_file_with_range(routes.folders.temp_dir, std::move(*file), *decoded,
                                      range_header_text(request.header("range")), rest);
}

HttpAnswer route_media_request(const MediaRoutes& routes, const tessil::HttpRequestHead& request) {
    const fs::path& temp_dir = routes.folders.temp_dir;
    // Every refusal made through this writes its line before the bare status is returned.
    auto refuse = [&](unsigned status, std::string event) {
        log_http(temp_dir, event);
        return status_response(status);
    };
    std::string_view path = request.target;
    // The query is cut before any decoding, so a "%3F" in a file name survives as a question mark
    // while a raw one ends the path.
    path = path.substr(0, path.find('?'));
    if (path.empty())
        path = "/";

    // "/{token}/...": the token compared in constant time, so no answer tells how much of a
    // guess was right.
    auto token_end = path.find('/', 1);
    if (!path.starts_with('/') || token_end == std::string_view::npos ||
        !tessil::equal_in_constant_time(path.substr(1, token_end - 1), routes.token))
        return refuse(403, "FORB bad token");
    std::string_view rest = path.substr(token_end);
    auto range = range_header_text(request.header("range"));

    constexpr std::string_view kFile = "/vfile/";
    if (rest.starts_with(kFile)) {
        auto segment = rest.substr(kFile.size());
        if (holds_way_out(segment))
            return refuse(400, fmt::format("BAD  {}", rest));
        // A NUL would cut the path short at the system boundary: refused like bad text.
        auto decoded = tessil::percent_decode(segment, tessil::BrokenEscape::PassThrough);
        // Text that does not decode is answered without a log line, unlike the other refusals of
        // this route.
        if (!decoded || !is_valid_utf8(*decoded))
            return status_response(400);
        auto access = routes.access ? routes.access() : std::nullopt;
        auto decision = routes.decisions
                            ? routes.decisions->decide(routes.folders, access, *decoded)
                            : decide_vfile(routes.folders, access, *decoded);
        if (!decision.allowed)
            return refuse(403, fmt::format("FORB vfile {}", *decoded));
        // An allowed decision may still hold no file; serve_file_with_range turns that into 404.
        // The label is the encoded text as requested.
        return serve_file_with_range(temp_dir, decision.file, *decoded, range, rest);
    }
    if (rest.size() < 5)
        return refuse(400, fmt::format("BAD  {}", rest));

    std::optional<fs::path> file;
    if (rest.starts_with("/hls/")) {
        file = cache_file_path(routes.folders.hls_cache_dir(), rest.substr(5), is_hls_dir_name);
    } else if (rest.starts_with("/poster/")) {
        // The name is used as sent, without percent-decoding. An empty name gets past this check
        // but is refused as not servable below.
        auto name = rest.substr(8);
        if (!holds_way_out(name))
            file = temp_dir / name;
    } else if (rest.starts_with("/comp/")) {
        file = cache_file_path(routes.folders.composite_cache_dir(), rest.substr(6),
                               is_composite_dir_name);
    }
    if (!file)
        return refuse(400, fmt::format("BAD  {}", rest));
    // A check on the text alone, made before the disk is touched. An empty temp_dir has no
    // components to compare, so it is left out instead of being matched.
    bool placed = path_within(*file, routes.folders.hls_cache_dir()) ||
                  path_within(*file, routes.folders.composite_cache_dir()) ||
                  (!temp_dir.empty() && path_within(*file, temp_dir));
    if (!placed || !is_servable_cache_file(*file))
        return refuse(403, fmt::format("FORB {}", rest));
    // Cache files are written by the program itself and are never links: a link at the end is
    // pinned as itself and answered as missing. The folders on the way are judged by where the
    // opened file really lies, so a stream folder swapped for a link leads nowhere else.
    auto pinned = tessil::pin_file(*file, tessil::PinLinks::KeepLast);
    // An invalid pin has no real path to judge; it goes on to serve_file_with_range, which answers
    // 404.
    if (pinned.valid() && !really_placed(routes.folders, pinned.real_path))
        return refuse(403, fmt::format("FORB {}", rest));
    return serve_file_with_range(temp_dir, std::move(pinned), *file, range, rest);
}

} // namespace pairwick
