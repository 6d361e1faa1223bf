#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/result.h"

namespace pairwick {

// At most this many of the smallest shingle hashes are kept.
inline constexpr size_t kTextFingerprintLength = 128;
// Fewer words than this give the empty fingerprint.
inline constexpr size_t kTextFingerprintMinWords = 20;
// Only the first pages are read.
inline constexpr uint64_t kTextFingerprintPages = 8;

// Strictly ascending FNV-1a 64 hashes of 3-word shingles.
using TextFingerprint = std::vector<uint64_t>;

struct TextWord {
    std::string word;
    size_t next;
};

// The next maximal run of letters and digits (Alphabetic, or a Number category) from
// `position`, lower-cased in full; nothing at the end of the text. Invalid UTF-8 separates.
std::optional<TextWord> next_text_word(std::string_view text, size_t position);

uint64_t fnv1a64(std::string_view bytes);

// The fingerprint of a text: empty under 20 words, else the 128 smallest distinct hashes of
// "w[i] w[i+1] w[i+2]".
TextFingerprint text_fingerprint(std::string_view text);

// The fingerprint of the text of a PDF's first 8 pages, each page's text followed by a space.
// Holds the PDFium lock throughout. A page that does not load ends the reading; one without a
// text page adds nothing.
tessil::ErrorOr<TextFingerprint> pdf_text_fingerprint(const std::string& path);

} // namespace pairwick
