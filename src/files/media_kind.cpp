/*
 * Tells from names and stored text alone how a file may be grouped. The path functions take the
 * extension or the stem from path_text and look it up in word lists; the other two interpret hash
 * text, one decoding an audio print and one telling a plain digest from a full one.
 */
#include "files/media_kind.h"

#include <algorithm>
#include <array>

#include "files/file_kind.h"
#include "files/path_text.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

// GIF counts as video here (animation); audio formats are not listed.
constexpr std::array<std::string_view, 17> kVideoExtensions{
    "gif", "mp4", "mov", "mkv", "avi", "m4v",  "wmv",  "flv", "3gp",
    "mpg", "vob", "ogv", "asf", "ts",  "webm", "mpeg", "m2ts"};
constexpr std::array<std::string_view, 12> kDocumentExtensions{
    "pdf", "cbz", "cbr", "fb2", "doc", "xls", "ppt", "key", "epub", "docx", "xlsx", "pptx"};
// Entries must be lower-case, since they are searched for in a lower-cased stem.
constexpr std::array<std::string_view, 7> kScreenshotWords{
    "screenshot",     "screen shot",         "скриншот", "снимок экрана",
    "bildschirmfoto", "captura de pantalla", "capture d"};

template <size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

bool is_document_path(std::string_view path) {
    auto extension = lower_extension_of(path);
    return extension && contains(kDocumentExtensions, *extension);
}

MediaKind media_kind_of_path(std::string_view path) {
    // Photos and audio are in neither list, so they come out as Other just like unknown extensions
    // and names without one.
    auto extension = lower_extension_of(path);
    if (!extension)
        return MediaKind::Other;
    if (contains(kDocumentExtensions, *extension))
        return MediaKind::Document;
    if (contains(kVideoExtensions, *extension))
        return MediaKind::Video;
    return MediaKind::Other;
}

bool is_screenshot_name(std::string_view path) {
    // Only the last name counts, not the folders above it, and a word may stand anywhere in it:
    // "My Screen Shot 3.png" matches. A name that is not valid UTF-8 gives an empty stem and
    // matches nothing.
    std::string const stem = to_lower_full(file_stem_of(path));
    return std::any_of(kScreenshotWords.begin(), kScreenshotWords.end(),
                       [&](std::string_view word) { return stem.find(word) != std::string::npos; });
}

std::optional<std::vector<uint8_t>> parse_audio_print(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    // All digits are checked before decoding, because a negative digit value would corrupt the
    // shifted bytes below.
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char c) { return tessil::hex_digit_value(c) >= 0; }))
        return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    // The first digit of a pair is the high half: "3fa0" becomes 63 and 160. Empty text gives an
    // empty vector, not nothing.
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(tessil::hex_digit_value(hex[i]) << 4 |
                                             tessil::hex_digit_value(hex[i + 1])));
    return bytes;
}

bool has_plain_digest(std::string_view lower_extension, std::optional<std::string> const& phash) {
    // The extension must already be lower-cased: "MP3" would not be recognised as audio, and its
    // print would be taken for a digest.
    if (!phash || phash->empty() || is_audio_extension(lower_extension))
        return false;
    return !phash->starts_with("b3:");
}

} // namespace pairwick
