#pragma once

#include <cstdint>
#include <string>

#include "tessil/result.h"

namespace pairwick {

// The most bytes one Flate stream of a PDF other than an image may inflate to. PDFium holds a
// content stream whole while it parses it, so a bomb of a few hundred KiB would otherwise take
// gigabytes; images are left out, PDFium decodes those at the size it renders them.
inline constexpr uint64_t kMaxPdfStreamBytes = 128ull << 20;

// Inflates every Flate stream of the file that is not an image, without keeping its bytes, and
// fails with "PDF stream inflates past {} bytes" for the first that goes past `limit`. Streams
// that are not valid Flate data (encrypted ones among them) are left to PDFium. Reads the file
// in chunks: memory stays at a few MiB whatever its size.
tessil::ErrorOr<void> check_pdf_stream_sizes(const std::string& path,
                                             uint64_t limit = kMaxPdfStreamBytes);

} // namespace pairwick
