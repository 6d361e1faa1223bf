#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pairwick::testing {

// A fresh folder under `parent` (the system temp folder by default), removed with its
// content when the object goes, also when a test took away its owner's permissions.
class TempFolder {
  public:
    explicit TempFolder(
        const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Where a test hands the folder to code under test.
    operator const std::filesystem::path&() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }
    // The path of `name` inside, as text for the APIs that take one.
    std::string file(std::string_view name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// Writes `content` to `path`, creating missing folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Writes "x" to each of `names` under `folder`: the entries a cleanup rule has to sort.
void touch_files(const std::filesystem::path& folder,
                 std::initializer_list<std::string_view> names);
// The names of the entries directly in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

} // namespace pairwick::testing
