#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pairwick::testing {

// One page of a generated PDF: its size in points, lines of text (Latin-1 as WinAnsi,
// Helvetica 12 pt from the top left) and filled black boxes.
struct PdfBox {
    double x, y, width, height;
};
struct PdfPageSpec {
    double width{612};
    double height{792};
    std::vector<std::string> lines;
    std::vector<PdfBox> boxes;
};

struct PdfSpec {
    std::vector<PdfPageSpec> pages;
    // A text field on the first page whose appearance is a black box at `form_box`.
    bool form_field{false};
    PdfBox form_box{100, 100, 200, 50};
    // A standard security handler whose empty user password does not match: PDFium asks for a
    // password.
    bool encrypted{false};
    // Written into the file's info dictionary: another "save" of the same content.
    std::string producer{"pairwick tests"};
};

// A small valid PDF (cross-reference table with exact offsets).
std::string make_pdf(const PdfSpec& spec);
// A PDF of the given objects (object i + 1 is `objects[i]`), catalog `root`, with an exact
// cross-reference table; `trailer_entries` (" /Key value" pairs) join the trailer.
std::string make_raw_pdf(const std::vector<std::string>& objects, size_t root = 1,
                         const std::string& trailer_entries = "");
void write_pdf(const std::filesystem::path& path, const PdfSpec& spec);

// `count` words of filler text, deterministic for `seed`, split into lines of 10 words.
std::vector<std::string> filler_lines(size_t count, unsigned seed);

} // namespace pairwick::testing
