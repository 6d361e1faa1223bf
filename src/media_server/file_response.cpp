/*
 * Turns a judged file into an HTTP answer that carries the open descriptor, an offset and a length
 * instead of the bytes. The path-based entry checks the pinned file, opens it, reads its status
 * again and passes it to the second function, which builds the headers. Callers that already hold
 * an open file start at that second function. Range text is expected to have gone through the
 * character filter first.
 */
#include "media_server/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "media_server/access_log.h"
#include "tessil/byte_range.h"
#include "tessil/content_type.h"
#include "tessil/fd.h"

namespace pairwick {

tessil::HttpAnswer status_response(unsigned status) {
    return tessil::HttpAnswer{.status = status};
}

std::optional<std::string_view> range_header_text(std::optional<std::string_view> header) {
    if (!header)
        return std::nullopt;
    // Read as unsigned, bytes from 128 up compare as greater than 126 and are refused. A header
    // that fails counts as absent, so the request gets the whole file and no error.
    for (unsigned char c : *header) {
        if ((c < 32 || c > 126) && c != '\t')
            return std::nullopt;
    }
    return header;
}

tessil::HttpAnswer serve_file_with_range(const std::filesystem::path& temp_dir,
                                         const std::optional<tessil::PinnedFile>& pinned,
                                         const std::filesystem::path& path,
                                         std::optional<std::string_view> range,
                                         std::string_view label) {
    // A folder, a device or a FIFO is no media file: answered as missing, never opened.
    if (!pinned || !pinned->valid() || !S_ISREG(pinned->info.st_mode)) {
        log_http(temp_dir, fmt::format("404  {}", label));
        return status_response(404);
    }
    auto opened = tessil::open_pinned_for_reading(*pinned);
    if (opened.is_error()) {
        log_http(temp_dir, fmt::format("404  {}", label));
        return status_response(404);
    }
    tessil::LinklessFile file{.handle = opened.release_value()};
    // The size may have changed since the file was pinned, so the status is taken again from the
    // descriptor that will be read.
    if (::fstat(file.handle.get(), &file.info) != 0)
        return status_response(500);
    return serve_open_file_with_range(temp_dir, std::move(file), path.native(), range, label);
}

tessil::HttpAnswer serve_open_file_with_range(const std::filesystem::path& temp_dir,
                                              tessil::LinklessFile file, std::string_view path,
                                              std::optional<std::string_view> range,
                                              std::string_view label) {
    uint64_t size = static_cast<uint64_t>(file.info.st_size);
    // This must come before the range work: with a size of 0, size - 1 below would wrap to the
    // largest uint64_t.
    if (size == 0) {
        log_http(temp_dir, fmt::format("EMPT {}", label));
        return status_response(404);
    }
    auto byte_range = tessil::parse_byte_range(range, size);
    // Both ends are inclusive. For 1000 bytes and no usable range this gives 0 to 999; a range of
    // 0 to 99 gives length 100 and "bytes 0-99/1000".
    tessil::ByteRange sent = byte_range.value_or(tessil::ByteRange{0, size - 1});
    tessil::HttpAnswer answer;
    answer.status = byte_range ? 206 : 200;
    answer.headers.reserve(7);
    answer.headers.emplace_back("Content-Type", tessil::mime_type_for_path(path));
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    answer.headers.emplace_back("Content-Length", std::to_string(sent.length()));
    if (byte_range) {
        std::string content_range = "bytes ";
        content_range.append(std::to_string(sent.first)).append("-");
        content_range.append(std::to_string(sent.last)).append("/").append(std::to_string(size));
        answer.headers.emplace_back("Content-Range", std::move(content_range));
    }
    answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    answer.headers.emplace_back("Access-Control-Allow-Headers", "Range");
    answer.headers.emplace_back("Access-Control-Expose-Headers",
                                "Content-Range, Content-Length, Accept-Ranges");
    // The descriptor moves into the answer, which owns it from here; offset and length must match
    // the Content-Length sent above.
    answer.file = std::move(file.handle);
    answer.offset = sent.first;
    answer.length = sent.length();
    return answer;
}

} // namespace pairwick
