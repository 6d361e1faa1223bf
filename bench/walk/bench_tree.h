/*
 * Supplies a benchmark with a throwaway tree of files and with timing helpers on the steady clock.
 * A BenchTree creates its files in the constructor, before any timing, and has to outlive every
 * use of root(); median_seconds repeats seconds_of and picks the middle result.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace pairwick::bench {

// A temporary tree of empty files in folders of 1000, extensions of every kind; removed on
// destruction.
class BenchTree {
  public:
    explicit BenchTree(size_t file_count, std::vector<char const*> extensions = {
                                              "jpg", "png", "mp4", "mp3", "pdf", "txt", "heic",
                                              "mov", "docx", "dat"}) {
        // mkdtemp replaces the X's in place, so it needs a mutable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "pw-bench-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        for (size_t i = 0; i < file_count; ++i) {
            // File 2500 goes into d2, which was created when i was 2000.
            std::string const folder = m_root + "/d" + std::to_string(i / 1000);
            if (i % 1000 == 0)
                std::filesystem::create_directories(folder);
            std::string const path =
                folder + "/file_" + std::to_string(i) + "." + extensions[i % extensions.size()];
            int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
    }
    ~BenchTree() {
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(m_root, error);
    }
    std::string const& root() const { return m_root; }

  private:
    std::string m_root;
};

template <typename F> double seconds_of(F&& body) {
    auto const start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median of `runs` timings of `body`.
template <typename F> double median_seconds(int runs, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(seconds_of(body));
    std::sort(times.begin(), times.end());
    // With 7 runs, index 3 has three timings on each side; an even count takes the upper middle
    // one. `runs` must be at least 1.
    return times[times.size() / 2];
}

} // namespace pairwick::bench
