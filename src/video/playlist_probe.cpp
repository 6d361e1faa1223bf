/*
 * Reads an HLS playlist while an encoder may still be writing it, and lets a waiter sleep until
 * its folder changes. Each read loads the whole file and treats one that is missing or not valid
 * UTF-8 as having no segments. PlaylistWatch only shortens the wait: a wake-up does not say the
 * playlist changed, so the playlist has to be read again after it.
 */
#include "video/playlist_probe.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "tessil/text.h"

namespace pairwick {

namespace {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF), as a playlist must be.
bool is_utf8_text(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits tell how many continuation bytes follow; 4 marks a byte that
        // cannot start a character.
        size_t extra = byte < 0x80           ? 0
                       : (byte >> 5) == 0x6  ? 1
                       : (byte >> 4) == 0xe  ? 2
                       : (byte >> 3) == 0x1e ? 3
                                             : 4;
        // A character cut off at the end of the text is rejected before its missing bytes are
        // read.
        if (extra == 4 || i + extra >= text.size())
            return false;
        // The mask keeps the lead byte's payload. For C3 A9 it is 0x1f, leaving 3, and the loop
        // then makes (3 << 6) | 0x29, which is 0xE9.
        uint32_t code = extra == 0 ? byte : byte & (0x3f >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and so fails as an overlong
        // form.
        if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !is_utf8_text(text))
        return std::nullopt;
    return text;
}

} // namespace

tessil::Task<bool> playlist_has_segment(std::filesystem::path playlist) {
    // The job and its handle are locals: GCC 12 mis-destroys lambda temporaries inside a
    // co_await expression.
    auto job = [playlist = std::move(playlist)] {
        auto text = read_utf8_file(playlist);
        return text && text->find("EXTINF") != std::string::npos;
    };
    auto handle = tessil::spawn_blocking(std::move(job));
    auto read = co_await handle.join();
    co_return !read.is_error() && read.value();
}

double playlist_duration(const std::filesystem::path& playlist) {
    auto text = read_utf8_file(playlist);
    if (!text)
        return 0;
    double total = 0;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        constexpr std::string_view kTag = "#EXTINF:";
        if (!line.starts_with(kTag))
            continue;
        auto field = line.substr(kTag.size());
        // "#EXTINF:4.000," yields "4.000"; with a second entry of 2.500 the total is 6.5. A field
        // that does not parse adds nothing.
        field = field.substr(0, field.find(','));
        if (auto seconds = tessil::parse_float(field))
            total += *seconds;
    }
    return total;
}

PlaylistWatch::PlaylistWatch(const std::filesystem::path& playlist) {
    // Non-blocking mode lets the draining loop in pause end once the queue is empty. If any setup
    // step fails, m_fd stays empty and pause sleeps its full length instead.
    tessil::OwnedFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid())
        return;
    // The folder is watched because the playlist may not exist yet, and a watch on the file itself
    // would not follow a rename that replaces it.
    const std::string folder = playlist.parent_path().string();
    if (inotify_add_watch(fd.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        return;
    m_fd = std::make_shared<tessil::OwnedFd>(std::move(fd));
}

tessil::Task<void> PlaylistWatch::pause(std::chrono::milliseconds length) {
    if (!m_fd) {
        co_await tessil::sleep_for(length);
        co_return;
    }
    // The job shares ownership of the descriptor, which stays open for the poll even if the watch
    // is destroyed meanwhile.
    auto job = [fd = m_fd, length] {
        pollfd entry{fd->get(), POLLIN, 0};
        (void)tessil::retry_on_interrupt(
            [&] { return ::poll(&entry, 1, static_cast<int>(length.count())); });
        // The events only wake the pause; what they name does not matter.
        alignas(inotify_event) char buffer[4096];
        // Events left in the queue would make the next poll return at once.
        while (::read(fd->get(), buffer, sizeof buffer) > 0) {
        }
    };
    auto handle = tessil::spawn_blocking(std::move(job));
    (void)co_await handle.join();
}

} // namespace pairwick
