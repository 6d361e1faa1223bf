/*
 * Checks functions that classify files from text: media kind by extension, screenshots by file
 * name, hex text turned into bytes, and whether a stored digest counts as plain. The first two
 * tests run tables of paths and print the failing path. No file is created, so the answers must
 * come from the strings.
 */
#include <gtest/gtest.h>

#include "files/media_kind.h"

using namespace pairwick;

TEST(MediaKind, kind_of_path_follows_extension_lists) {
    struct Case {
        char const* path;
        MediaKind kind;
    };
    // Letter case is ignored, also outside ASCII in the stem, and the last extension decides:
    // "archive.tar.ts" counts as ts. A name that is just ".mp4" has no extension, a trailing slash
    // is ignored, and bytes that are not valid UTF-8 give Other even before ".pdf".
    Case const cases[] = {
        {"/a/clip.MP4", MediaKind::Video},     {"clip.Mp4", MediaKind::Video},
        {"anim.GIF", MediaKind::Video},        {"archive.tar.ts", MediaKind::Video},
        {"x/y.M2TS", MediaKind::Video},        {"song.m4a", MediaKind::Other},
        {"photo.jpg", MediaKind::Other},       {"notes.txt", MediaKind::Other},
        {"README", MediaKind::Other},          {"book.PDF", MediaKind::Document},
        {"slides.pptx", MediaKind::Document},  {"/d/.mp4", MediaKind::Other},
        {"clip.", MediaKind::Other},           {"/x/clip.mp4/", MediaKind::Video},
        {"/x/..", MediaKind::Other},           {"/", MediaKind::Other},
        {"a.pdf/b", MediaKind::Other},         {"/x/\xff\xfe.pdf", MediaKind::Other},
        {"/x/КНИГА.PDF", MediaKind::Document},
    };
    for (auto const& c : cases)
        EXPECT_EQ(media_kind_of_path(c.path), c.kind) << c.path;
    EXPECT_FALSE(is_document_path("/x/\xff.pdf"));
    EXPECT_TRUE(is_document_path("a.EPUB"));
    EXPECT_FALSE(is_document_path("a.mp4"));
}

TEST(MediaKind, screenshot_names_look_at_the_stem_only) {
    struct Case {
        char const* path;
        bool screenshot;
    };
    // The word may stand in any tested language and anywhere in the stem, but a match in a folder
    // name or in the extension does not count. "my screenshot copy.tar.gz" matches because
    // removing the last extension leaves the word in place.
    Case const cases[] = {
        {"/p/Снимок экрана 2024-01-02 в 10.11.12.png", true},
        {"/p/СНИМОК ЭКРАНА.png", true},
        {"Captura de pantalla 2024.png", true},
        {"Screen Shot 2020.png", true},
        {"Bildschirmfoto.jpg", true},
        {"capture d’écran.png", true},
        {"capture.png", false},
        {"my screenshot copy.tar.gz", true},
        {"/screens/IMG_1.png", false},
        {"/screenshot/photo.jpg", false},
        {"shot.screenshot", false},
        {"/x/screenshot\xff.png", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_screenshot_name(c.path), c.screenshot) << c.path;
}

TEST(MediaKind, audio_print_text_decodes_pairs) {
    // Two hex digits of either case make one byte: "0a" gives 0x0A and "FF" gives 0xFF. Empty text
    // is valid and gives an empty list, unlike the malformed texts below, which give no value.
    EXPECT_EQ(parse_audio_print("0aFF"), (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(parse_audio_print(""), std::vector<uint8_t>{});
    // "+1" and " 0" have an even length and would pass a lenient number parser, so both characters
    // of a pair must be checked as digits.
    for (char const* bad : {"abc", "0g", "+1", "é0", " 0"})
        EXPECT_FALSE(parse_audio_print(bad).has_value()) << bad;
}

TEST(MediaKind, plain_digest_excludes_audio_full_and_missing) {
    std::string const hex64(64, 'a');
    EXPECT_TRUE(has_plain_digest("pdf", hex64));
    EXPECT_FALSE(has_plain_digest("pdf", "b3:" + hex64));
    EXPECT_FALSE(has_plain_digest("mp3", hex64));
    EXPECT_FALSE(has_plain_digest("mp3", "b3:" + hex64));
    EXPECT_FALSE(has_plain_digest("pdf", std::nullopt));
    EXPECT_FALSE(has_plain_digest("pdf", std::string()));
    // The excluded prefix is "b3:" with its colon; shorter texts that merely begin like it still
    // count as plain.
    EXPECT_TRUE(has_plain_digest("pdf", std::string("b3")));
    EXPECT_TRUE(has_plain_digest("jpg", std::string("b")));
}
