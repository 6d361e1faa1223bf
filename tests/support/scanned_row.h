#pragma once

#include <filesystem>
#include <string_view>

#include <sys/stat.h>

#include "db/catalogue_row.h"
#include "support/temp_folder.h"

namespace pairwick::testing {

// Writes `content` at `path` and gives the row a scan would store for it (path, size, mtime).
// Header-only so that a test folder linking only the catalogue can use it.
inline CatalogueRow scanned_row(const std::filesystem::path& path, std::string_view content) {
    write_file(path, content);
    struct stat st {};
    ::stat(path.c_str(), &st);
    CatalogueRow row;
    row.path = path.string();
    row.size = static_cast<uint64_t>(st.st_size);
    row.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return row;
}

} // namespace pairwick::testing
