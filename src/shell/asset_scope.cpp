/*
 * Keeps the list of folders the page may load from and answers whether a path lies in one of them.
 * A pattern is reduced to its folder, which is normalised, resolved if it exists, and stored
 * without duplicates; a lookup normalises its path the same way and compares it component by
 * component. A mutex covers the list, and links are resolved before it is taken.
 */
#include "shell/asset_scope.h"

#include <algorithm>
#include <system_error>

namespace pairwick {

namespace fs = std::filesystem;

namespace {

bool has_dot_dot(const fs::path& path) {
    // Compares whole components, so a name such as "a..b" passes. Runs before normalising, which
    // folds ".." away by text alone and, across a link, can name another place than the system
    // would.
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// True when `inner` has every component of `outer` and at least one more.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto inner_it = inner.begin();
    for (const auto& part : outer) {
        if (part.empty())
            continue; // trailing separator
        // With outer /a/b, the path /a/bc fails here, /a/b/c leaves c over and is inside, and /a/b
        // itself leaves nothing and is not.
        if (inner_it == inner.end() || *inner_it != part)
            return false;
        ++inner_it;
    }
    while (inner_it != inner.end() && inner_it->empty())
        ++inner_it;
    return inner_it != inner.end();
}

fs::path normalised(const fs::path& path) {
    fs::path result = path.lexically_normal();
    // Turns /a/b/ into /a/b, so both spellings are stored once; the root stays as it is.
    if (result.has_filename() == false && result != result.root_path())
        result = result.parent_path();
    return result;
}

} // namespace

void AssetScope::allow_directory(const fs::path& folder) {
    if (!folder.is_absolute() || has_dot_dot(folder))
        return;
    std::vector<fs::path> forms{normalised(folder)};
    std::error_code error;
    // Fails for a folder that does not exist, which is then kept only as given.
    auto real = fs::canonical(folder, error);
    if (!error && real != forms.front())
        forms.push_back(real);
    std::lock_guard lock(m_mutex);
    for (auto& form : forms) {
        if (std::find(m_folders.begin(), m_folders.end(), form) == m_folders.end())
            m_folders.push_back(std::move(form));
    }
}

tessil::ErrorOr<void> AssetScope::allow_pattern(std::string_view pattern,
                                                const std::filesystem::path& temp_dir,
                                                const std::filesystem::path& data_dir) {
    constexpr std::string_view kRecursive = "/**";
    if (pattern.size() < kRecursive.size() ||
        pattern.substr(pattern.size() - kRecursive.size()) != kRecursive)
        return tessil::Error::formatted("asset scope pattern {} is not a folder/** pattern",
                                        pattern);
    auto folder = pattern.substr(0, pattern.size() - kRecursive.size());
    if (folder == "$TEMP")
        allow_directory(temp_dir);
    else if (folder == "$APPDATA")
        allow_directory(data_dir);
    else if (!folder.empty() && folder.front() == '/')
        allow_directory(std::filesystem::path(folder));
    else
        return tessil::Error::formatted("asset scope pattern {} is not understood", pattern);
    return {};
}

bool AssetScope::contains(const fs::path& path) const {
    if (!path.is_absolute() || has_dot_dot(path))
        return false;
    auto normal = normalised(path);
    std::lock_guard lock(m_mutex);
    return std::any_of(m_folders.begin(), m_folders.end(),
                       [&](const fs::path& folder) { return strictly_inside(normal, folder); });
}

std::vector<fs::path> AssetScope::folders() const {
    std::lock_guard lock(m_mutex);
    return m_folders;
}

} // namespace pairwick
