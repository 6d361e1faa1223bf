/*
 * Sorts extensions into the kinds of a scan by exact lookup in fixed lists, without touching the
 * file system. The kind found by file_kind_of_extension is what KindFlags::allows takes to say
 * whether a walk wants the file. Those lookups rely on the caller to lower-case the extension,
 * while is_package_folder takes a whole path and derives the extension itself.
 */
#include "files/file_kind.h"

#include <algorithm>
#include <array>

#include "files/path_text.h"

namespace pairwick {

namespace {

// Compares whole texts, so neither "JPG" nor ".jpg" matches "jpg".
template <size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// "gif" is a photo here, but media_kind_of_path counts it as video: the scan's kinds and the
// grouping kinds keep separate lists.
constexpr std::array<std::string_view, 20> kPhotoExtensions{
    "jpg", "png", "gif", "bmp", "svg",  "tif",  "cr2",  "cr3",  "nef",  "arw",
    "dng", "orf", "rw2", "raw", "jpeg", "webp", "heic", "heif", "avif", "tiff"};
constexpr std::array<std::string_view, 16> kVideoExtensions{
    "mp4", "mov", "mkv", "avi", "m4v",  "wmv",  "flv",  "3gp",
    "mpg", "vob", "ogv", "asf", "webm", "mpeg", "m2ts", "ts"};
constexpr std::array<std::string_view, 9> kAudioExtensions{"mp3", "wav", "aac",  "m4a", "wma",
                                                           "ape", "ogg", "flac", "opus"};
// media_kind.cpp holds the same twelve entries; one added only here would be scanned as a document
// yet grouped as MediaKind::Other.
constexpr std::array<std::string_view, 12> kDocumentExtensions{
    "pdf", "cbz", "cbr", "fb2", "doc", "xls", "ppt", "key", "epub", "docx", "xlsx", "pptx"};
constexpr std::array<std::string_view, 12> kPackageExtensions{
    "app",          "lrdata",        "aplibrary",     "lrlibrary",
    "fcpbundle",    "tvlibrary",     "xcarchive",     "photolibrary",
    "musiclibrary", "photoslibrary", "imovielibrary", "migratedphotolibrary"};

} // namespace

bool KindFlags::allows(FileKind kind) const {
    // Without a default case, a compiler with switch warnings can point out a newly added kind; a
    // value outside the enum is refused below.
    switch (kind) {
    case FileKind::Photo:
        return photos;
    case FileKind::Video:
        return videos;
    case FileKind::Audio:
        return audio;
    case FileKind::Document:
        return documents;
    case FileKind::Other:
        return others;
    }
    return false;
}

// No extension stands in two lists, so the order of the tests does not matter now; one added to
// two lists would take the first kind tested.
FileKind file_kind_of_extension(std::string_view lower_extension) {
    if (contains(kPhotoExtensions, lower_extension))
        return FileKind::Photo;
    if (contains(kVideoExtensions, lower_extension))
        return FileKind::Video;
    if (contains(kAudioExtensions, lower_extension))
        return FileKind::Audio;
    if (contains(kDocumentExtensions, lower_extension))
        return FileKind::Document;
    return FileKind::Other;
}

bool is_audio_extension(std::string_view lower_extension) {
    return contains(kAudioExtensions, lower_extension);
}

bool is_package_folder(std::string_view path) {
    // Trailing slashes and case do not matter: "/a/My.PhotosLibrary/" gives "photoslibrary". A
    // path without an extension is no package.
    auto extension = lower_extension_of(path);
    return extension && contains(kPackageExtensions, *extension);
}

} // namespace pairwick
