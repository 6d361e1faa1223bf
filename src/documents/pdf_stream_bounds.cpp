#include "documents/pdf_stream_bounds.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "files/file_reader.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;

namespace {

constexpr size_t kWindow = 4 << 20;
// How far before "stream" its dictionary is looked for.
constexpr size_t kDictionaryReach = 4096;

// Reads the file window by window: a window is read again only when the bytes asked for run
// past its end, so a stream costs no new read unless its data crossed the window.
class WindowReader {
  public:
    explicit WindowReader(const FileReader& file) : m_file(file) {}

    // At least `size` bytes from `offset` (fewer only at the end of the file), and whatever
    // else the window holds after them.
    ErrorOr<std::string_view> at(uint64_t offset, size_t size) {
        if (offset < m_start || offset + size > m_start + m_bytes.size()) {
            m_start = offset;
            m_bytes.resize(std::max(size, kWindow));
            const size_t got = TRY(m_file.read_at(offset, std::span(m_bytes)));
            m_bytes.resize(got);
        }
        const size_t from = static_cast<size_t>(offset - m_start);
        return std::string_view(reinterpret_cast<const char*>(m_bytes.data()) + from,
                                m_bytes.size() - from);
    }

    // The bytes [offset, offset + size), from the window when it holds them.
    ErrorOr<std::string> range(uint64_t offset, size_t size) {
        if (offset >= m_start && offset + size <= m_start + m_bytes.size())
            return std::string(reinterpret_cast<const char*>(m_bytes.data()) + (offset - m_start),
                               size);
        std::string bytes(size, '\0');
        const size_t got =
            TRY(m_file.read_at(offset, std::as_writable_bytes(std::span(bytes.data(), size))));
        bytes.resize(got);
        return bytes;
    }

  private:
    const FileReader& m_file;
    uint64_t m_start{0};
    std::vector<std::byte> m_bytes;
};

// Whether the dictionary before a stream names Flate and no image.
bool worth_inflating(std::string_view before) {
    const size_t obj = before.rfind("obj");
    std::string_view dictionary = obj == std::string_view::npos ? before : before.substr(obj);
    return dictionary.find("FlateDecode") != std::string_view::npos &&
           dictionary.find("/Image") == std::string_view::npos;
}

// The bytes the stream at `offset` inflates to, stopping once past `limit`; nothing for data
// that is not Flate. `end` gets the offset where its compressed data ended.
ErrorOr<uint64_t> inflated_size(const FileReader& file, uint64_t offset, uint64_t limit,
                                uint64_t& end) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return Error("zlib could not start");
    std::vector<Bytef> in(1 << 20);
    std::vector<Bytef> out(1 << 20);
    uint64_t total = 0;
    uint64_t at = offset;
    int status = Z_OK;
    while (status == Z_OK && total <= limit) {
        if (stream.avail_in == 0) {
            auto got = file.read_at(at, std::as_writable_bytes(std::span(in)));
            if (got.is_error() || got.value() == 0)
                break;
            at += got.value();
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(got.value());
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        total += out.size() - stream.avail_out;
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            status = Z_OK;
    }
    end = at - stream.avail_in;
    inflateEnd(&stream);
    return total;
}

} // namespace

ErrorOr<void> check_pdf_stream_sizes(const std::string& path, uint64_t limit) {
    FileReader file = TRY(FileReader::open(path));
    WindowReader reader(file);
    constexpr std::string_view kKeyword = "stream";
    uint64_t offset = 0;
    while (offset < file.size()) {
        std::string_view window = TRY(reader.at(offset, kKeyword.size() + 2));
        const size_t found = window.find(kKeyword);
        if (found == std::string_view::npos) {
            if (window.size() <= kKeyword.size())
                break;
            offset += window.size() - kKeyword.size();
            continue;
        }
        const uint64_t keyword = offset + found;
        offset = keyword + kKeyword.size();
        std::string after = TRY(reader.range(offset, 2));
        size_t eol = after.starts_with("\r\n") ? 2 : after.starts_with("\n") ? 1 : 0;
        if (eol == 0 && after.starts_with("\r"))
            eol = 1;
        if (eol == 0)
            continue; // "endstream" or a word that merely holds "stream"
        const uint64_t reach = std::min<uint64_t>(keyword, kDictionaryReach);
        const std::string before = TRY(reader.range(keyword - reach, static_cast<size_t>(reach)));
        if (before.ends_with("end") || !worth_inflating(before))
            continue;
        uint64_t end = offset + eol;
        const uint64_t size = TRY(inflated_size(file, offset + eol, limit, end));
        if (size > limit)
            return Error::formatted("PDF stream inflates past {} bytes", limit);
        offset = std::max(offset, end);
    }
    return {};
}

} // namespace pairwick
