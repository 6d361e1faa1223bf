/*
 * Builds PDF and CBZ files that strain a document reader: deep nesting, false counts, extreme page
 * sizes and streams that inflate to far more than they occupy. Bytes are assembled in memory from
 * the bottom up. raw_deflate compresses data and gathers its checksums, zlib_stream and make_zip
 * wrap the result in their formats, and black_png and the PDF helpers supply the contents.
 * write_hostile_documents saves each file in the given folder and returns the names with a short
 * description of each.
 */
#include "support/hostile_documents.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

#include "support/pdf_writer.h"
#include "support/temp_folder.h"

namespace pairwick::testing {

namespace {

// One MiB, used both as the deflate output buffer and as the unit in which filler is compressed
// and repeated.
constexpr size_t kChunk = 1 << 20;

// Low byte first, as ZIP stores its numbers: 0x0800 is written as 00 08.
void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

// Low half first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" mark of a local header.
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Running sums over the uncompressed bytes. Both are kept because the two wrappers differ:
// make_zip stores the CRC, zlib_stream the Adler-32.
struct Checksums {
    // Given a null buffer, zlib returns the starting value of each sum: 0 for the CRC and 1 for
    // Adler-32.
    uLong crc = ::crc32(0, nullptr, 0);
    uLong adler = ::adler32(0, nullptr, 0);

    void add(const char* bytes, size_t size) {
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(size));
        adler = ::adler32(adler, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(size));
    }
    // Extends the sums as if `times` copies of the unit had been added, without touching the
    // bytes: 300 MiB of filler takes 300 steps. `unit` must hold the sums of one block alone,
    // begun from the starting values.
    void add_repeated(const Checksums& unit, size_t unit_size, uint64_t times) {
        for (uint64_t i = 0; i < times; ++i) {
            crc = ::crc32_combine(crc, unit.crc, static_cast<z_off_t>(unit_size));
            adler = ::adler32_combine(adler, unit.adler, static_cast<z_off_t>(unit_size));
        }
    }
};

// `data` then `filler` copies of `filler_byte` as raw deflate. Every chunk of filler ends in a
// full flush, so that its compressed form does not depend on what came before and is written
// again instead of compressed again: gigabytes of filler cost a few milliseconds.
std::string raw_deflate(const std::string& data, uint64_t filler, char filler_byte,
                        Checksums& sums) {
    z_stream stream{};
    // Negative window bits select deflate data without the zlib header and trailer, which ZIP
    // members must not have and zlib_stream adds itself.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string buffer(kChunk, '\0');
    // Compresses one block and returns only the output of that call, so that the caller can keep a
    // piece and append it again.
    auto feed = [&](const char* bytes, size_t size, int flush) {
        std::string out;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            // A completely filled buffer may mean that more output is pending, so the loop goes on
            // until a call leaves room to spare and the input is used up.
            deflate(&stream, flush);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0 || stream.avail_in != 0);
        return out;
    };
    sums.add(data.data(), data.size());
    std::string out = feed(data.data(), data.size(), Z_FULL_FLUSH);
    const std::string fill(kChunk, filler_byte);
    Checksums unit;
    unit.add(fill.data(), fill.size());
    const uint64_t whole = filler / kChunk;
    if (whole > 0) {
        out += feed(fill.data(), fill.size(), Z_FULL_FLUSH);
        // The first copy is already in `out`; this second result stands for all the others. For
        // 300 MiB it is appended 299 times.
        const std::string again = feed(fill.data(), fill.size(), Z_FULL_FLUSH);
        for (uint64_t i = 1; i < whole; ++i)
            out += again;
        sums.add_repeated(unit, fill.size(), whole);
    }
    // Always less than one chunk. For 400,000,000 bytes there are 381 whole chunks and a rest of
    // 492,544.
    const size_t rest = static_cast<size_t>(filler % kChunk);
    sums.add(fill.data(), rest);
    // Needed even when the rest is 0 bytes, since Z_FINISH writes the final block that ends the
    // stream. After the full flush this part refers to nothing earlier, so it stays valid behind
    // the repeated pieces.
    out += feed(fill.data(), rest, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// /Length counts the bytes as stored, so a compressed stream gives its compressed size and nothing
// here reveals how far it inflates.
std::string raw_stream(const std::string& dictionary, const std::string& bytes) {
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, bytes.size(),
                       bytes);
}

// `extra` is pasted right after the contents reference, so it must bring its own leading space.
std::string page_object(const std::string& media_box, size_t parent, size_t contents,
                        const std::string& extra = "") {
    return fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [{}] /Contents {} 0 R{} >>", parent,
                       media_box, contents, extra);
}

// A catalog (1), a one-page tree (2), the page (3) and its contents (4).
std::string one_page_pdf(const std::string& media_box, const std::string& contents,
                         const std::string& page_extra = "",
                         const std::vector<std::string>& more = {}) {
    // Object numbers follow the order of this list, so the first entry of `more` is object 5.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        page_object(media_box, 2, 4, page_extra), raw_stream("", contents)};
    objects.insert(objects.end(), more.begin(), more.end());
    return make_raw_pdf(objects);
}

} // namespace

// Writes the local records and collects the central directory in one pass, then appends the
// directory and the end record. Sizes and offsets are cut to 32 bits, and name lengths and the
// member count to 16, so inputs must stay within those ranges.
std::string make_zip(const std::vector<ZipMember>& members) {
    std::string out;
    std::string central;
    for (const ZipMember& member : members) {
        uint32_t crc = 0;
        std::string body;
        uint64_t size = member.data.size() + member.zeros;
        if (member.deflate) {
            Checksums sums;
            body = raw_deflate(member.data, member.zeros, '\0', sums);
            crc = static_cast<uint32_t>(sums.crc);
        } else {
            body = member.data + std::string(static_cast<size_t>(member.zeros), '\0');
            crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size())));
        }
        // A claimed size replaces only the uncompressed size, in both headers; the CRC and
        // compressed size remain true. bomb-lying.cbz thus declares 1,024 bytes over a member of
        // 314,572,800.
        const uint32_t declared = member.claimed_size.value_or(static_cast<uint32_t>(size));
        // Taken before the local header is written, because the central entry must point to the
        // start of that header.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        // The run of fields that the local header and the central entry share, in the same order.
        // Using it for both keeps the two in agreement, so a change here affects both.
        auto common = [&](std::string& to) {
            put16(to, 20);     // version needed
            put16(to, 0x0800); // UTF-8 names
            // Method 8 is deflate and 0 is stored.
            put16(to, member.deflate ? 8 : 0);
            put16(to, 0);    // time
            put16(to, 0x21); // 1980-01-01
            put32(to, crc);
            put32(to, static_cast<uint32_t>(body.size()));
            put32(to, declared);
            put16(to, static_cast<uint32_t>(member.name.size()));
            put16(to, 0); // extra
        };
        put32(out, 0x04034b50);
        common(out);
        out += member.name;
        out += body;

        put32(central, 0x02014b50);
        put16(central, 20); // made by
        common(central);
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, offset);
        central += member.name;
    }
    // Must be read before the directory is appended: the end record needs the place where the
    // directory begins.
    const uint32_t central_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The format asks for the count twice, for this disk and for the whole archive; with a single
    // disk they are equal.
    put16(out, static_cast<uint32_t>(members.size()));
    put16(out, static_cast<uint32_t>(members.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

std::string zlib_stream(const std::string& text, uint64_t filler, char filler_byte) {
    Checksums sums;
    // The two-byte zlib header that raw_deflate leaves out.
    std::string out("\x78\xda", 2);
    out += raw_deflate(text, filler, filler_byte, sums);
    // zlib closes with the Adler-32 of the uncompressed data, highest byte first, the reverse of
    // the ZIP fields.
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((sums.adler >> shift) & 0xff);
    return out;
}

// Returns a complete greyscale PNG whose rows are all zeros. The pixels are never held in memory
// as a whole, so even 40000 x 40000 is cheap to make.
std::string black_png(uint32_t width, uint32_t height) {
    auto big_endian = [](uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        // A PNG chunk's CRC covers its type and data but not its length field.
        const std::string covered = type + data;
        const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(covered.data()),
                                  static_cast<uInt>(covered.size()));
        return big_endian(static_cast<uint32_t>(data.size())) + covered +
               big_endian(static_cast<uint32_t>(crc));
    };
    // 8-bit grey; every row is its filter byte 0 and zeros, so the whole image is zeros.
    const std::string ihdr =
        big_endian(width) + big_endian(height) + std::string("\x08\x00\x00\x00\x00", 5);
    // One filter byte per row plus one byte per pixel: 64 x 64 gives 65 * 64 = 4,160 bytes. The
    // cast makes the product 64-bit, so large sizes do not wrap.
    const uint64_t raw = (static_cast<uint64_t>(width) + 1) * height;
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", zlib_stream("", raw, '\0')) + chunk("IEND", "");
}

std::vector<HostileDocument> write_hostile_documents(const std::filesystem::path& folder) {
    std::vector<HostileDocument> written;
    // Saves a document and records it together, so the returned list matches what was written.
    auto put = [&](const std::string& name, const std::string& attack, const std::string& bytes) {
        write_file(folder / name, bytes);
        written.push_back({name, attack});
    };
    const std::string box = "0 0 612 792";
    // Fills a black 200 x 200 square, which gives the page something visible to render.
    const std::string ink = "0 g 100 100 200 200 re f\n";

    // Deep nesting.
    {
        // Object 5 is 100,000 opening brackets followed by as many closing ones. Both the catalog
        // and the page refer to it, so a reader can meet it from either side.
        const size_t depth = 100000;
        put("nested-arrays.pdf", "arrays nested 100,000 deep",
            make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Deep 5 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          page_object(box, 2, 4, " /Deep 5 0 R"), raw_stream("", ink),
                          std::string(depth, '[') + std::string(depth, ']')}));
        // With a depth of 2 this would read "<</A <</A 1>>>>".
        std::string dicts;
        for (size_t i = 0; i < depth; ++i)
            dicts += "<</A ";
        dicts += "1";
        for (size_t i = 0; i < depth; ++i)
            dicts += ">>";
        put("nested-dictionaries.pdf", "dictionaries nested 100,000 deep",
            one_page_pdf(box, ink, " /Deep 5 0 R", {dicts}));
    }
    {
        // Pages -> Pages -> ... 5,000 levels down to one page.
        const size_t levels = 5000;
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
        // Level k is object k + 2, with its child at k + 3 and its parent at k + 1. The last
        // level, 4,999, is object 5,001; the page follows as 5,002 and its contents as 5,003.
        for (size_t level = 0; level < levels; ++level)
            objects.push_back(fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1{} >>", level + 3,
                                          level ? fmt::format(" /Parent {} 0 R", level + 1) : ""));
        objects.push_back(page_object(box, levels + 1, levels + 3));
        objects.push_back(raw_stream("", ink));
        put("deep-page-tree.pdf", "page tree 5,000 levels deep", make_raw_pdf(objects));
    }
    // Node 2 lists itself on both sides of the real page, so a walk that does not remember visited
    // nodes would never finish.
    put("page-tree-loop.pdf", "page tree that contains itself",
        make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [2 0 R 3 0 R 2 0 R] /Count 3 >>",
                      page_object(box, 2, 4), raw_stream("", ink)}));
    {
        // Each q has its Q, so the stream is balanced and the square is drawn at the deepest
        // point.
        std::string ops;
        for (int i = 0; i < 50000; ++i)
            ops += "q ";
        ops += ink;
        for (int i = 0; i < 50000; ++i)
            ops += "Q ";
        put("nested-graphics-states.pdf", "50,000 nested graphics states", one_page_pdf(box, ops));
    }

    // Page counts.
    put("declares-10000-pages.pdf", "/Count 10000 over one page",
        make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 10000 >>", page_object(box, 2, 4),
                      raw_stream("", ink)}));
    {
        const size_t pages = 10000;
        // The page tree's place is held by an empty string until its list of kids is known. Object
        // 3 is the one content stream that all pages share, so page i becomes object i + 4.
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                            raw_stream("", ink)};
        std::string kids;
        for (size_t i = 0; i < pages; ++i) {
            kids += fmt::format("{} 0 R ", i + 4);
            objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /Contents 3 0 R >>"));
        }
        // The media box stands on the tree node and the pages inherit it, which keeps each page
        // object small.
        objects[1] =
            fmt::format("<< /Type /Pages /Kids [{}] /Count {} /MediaBox [{}] >>", kids, pages, box);
        put("ten-thousand-pages.pdf", "10,000 real pages", make_raw_pdf(objects));
    }

    // Page sizes.
    put("huge-mediabox.pdf", "20000 x 20000 pt page", one_page_pdf("0 0 20000 20000", ink));
    // The scale multiplies the box: 14,400 * 75 makes 1,080,000 points a side.
    put("huge-userunit.pdf", "14400 pt page at UserUnit 75",
        one_page_pdf("0 0 14400 14400", ink, " /UserUnit 75"));
    put("thin-page.pdf", "20000 x 0.01 pt page", one_page_pdf("0 0 20000 0.01", ink));
    // The far corner lies at -5 and at a number of 60 nines, about 1e60, while a float ends near
    // 3.4e38.
    put("nan-mediabox.pdf", "page size beyond any float",
        one_page_pdf("0 0 -5 " + std::string(60, '9'), ink));
    put("zero-mediabox.pdf", "page size 0 x 0", one_page_pdf("0 0 0 0", ink));

    // Decompression bombs inside a PDF.
    put("content-bomb.pdf", "content stream inflating to 512 MiB",
        make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page_object(box, 2, 4),
                      raw_stream("/Filter /FlateDecode", zlib_stream(ink, 512ull << 20, ' '))}));
    {
        // At one byte per pixel the declared dimensions need exactly the 400,000,000 bytes that
        // the stream inflates to, so the image is consistent and merely enormous.
        const std::string image = raw_stream(
            "/Type /XObject /Subtype /Image /Width 20000 /Height 20000 /ColorSpace /DeviceGray "
            "/BitsPerComponent 8 /Filter /FlateDecode",
            zlib_stream("", 20000ull * 20000ull, '\0'));
        put("image-bomb.pdf", "20000 x 20000 image inflating to 400 MB",
            make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          page_object(box, 2, 4, " /Resources << /XObject << /Im 5 0 R >> >>"),
                          raw_stream("", "q 612 0 0 792 0 0 cm /Im Do Q"), image}));
    }
    // Only the first 60 bytes are kept, so the end of the file, where a PDF reader looks for the
    // cross-reference table, is gone.
    put("truncated.pdf", "cut after its header", one_page_pdf(box, ink).substr(0, 60));
    put("garbage.pdf", "no PDF at all", std::string(4096, 'z'));

    // CBZ archives.
    const std::string page = black_png(64, 64);
    put("bomb-declared.cbz", "page declaring 300 MiB",
        make_zip({{"page001.png", "", 300ull << 20}}));
    put("bomb-lying.cbz", "page declaring 1 KiB, inflating to 300 MiB",
        make_zip({{"page001.png", "", 300ull << 20, true, 1024}}));
    // No member exceeds 250 MiB, yet together they reach 1,250 MiB, so a limit per member does not
    // bound the total.
    put("bomb-pages.cbz", "five pages of 250 MiB each, under the entry limit",
        make_zip({{"p1.png", "", 250ull << 20},
                  {"p2.png", "", 250ull << 20},
                  {"p3.png", "", 250ull << 20},
                  {"p4.png", "", 250ull << 20},
                  {"p5.png", "", 250ull << 20}}));
    // The first 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, so the member passes
    // for a PNG until its image data is wanted.
    put("bomb-png-header.cbz", "PNG header then 250 MiB of zeros",
        make_zip({{"page001.png", page.substr(0, 33), 250ull << 20}}));
    {
        // The members are stored uncompressed, which leaves their number as the only strain.
        std::vector<ZipMember> members;
        for (int i = 0; i < 12000; ++i)
            members.push_back({fmt::format("{:05}.png", i), page, 0, false});
        put("many-members.cbz", "12,000 members", make_zip(members));
    }
    {
        // Unpacked all the way, the outer archive holds `inner` five times: twice in each of the
        // two copies of `middle` and once directly. That makes 1,500 MiB of zeros.
        const std::string inner = make_zip({{"page001.png", "", 300ull << 20}});
        const std::string middle = make_zip({{"inner.cbz", inner}, {"page001.png", inner}});
        put("nested-archives.cbz", "archives inside archives, named as pages",
            make_zip({{"page001.png", middle}, {"nested.cbz", middle}, {"page002.png", inner}}));
    }
    // The PNG is stored as it is, so the ZIP sizes stay small and the 256,000,000 pixels appear
    // only when the image is decoded.
    put("huge-png.cbz", "first page a 16000 x 16000 PNG",
        make_zip({{"page001.png", black_png(16000, 16000), 0, false}}));
    // The cut leaves signature and IHDR alone: 1,600,000,000 pixels are declared and no pixel data
    // follows.
    put("png-over-limit.cbz", "first page declaring 40000 x 40000 pixels",
        make_zip({{"page001.png", black_png(40000, 40000).substr(0, 33)}}));
    // The second page begins like a PNG but ends after four bytes.
    put("garbage-pages.cbz", "pages that are not images",
        make_zip({{"page001.jpg", std::string(5000, 'x')}, {"page002.png", "\x89PNG"}}));
    // With its extension the name has 60,004 bytes, still within the 65,535 that the 16-bit length
    // field can express.
    put("long-names.cbz", "member names 60,000 characters long",
        make_zip({{std::string(60000, 'a') + ".png", page}}));
    put("not-a-zip.cbz", "no archive at all", std::string(4096, 'z'));
    put("no-pages.cbz", "no image members", make_zip({{"readme.txt", "hello"}}));

    // Sorting by name makes the result independent of the order in which the cases are built
    // above.
    std::sort(written.begin(), written.end(),
              [](const HostileDocument& a, const HostileDocument& b) { return a.name < b.name; });
    return written;
}

} // namespace pairwick::testing
