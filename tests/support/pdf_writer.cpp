/*
 * Builds small PDF files as plain text for tests. A PdfSpec becomes a list of object bodies, where
 * a body's object number is its index plus one. The bodies refer to one another by numbers worked
 * out beforehand, so the order in which they are appended has to match those numbers. make_raw_pdf
 * then wraps the bodies, notes their byte offsets and writes the cross-reference table and
 * trailer. Filler text comes from a small generator that the seed fully determines.
 */
#include "support/pdf_writer.h"

#include <fmt/format.h>

#include "support/temp_folder.h"

namespace pairwick::testing {

namespace {

// Parentheses delimit a PDF string and a backslash starts an escape, so these three get a
// backslash in front: "a(b)" becomes "a\(b\)". Other bytes pass through unchanged.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// "0 g" selects black, "re" adds the rectangle and "f" fills it. PDF coordinates start at the
// bottom left, so y is the lower edge.
std::string box_ops(const PdfBox& box) {
    return fmt::format("0 g {} {} {} {} re f\n", box.x, box.y, box.width, box.height);
}

} // namespace

std::string make_pdf(const PdfSpec& spec) {
    // Objects: 1 catalog, 2 pages, 3 font, 4 info, then per page (page, contents), then the
    // form's field and its appearance, then the encryption dictionary.
    std::vector<std::string> objects(4);
    // Page i is object 5 + 2i and its contents 6 + 2i. With two pages the field is 9, its
    // appearance 10 and the encryption dictionary 11, or 9 when there is no form. A new object
    // must be added both here and at the matching place among the pushes below.
    const size_t first_page = 5;
    const size_t field = first_page + spec.pages.size() * 2;
    const size_t appearance = field + 1;
    const size_t encrypt = spec.form_field ? appearance + 1 : field;

    std::string kids;
    for (size_t i = 0; i < spec.pages.size(); ++i)
        kids += fmt::format("{} 0 R ", first_page + i * 2);
    objects[0] = fmt::format("<< /Type /Catalog /Pages 2 0 R{} >>",
                             spec.form_field
                                 ? fmt::format(" /AcroForm << /Fields [{} 0 R] /DA (/F1 12 Tf 0 g) "
                                               "/DR << /Font << /F1 3 0 R >> >> >>",
                                               field)
                                 : "");
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, spec.pages.size());
    objects[2] =
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    objects[3] = fmt::format("<< /Producer ({}) >>", escaped(spec.producer));
    for (size_t i = 0; i < spec.pages.size(); ++i) {
        const PdfPageSpec& page = spec.pages[i];
        std::string content;
        for (const PdfBox& box : page.boxes)
            content += box_ops(box);
        if (!page.lines.empty()) {
            // Td puts the first baseline 40 points in from the left and 40 below the top, at y =
            // 752 on a page 792 high. T* then moves down by the 14 points that TL sets.
            content += fmt::format("BT /F1 12 Tf 14 TL 40 {} Td\n", page.height - 40);
            for (const std::string& line : page.lines)
                content += fmt::format("({}) Tj T*\n", escaped(line));
            content += "ET\n";
        }
        // The field is listed twice: in the catalog's AcroForm as a form field, and here among the
        // first page's annotations, which is what places it on a page.
        const bool annots = spec.form_field && i == 0;
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R "
            ">> >> /Contents {} 0 R{} >>",
            page.width, page.height, first_page + i * 2 + 1,
            annots ? fmt::format(" /Annots [{} 0 R]", field) : ""));
        // Length counts the bytes of the content, including its final newline, so it must be taken
        // after the content is complete.
        objects.push_back(
            fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    }
    if (spec.form_field) {
        const PdfBox& box = spec.form_box;
        // Rect wants two opposite corners rather than a size: the default box 100, 100, 200, 50
        // becomes [100 100 300 150].
        objects.push_back(fmt::format(
            "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (filled) /F 4 /P {} 0 R "
            "/Rect [{} {} {} {}] /DA (/F1 12 Tf 0 g) /AP << /N {} 0 R >> >>",
            first_page, box.x, box.y, box.x + box.width, box.y + box.height, appearance));
        // The appearance has its own coordinate space starting at 0 0, which the viewer maps onto
        // Rect. Using the box's x and y here would push the drawing outside BBox.
        const std::string ops = box_ops({0, 0, box.width, box.height});
        objects.push_back(fmt::format("<< /Type /XObject /Subtype /Form /BBox [0 0 {} {}] "
                                      "/Length {} >>\nstream\n{}endstream",
                                      box.width, box.height, ops.size(), ops));
    }
    if (spec.encrypted)
        objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <{}> "
                                      "/U <{}> >>",
                                      std::string(64, '7'), std::string(64, '3')));

    return make_raw_pdf(
        objects, 1,
        " /Info 4 0 R" + (spec.encrypted ? fmt::format(" /Encrypt {} 0 R /ID [<{}> <{}>]", encrypt,
                                                       std::string(32, 'a'), std::string(32, 'a'))
                                         : std::string()));
}

std::string make_raw_pdf(const std::vector<std::string>& objects, size_t root,
                         const std::string& trailer_entries) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at the object's number.
        // The two header lines take 15 bytes, which makes 15 the first offset.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const size_t xref = out.size();
    // The table starts with entry 0, the head of the free list, so its count is one more than the
    // number of objects.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // Entries must be exactly 20 bytes long because readers seek to them by number; the space
    // before the newline makes up the length.
    for (size_t offset : offsets)
        out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R{} >>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, root, trailer_entries, xref);
    return out;
}

void write_pdf(const std::filesystem::path& path, const PdfSpec& spec) {
    write_file(path, make_pdf(spec));
}

std::vector<std::string> filler_lines(size_t count, unsigned seed) {
    static const char* const kWords[] = {
        "invoice", "total",  "amount", "paid",   "order",  "customer", "account", "number",
        "date",    "due",    "tax",    "item",   "price",  "quantity", "service", "report",
        "annual",  "review", "budget", "income", "credit", "balance",  "office",  "letter",
        "summary", "figure", "table",  "chart",  "river",  "mountain", "garden",  "window"};
    std::vector<std::string> lines;
    std::string line;
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same words on each run.
    uint32_t state = seed * 2654435761u + 7;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        if (!line.empty())
            line += ' ';
        // The word is picked from the upper half of the state, since the lowest bits of such a
        // generator repeat after short cycles.
        line += kWords[(state >> 16) % (sizeof kWords / sizeof *kWords)];
        if ((i + 1) % 10 == 0) {
            lines.push_back(line);
            line.clear();
        }
    }
    // Keeps a last line of fewer than 10 words: a count of 25 gives lines of 10, 10 and 5, and a
    // count of 0 gives no lines.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

} // namespace pairwick::testing
