/*
 * Turns a path into an absolute one with its folders resolved, then hands it to GIO, which does
 * the actual move. Resolving comes first, the UTF-8 check second, and GIO is called only when both
 * have passed. A failure at one of these steps comes back as an error whose text tells which step
 * it was.
 */
#include "platform/trash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <gio/gio.h>

#include "tessil/utf8.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

namespace {

ErrorOr<fs::path> resolve_for_trash(const fs::path& path) {
    if (path.empty())
        return Error("путь пуст");
    fs::path absolute = path;
    if (!path.is_absolute()) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return Error::formatted("[Current working directory]: {}", std::strerror(errno));
        absolute = fs::path(cwd) / path;
    }
    fs::path name = absolute.filename();
    fs::path parent = absolute.parent_path();
    // The root has no parent folder to resolve and no name to join.
    if (absolute == absolute.root_path() || parent.empty())
        return Error("нельзя переместить в Корзину корень файловой системы");
    char resolved[PATH_MAX];
    if (!::realpath(parent.c_str(), resolved))
        return Error::formatted("{}: {}", parent.string(), std::strerror(errno));
    fs::path canonical(resolved);
    // The final name is joined unresolved so that a link is trashed, not its target.
    if (name.empty() || name == "." || name == "..") {
        // For /a/b/ the name is empty and for /a/b/.. it is "..", so there is no entry name to
        // join.
        if (!::realpath(absolute.c_str(), resolved))
            return Error::formatted("{}: {}", absolute.string(), std::strerror(errno));
        return fs::path(resolved);
    }
    return canonical / name;
}

} // namespace

ErrorOr<void> move_to_trash(const fs::path& path) {
    auto resolved = resolve_for_trash(path);
    if (resolved.is_error())
        return resolved.error().with_prefix("не удалось переместить в Корзину (путь)");
    const std::string text = resolved.value().string();
    // The whole resolved path is checked, so a folder name that is not UTF-8 is refused too.
    if (!tessil::is_valid_utf8(text))
        return Error("не удалось переместить в Корзину (путь): имя не в UTF-8");

    GFile* file = g_file_new_for_path(text.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed)
        return {};
    // The message is copied because freeing the GError frees its text.
    std::string message = error ? error->message : "неизвестная ошибка";
    if (error)
        g_error_free(error);
    return Error::formatted("не удалось переместить в Корзину (Trash): {}", message);
}

} // namespace pairwick
