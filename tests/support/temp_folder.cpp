/*
 * Gives tests a temporary folder that lives as long as its object, and small helpers to write,
 * read and list files.
 */
#include "support/temp_folder.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pairwick::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder(const fs::path& parent) {
    std::string pattern = (parent / "pw-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so afterwards the pattern holds the
    // real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed under " + parent.string());
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Removing entries needs the owner's permissions on the folder, so they are restored first.
    // Errors are ignored because a destructor must not throw.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void touch_files(const fs::path& folder, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        write_file(folder / name, "x");
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace pairwick::testing
