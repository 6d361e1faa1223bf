/*
 * Decides whether the webview can play a file as it stands, judging by extension, codec word,
 * container and, where those do not settle it, the file's first bytes. The extension, codec and
 * format tests only compare strings, while the transport-stream and box-order tests open the file
 * and block. is_native_playable puts the tests in order, cheapest first, and stores the outcome in
 * a memo keyed by path alone. That memo is shared by the whole process behind one mutex.
 */
#include "video/native_playability.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "files/path_text.h"
#include "tessil/fd.h"
#include "tessil/poison_mutex.h"
#include "video/video_probe.h"

namespace pairwick {

namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kBoxHeadersWalked = 16;

// Extensions and the format words ffmpeg's probe gives for them.
constexpr std::array<std::string_view, 13> kNativeExtensions{
    "mp4", "mov", "m4v", "3gp", "mkv", "webm", "avi", "ts", "m2ts", "mpg", "mpeg", "ogv", "flv"};
constexpr std::array<std::string_view, 11> kNativeFormats{
    "mp4", "mov", "m4a", "3gp", "matroska", "webm", "avi", "mpegts", "mpeg", "ogg", "flv"};
// Prefixes of the probe's codec word, lower-cased.
constexpr std::array<std::string_view, 13> kNativeCodecs{
    "h264",       "avc",   "hevc",   "vp8",    "vp9",  "av1", "mpeg4",
    "mpeg2video", "mjpeg", "theora", "prores", "flv1", "ffv1"};
constexpr std::array<std::string_view, 6> kMp4CopyableCodecs{"h264", "avc", "hevc",
                                                             "vp9",  "av1", "mpeg4"};
constexpr std::array<std::string_view, 4> kMp4Extensions{"mp4", "mov", "m4v", "3gp"};

// Only A to Z change; bytes of multi-byte characters pass through, whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

template <size_t N>
bool has_listed_prefix(std::string_view text, const std::array<std::string_view, N>& prefixes) {
    // A prefix is enough: "H264 (High)" becomes "h264 (high)" and matches "h264". An empty word
    // matches nothing, since no listed prefix is empty.
    const std::string lower = ascii_lower(text);
    return std::ranges::any_of(prefixes,
                               [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

template <size_t N>
bool extension_in(std::string_view path, const std::array<std::string_view, N>& extensions) {
    auto extension = lower_extension_of(path);
    return extension && std::ranges::find(extensions, *extension) != extensions.end();
}

bool has_ts_extension(std::string_view path) {
    return extension_in(path, std::array<std::string_view, 1>{"ts"});
}

tessil::PoisonMutex<std::unordered_map<std::string, bool>>& native_memo() {
    // Never freed, so the memo stays valid for a task that still runs while the process exits.
    static auto* memo = new tessil::PoisonMutex<std::unordered_map<std::string, bool>>();
    return *memo;
}

std::optional<bool> remembered_native(const std::string& path) {
    auto memo = native_memo().lock();
    auto found = memo->find(path);
    if (found == memo->end())
        return std::nullopt;
    return found->second;
}

// Reads until `out` is full, the file ends or a read fails; the bytes read.
size_t read_up_to(int fd, std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // A read may give fewer bytes than asked, so the next one continues behind them. End of
        // file and failure look the same to callers, who compare the count.
        ssize_t got = tessil::read_some(fd, std::as_writable_bytes(out.subspan(filled)));
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return filled;
}

uint64_t big_endian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    // The bytes 00 00 01 20 give 0x120, which is 288. Up to eight bytes fit the result.
    for (uint8_t byte : bytes)
        value = (value << 8) | byte;
    return value;
}

} // namespace

bool has_native_extension(std::string_view path) {
    return extension_in(path, kNativeExtensions);
}

bool has_mp4_extension(std::string_view path) {
    return extension_in(path, kMp4Extensions);
}

bool is_native_codec(std::string_view codec) {
    return has_listed_prefix(codec, kNativeCodecs);
}

bool is_mp4_copyable_codec(std::string_view codec) {
    return has_listed_prefix(codec, kMp4CopyableCodecs);
}

bool is_native_container(std::string_view format) {
    const std::string lower = ascii_lower(format);
    std::string_view rest(lower);
    for (;;) {
        // Whole names are compared, so "mpegtsraw" is not taken for "mpegts". With "mka,webm" the
        // first round fails on "mka", drops it with its comma, and the second finds "webm";
        // without a comma the rest is the last name.
        const size_t comma = rest.find(',');
        if (std::ranges::find(kNativeFormats, rest.substr(0, comma)) != kNativeFormats.end())
            return true;
        if (comma == std::string_view::npos)
            return false;
        rest.remove_prefix(comma + 1);
    }
}

bool looks_like_mpeg_ts(std::string_view path) {
    auto fd = tessil::open_fd(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd.is_error())
        return false;
    std::array<uint8_t, 3 * kTsPacket> head{};
    const size_t got = read_up_to(fd.value().get(), head);
    // More than 376 bytes must have been read for the third sync position to hold file data rather
    // than the array's initial zero. The third packet need not be whole.
    return got > 2 * kTsPacket && head[0] == 0x47 && head[kTsPacket] == 0x47 &&
           head[2 * kTsPacket] == 0x47;
}

bool moov_precedes_mdat(std::string_view path) {
    auto opened = tessil::open_fd(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // True makes ensure_playable_mp4 leave a native file alone, so one that cannot be read or
    // parsed starts no remux.
    if (opened.is_error())
        return true;
    const int fd = opened.value().get();
    for (size_t box = 0; box < kBoxHeadersWalked; ++box) {
        std::array<uint8_t, 8> header{};
        if (read_up_to(fd, header) != header.size())
            return true;
        // A box starts with a 32-bit size, followed by its four-letter type.
        const std::string_view type(reinterpret_cast<const char*>(header.data()) + 4, 4);
        if (type == "mdat")
            return false;
        if (type == "moov")
            return true;
        const uint64_t size = big_endian(std::span(header).first(4));
        uint64_t skip = 0;
        // Size 1 announces a 64-bit size after the type. It counts the 16 header bytes already
        // read, so a large size of 1000 leaves 984 to skip.
        if (size == 1) {
            std::array<uint8_t, 8> large{};
            if (read_up_to(fd, large) != large.size())
                return true;
            const uint64_t large_size = big_endian(large);
            if (large_size < 16)
                return true;
            skip = large_size - 16;
        } else if (size == 0) {
            // Size 0 means the box runs to the end of the file, so no moov can follow it.
            return false;
        } else if (size < 8) {
            return true;
        } else {
            // The size includes its own 8-byte header: after the header of a 32-byte ftyp,
            // skipping 24 lands on the next box.
            skip = size - 8;
        }
        // A larger value would turn negative in the cast and seek backwards. Seeking past the end
        // succeeds, but the next header read then comes up short and ends the walk.
        if (skip > static_cast<uint64_t>(INT64_MAX) ||
            ::lseek(fd, static_cast<off_t>(skip), SEEK_CUR) < 0)
            return true;
    }
    return true;
}

bool is_native_video(std::string_view path, std::string_view codec) {
    return has_native_extension(path) && is_native_codec(codec);
}

void remember_native(const std::string& path, bool answer) {
    auto memo = native_memo().lock();
    // The size is checked before the path is looked for, so a full memo is emptied even when it
    // only replaces an answer. Dropped answers are worked out again on demand.
    if (memo->size() >= kNativeMemoLimit)
        memo->clear();
    (*memo)[path] = answer;
}

size_t native_memo_size() {
    auto memo = native_memo().lock();
    return memo->size();
}

tessil::Task<bool> is_native_playable(CatalogueDb* db, std::string path) {
    // The memo's lock is released before anything is awaited. Two tasks asking about a new path
    // may therefore both work it out, and the later store replaces the earlier.
    if (auto known = remembered_native(path))
        co_return *known;
    if (!has_native_extension(path)) {
        remember_native(path, false);
        co_return false;
    }
    std::string codec;
    bool transport_stream = false;
    if (db) {
        // The lookup and the file read block, so they leave the coroutine's thread. The job
        // captures `db` as a raw pointer: the catalogue must outlive it.
        auto looking = tessil::run_blocking([db, path] {
            std::pair<std::string, bool> found;
            auto looked = lookup_cached_video_info(*db, path);
            if (!looked.is_error() && looked.value() && !looked.value()->codec.empty()) {
                found.first = looked.value()->codec;
                found.second = looks_like_mpeg_ts(path);
            }
            return found;
        });
        auto looked = co_await std::move(looking);
        // A failed job leaves the codec empty, just like a missing row, and the probe takes over.
        if (!looked.is_error())
            std::tie(codec, transport_stream) = looked.value();
    }
    bool answer = false;
    if (!codec.empty()) {
        // The catalogue knows the codec, not the container: transport-stream packets under a
        // name of another container (TS saved as .mp4) do not play as they are. A ".ts" name
        // says what it holds.
        answer = is_native_codec(codec) && !(transport_stream && !has_ts_extension(path));
    } else {
        auto probing = probe_video_with_ffmpeg(path);
        auto probed = co_await std::move(probing);
        answer = !probed.is_error() && is_native_codec(probed.value().codec) &&
                 is_native_container(probed.value().format);
    }
    // A false that came from a probe error is kept too, so the path is not probed again while the
    // memo holds it.
    remember_native(path, answer);
    co_return answer;
}

} // namespace pairwick
