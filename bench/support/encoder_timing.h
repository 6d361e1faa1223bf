#pragma once

// What the benchmarks of stream encoders share: a set-up command that must succeed, the times
// to the first segment and to the end, and the playlist test for a first segment.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pairwick::bench {

inline void run_or_exit(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

struct Timing {
    double first_segment{1e9};
    double total{1e9};
    void keep_best(const Timing& other) {
        first_segment = std::min(first_segment, other.first_segment);
        total = std::min(total, other.total);
    }
};

inline bool playlist_lists_segment(const std::filesystem::path& playlist) {
    std::ifstream in(playlist);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("EXTINF") != std::string::npos;
}

} // namespace pairwick::bench
