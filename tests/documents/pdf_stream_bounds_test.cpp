/*
 * Checks the guard that looks for PDF streams which grow too large when inflated, working on the
 * file's bytes alone. Each case wraps one stream object into a minimal one-page PDF, writes it out
 * and checks it twice, once under a limit the stream exceeds and once under one it stays within.
 */
#include <string>

#include <gtest/gtest.h>

#include "documents/pdf_stream_bounds.h"
#include "support/hostile_documents.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

// The length is counted from the bytes given, so compressed data containing zero bytes is
// described correctly.
std::string stream(const std::string& dictionary, const std::string& bytes) {
    return "<< " + dictionary + " /Length " + std::to_string(bytes.size()) + " >>\nstream\n" +
           bytes + "\nendstream";
}

TEST(PdfStreamSizes, only_a_flate_stream_past_the_limit_that_is_no_image_fails) {
    testing::TempFolder tmp;
    const std::string ink = "0 g 10 10 100 100 re f\n";
    // Two MiB once inflated: over the 1 MiB limit used below and under the 4 MiB one.
    const std::string two_mib = testing::zlib_stream(ink, 2 << 20, ' ');
    // The object under test becomes number 4, which the page names as its contents.
    auto pdf_with = [&](const std::string& object) {
        return testing::make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                      "/Contents 4 0 R >>",
                                      object});
    };
    struct Case {
        std::string name;
        std::string bytes;
        bool fails;
    };
    // A window of the reader is 4 MiB: the padding puts the last stream across its edge.
    const std::string padding = "% " + std::string((4 << 20) - 100, 'p') + "\n";
    // The image holds 2048 x 1024 one-byte pixels, exactly 2 MiB, and passes only because it is an
    // image. The unfiltered stream is 3 MiB in the file itself, so nothing is inflated. Bytes that
    // are not valid deflate data are no failure here either.
    const Case cases[] = {
        {"plain.pdf", testing::make_pdf({.pages = {{612, 792, {"hello"}, {}}}}), false},
        {"content.pdf", pdf_with(stream("/Filter /FlateDecode", two_mib)), true},
        {"spaced.pdf", pdf_with(stream("/Filter/FlateDecode", two_mib)), true},
        {"image.pdf",
         pdf_with(stream("/Type /XObject /Subtype /Image /Width 2048 /Height 1024 "
                         "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                         two_mib)),
         false},
        {"unfiltered.pdf", pdf_with(stream("", std::string(3 << 20, ' '))), false},
        {"not-flate.pdf", pdf_with(stream("/Filter /FlateDecode", std::string(5000, 'x'))), false},
        {"across.pdf", pdf_with(padding + stream("/Filter /FlateDecode", two_mib)), true},
    };
    for (const Case& c : cases) {
        testing::write_file(tmp / c.name, c.bytes);
        auto checked = check_pdf_stream_sizes(tmp.file(c.name), 1 << 20);
        EXPECT_EQ(checked.is_error(), c.fails) << c.name;
        if (checked.is_error()) {
            EXPECT_EQ(checked.error().text(), "PDF stream inflates past 1048576 bytes") << c.name;
        }
        // The same files pass under the larger limit, so the failures above come from the size and
        // not from the way the files are built.
        EXPECT_FALSE(check_pdf_stream_sizes(tmp.file(c.name), 4 << 20).is_error()) << c.name;
    }
}

} // namespace
} // namespace pairwick
