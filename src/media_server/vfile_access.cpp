#include <climits>
#include <cstdlib>

#include "db/catalogue_statements.h"
#include "files/path_text.h"
#include "media_server/media_access.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> components_of(const fs::path& path) {
    std::vector<std::string_view> parts;
    std::string_view text = path.native();
    if (text.starts_with('/'))
        parts.push_back("/");
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string_view::npos)
            end = text.size();
        auto part = text.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

bool is_temporary_media_name(const fs::path& path) {
    std::string name = path.filename().string();
    std::string folder = path.parent_path().filename().string();
    auto extension = raw_extension_of(path.native());
    if (folder.starts_with("nx_hls_") && extension && (*extension == "ts" || *extension == "m3u8"))
        return true;
    return (name.starts_with("nx_poster") || name.starts_with("nx_slideshow_")) &&
           name.ends_with(".jpg");
}

enum class TemporaryRule { Allowed, TryMp4Copies, SkipMp4Copies };

TemporaryRule temporary_rule(const fs::path& path, const tessil::PinnedFile& file,
                             const fs::path& temp_dir) {
    if (temp_dir.empty() || !path_within(path, temp_dir) || !path.has_parent_path())
        return TemporaryRule::TryMp4Copies;
    auto temp_real = canonical_of(temp_dir).value_or(temp_dir);
    auto parent_real = canonical_of(path.parent_path());
    if (!parent_real || !path_within(*parent_real, temp_real))
        return TemporaryRule::SkipMp4Copies;
    if (!is_temporary_media_name(path))
        return TemporaryRule::TryMp4Copies;
    // The file itself too, not only its folder: a link placed here must not lead elsewhere.
    // A file that does not exist yet is allowed (its answer is 404).
    if (!file.valid())
        return TemporaryRule::Allowed;
    return path_within(file.real_path, temp_real) ? TemporaryRule::Allowed
                                                  : TemporaryRule::TryMp4Copies;
}

// The catalogue's row for the path as sent vouches only for the file that path names itself:
// when a link at its end leads elsewhere, the file reached is judged by its own real path.
bool catalogue_vouches(CatalogueDb& db, const fs::path& path, const tessil::PinnedFile& file) {
    auto has_row = [&](const fs::path& candidate) {
        auto found = catalogue_has_path(db, candidate.native());
        return !found.is_error() && found.value();
    };
    if (has_row(file.real_path))
        return true;
    if (file.real_path == path || !path.has_parent_path() || !has_row(path))
        return false;
    // Links among the folders on the way (a scanned root that is itself a link) are fine.
    auto parent_real = canonical_of(path.parent_path());
    return parent_real && *parent_real / path.filename() == file.real_path;
}

} // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
    auto inner = components_of(path);
    auto outer = components_of(folder);
    if (outer.empty() || inner.size() < outer.size())
        return false;
    for (size_t i = 0; i < outer.size(); ++i) {
        if (inner[i] != outer[i])
            return false;
    }
    return true;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
    char buffer[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), buffer) == nullptr)
        return std::nullopt;
    return fs::path(buffer);
}

VfileDecision decide_vfile(const MediaFolders& folders, const std::optional<MediaAccess>& access,
                           std::string_view path_text) {
    fs::path path(path_text);
    VfileDecision decision;
    auto file = tessil::pin_file(path, tessil::PinLinks::Follow);
    auto allow = [&]() -> VfileDecision {
        decision.allowed = true;
        if (file.valid())
            decision.file = std::move(file);
        return std::move(decision);
    };
    // The file judged goes with a refusal too, so the decision can be kept for it.
    auto refuse = [&]() -> VfileDecision {
        decision.file = std::move(file);
        return std::move(decision);
    };
    auto temporary = temporary_rule(path, file, folders.temp_dir);
    if (temporary == TemporaryRule::Allowed)
        return allow();
    if (!file.valid())
        return decision;
    const fs::path& real = file.real_path;
    if (temporary == TemporaryRule::TryMp4Copies && !folders.data_dir.empty()) {
        auto copies = canonical_of(folders.mp4_cache_dir());
        if (copies && path_within(real, *copies))
            return allow();
    }
    if (!access)
        return refuse();
    if (access->db && catalogue_vouches(*access->db, path, file))
        return allow();
    if (!access->last_scan_roots)
        return refuse();
    auto roots = access->last_scan_roots();
    if (!roots)
        return refuse();
    for (const auto& root : *roots) {
        auto root_real = canonical_of(root);
        if (root_real && path_within(real, *root_real))
            return allow();
    }
    return refuse();
}

bool is_vfile_allowed(const MediaFolders& folders, const std::optional<MediaAccess>& access,
                      std::string_view path) {
    return decide_vfile(folders, access, path).allowed;
}

} // namespace pairwick
