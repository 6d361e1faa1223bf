/*
 * Checks the path's text first and the file system last, with one refusal for every failure.
 */
#include "commands/media_path_check.h"

#include <string>
#include <sys/stat.h>

namespace pairwick {

tessil::ErrorOr<void> check_regular_file_path(std::string_view path) {
    std::string text(path);
    struct stat st {};
    // The NUL test must precede stat, which would read "/a\0b" as "/a" and test another file.
    bool ok = !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos &&
              ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        return tessil::Error::formatted("{}{}", kNotARegularFile, text);
    return {};
}

} // namespace pairwick
