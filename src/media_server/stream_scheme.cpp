/*
 * Answers a stream URI with a bounded piece of a file held in memory. The path is cut from the URI
 * and decoded first, so malformed text is refused without waiting for a slot. The access decision,
 * the open and the read then happen while one of the shared slots is held, which bounds how many
 * windows are being read at once.
 */
#include "media_server/stream_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "files/path_text.h"
#include "media_server/file_response.h"
#include "tessil/byte_range.h"
#include "tessil/content_type.h"
#include "tessil/fd.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

constexpr uint64_t kWindowWithoutRange = 4 * 1024 * 1024;
constexpr uint64_t kLargestWindow = 16 * 1024 * 1024;

// The URI's path without its query: everything from the first "/" after the host.
std::string_view path_of(std::string_view uri) {
    auto scheme_end = uri.find("://");
    auto path_start = uri.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    if (path_start == std::string_view::npos)
        return "/";
    auto path = uri.substr(path_start);
    return path.substr(0, path.find_first_of("?#"));
}

// Gives the slot back on every way out once taken.
class HeldSlot {
  public:
    HeldSlot() { StreamReadSlots::shared().acquire(); }
    ~HeldSlot() { StreamReadSlots::shared().release(); }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;
};

StreamAnswer read_window(const MediaFolders& folders, const std::optional<MediaAccess>& access,
                         const std::string& path, std::optional<std::string_view> range) {
    // Taken before the access decision, so the catalogue and file checks count against the bound
    // too; the destructor frees it on each return below.
    HeldSlot slot;
    // Judged and read on the same opened file: a link swapped in meanwhile changes neither.
    auto decision = decide_vfile(folders, access, path);
    if (!decision.allowed)
        return {.status = 403};
    if (!decision.file || !S_ISREG(decision.file->info.st_mode))
        return {.status = 404};
    auto opened = tessil::open_pinned_for_reading(*decision.file);
    if (opened.is_error())
        return {.status = 404};
    struct stat info {};
    // Size and type are read from the descriptor that will be read, since the file may have
    // changed after the decision.
    if (::fstat(opened.value().get(), &info) != 0)
        return {.status = 500};
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || size == 0)
        return {.status = 404};
    auto byte_range = tessil::parse_byte_range(range_header_text(range), size);
    uint64_t first = byte_range ? byte_range->first : 0;
    // Both ends are inclusive. A 10 MiB file without a range gives 0 to 4194303; a range over a
    // whole 20 MiB file is cut to 0 to 16777215. The page must ask again for what follows.
    uint64_t last = byte_range ? std::min(byte_range->last, first + kLargestWindow - 1)
                               : std::min(size - 1, kWindowWithoutRange - 1);
    StreamAnswer answer{.status = 206};
    answer.body.resize(static_cast<size_t>(last - first + 1));
    auto got = tessil::pread_full(opened.value().get(),
                                  std::as_writable_bytes(std::span(answer.body)), first);
    // A short read, as when the file shrinks after fstat, fails the whole answer, so
    // Content-Length and Content-Range never promise bytes that were not read.
    if (got < 0 || static_cast<size_t>(got) != answer.body.size())
        return {.status = 500};
    answer.headers = {
        {"Content-Type", std::string(tessil::mime_type_for_path(path))},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", std::to_string(answer.body.size())},
        {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)},
    };
    return answer;
}

} // namespace

StreamReadSlots& StreamReadSlots::shared() {
    static StreamReadSlots slots;
    return slots;
}

void StreamReadSlots::acquire() {
    std::unique_lock lock(m_mutex);
    // The count is tested again after each wake-up, because a wait may end by time-out, without
    // cause, or after another thread took the slot.
    while (m_free == 0)
        m_freed.wait_for(lock, std::chrono::seconds(30));
    --m_free;
}

void StreamReadSlots::release() {
    {
        std::lock_guard lock(m_mutex);
        ++m_free;
    }
    // Notified after the lock is dropped, so the woken thread need not wait for this one to leave
    // the mutex.
    m_freed.notify_one();
}

int StreamReadSlots::available() const {
    std::lock_guard lock(m_mutex);
    // A snapshot: another thread may take or free a slot before the caller uses the number.
    return m_free;
}

StreamAnswer serve_stream_request(const MediaFolders& folders,
                                  const std::optional<MediaAccess>& access,
                                  const StreamRequest& request) {
    auto encoded = path_of(request.uri);
    // Removes only raw slashes. The path's own leading slash arrives as "%2F" and appears on
    // decoding, so "/%2Ftmp%2Fa" becomes "/tmp/a".
    while (encoded.starts_with('/'))
        encoded.remove_prefix(1);
    auto path = tessil::percent_decode(encoded, tessil::BrokenEscape::PassThrough);
    if (!path || !is_valid_utf8(*path))
        return {.status = 400};
    std::optional<std::string_view> range;
    // A view into the request's own string, valid because the request outlives this call.
    if (request.range)
        range = *request.range;
    return read_window(folders, access, *path, range);
}

} // namespace pairwick
