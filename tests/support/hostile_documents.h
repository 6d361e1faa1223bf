#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pairwick::testing {

// One member of a hand-written ZIP archive. `zeros` bytes of zeros follow `data`, deflated
// chunk by chunk, so that a bomb never exists uncompressed; `claimed_size` replaces the
// uncompressed size the headers declare.
struct ZipMember {
    std::string name;
    std::string data;
    uint64_t zeros{0};
    bool deflate{true};
    std::optional<uint32_t> claimed_size;
};

// A ZIP archive written byte by byte (no library), so that its headers may lie.
std::string make_zip(const std::vector<ZipMember>& members);

// A deflate stream (zlib wrapper) of `text` followed by `zeros` spaces... or zeros.
std::string zlib_stream(const std::string& text, uint64_t filler, char filler_byte);

// A PNG of `width` x `height` grey pixels, all black: compressed to almost nothing whatever its
// size.
std::string black_png(uint32_t width, uint32_t height);

struct HostileDocument {
    std::string name;
    // What it attacks, for the benchmark's table.
    std::string attack;
};

// Writes the hostile PDFs and CBZs into `folder` (each a few hundred KiB at most: deep
// nesting, 10,000 pages declared or real, 20000² pt pages, decompression bombs, lying sizes,
// nested archives, too many members) and returns them in name order.
std::vector<HostileDocument> write_hostile_documents(const std::filesystem::path& folder);

} // namespace pairwick::testing
