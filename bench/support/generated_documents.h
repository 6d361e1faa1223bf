#pragma once

#include "support/pdf_writer.h"

namespace pairwick::bench {

// Document `i` of the benchmarks' generated PDFs: 1 to 6 text pages, each with one image box.
inline testing::PdfSpec generated_document(unsigned i) {
    testing::PdfSpec spec;
    for (unsigned page = 0; page <= i % 6; ++page)
        spec.pages.push_back({612,
                              792,
                              testing::filler_lines(300, i * 7 + page),
                              {{60, 60, 100.0 + page * 30, 80}}});
    return spec;
}

} // namespace pairwick::bench
