/*
 * Covers the decision whether the webview can play a video as it is, from the small checks up to
 * the full answer. The checks look at the extension, codec and container names and at the first
 * bytes of the file. The full answer goes by the extension and the catalogued codec where there is
 * a row, and otherwise probes the file and remembers the result in a memo shared by the process.
 * FfmpegWrapper shows when ffmpeg was asked and when it was not.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/native_playability.h"
#include "video_fixtures.h"

namespace fs = std::filesystem;
namespace pairwick {
using namespace std::string_literals;

namespace {

// A base to build on: tests copy it and append a container or a muxer flag.
const std::vector<std::string> kH264{"-c:v",      "libx264",  "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p"};

// Writes an MP4 box header, a big-endian size and a four-letter type, then the body: box("moov",
// 8) gives 00 00 00 08 and "moov". The size is taken as told, not worked out, so that a case can
// state a wrong one. Size 1 means that a 64-bit size follows, size 0 that the box reaches to the
// end of the file.
std::string box(std::string_view type, uint32_t size, std::string_view body = {}) {
    std::string bytes{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    bytes += type;
    bytes += body;
    return bytes;
}

} // namespace

TEST(NativePlayability, extensions_codecs_and_containers) {
    for (const char* path : {"/v/a.mp4", "/v/CLIP.MP4", "/v/a.mov", "/v/a.m4v", "/v/a.3gp",
                             "/v/a.mkv", "/v/a.webm", "/v/a.avi", "/v/a.ts", "/v/a.m2ts",
                             "/v/a.mpg", "/v/a.mpeg", "/v/a.ogv", "/v/a.flv", "/v.x/b.Mp4"})
        EXPECT_TRUE(has_native_extension(path)) << path;
    // A leading dot makes a hidden name, not an extension, and a dot in a folder name does not
    // count. A name that is not valid UTF-8 is refused even with a good ending.
    for (const char* path : {"/v/a.wmv", "/v/a.asf", "/v/.mp4", "/v/mp4", "/v.mp4/clip",
                             "/v/a.mp4.txt", "/v/a.", "/v/a.vob", "/v/\xff.mp4"})
        EXPECT_FALSE(has_native_extension(path)) << path;

    for (const char* codec : {"h264", "H264", "avc1", "hevc", "vp8", "vp9", "av1", "mpeg4",
                              "mpeg2video", "mjpeg", "theora", "prores", "flv1", "ffv1"})
        EXPECT_TRUE(is_native_codec(codec)) << codec;
    for (const char* codec : {"wmv2", "wmv3", "vc1", "Unknown", "", "msmpeg4v3", "rawvideo"})
        EXPECT_FALSE(is_native_codec(codec)) << codec;
    EXPECT_TRUE(is_mp4_copyable_codec("H264"));
    EXPECT_TRUE(is_mp4_copyable_codec("hevc"));
    // Playable and copyable are separate questions: theora is native above but cannot be copied
    // into an MP4.
    EXPECT_FALSE(is_mp4_copyable_codec("theora"));
    EXPECT_FALSE(is_mp4_copyable_codec("wmv2"));

    // Containers come as ffmpeg names them, several names in one comma-separated text, and letter
    // case does not matter.
    for (const char* format :
         {"mov,mp4,m4a,3gp,3g2,mj2", "MATROSKA,WEBM", "avi", "mpegts", "mpeg", "ogg", "flv"})
        EXPECT_TRUE(is_native_container(format)) << format;
    for (const char* format : {"asf", "mpegvideo", "Unknown", "", "image2", "h264"})
        EXPECT_FALSE(is_native_container(format)) << format;
}

TEST(NativePlayability, transport_streams_are_told_by_three_sync_bytes) {
    testing::TempFolder folder;
    // Puts the sync byte at 0, 188, 376 and so on, the packet length of a transport stream. With
    // 376 bytes just two fit; byte 377 is the third, the least that is accepted.
    auto packets = [](size_t size) {
        std::string bytes(size, '\0');
        for (size_t at = 0; at < size; at += 188)
            bytes[at] = 0x47;
        return bytes;
    };
    testing::write_file(folder / "short.mp4", packets(376));
    testing::write_file(folder / "three.mp4", packets(377));
    // Long enough, but the third sync byte is overwritten, so length alone does not decide.
    testing::write_file(folder / "two.mp4", packets(377).replace(376, 1, "x"));
    EXPECT_FALSE(looks_like_mpeg_ts(folder.file("short.mp4")));
    EXPECT_TRUE(looks_like_mpeg_ts(folder.file("three.mp4")));
    EXPECT_FALSE(looks_like_mpeg_ts(folder.file("two.mp4")));
    EXPECT_FALSE(looks_like_mpeg_ts(folder.file("missing.mp4")));

    const std::string ts = folder.file("clip.mp4");
    std::vector<std::string> args = kH264;
    args.insert(args.end(), {"-f", "mpegts"});
    // The container is given explicitly because ffmpeg would otherwise choose MP4 from the name.
    testing::make_clip(ts, 1, args);
    EXPECT_TRUE(looks_like_mpeg_ts(ts));
}

TEST(NativePlayability, box_order) {
    testing::TempFolder folder;
    // Eight bytes of header and eight of body make 16. The s suffix keeps the zero bytes, at which
    // a plain literal would end.
    const std::string ftyp = box("ftyp", 16, "isom\0\0\0\0"s);
    struct Case {
        const char* name;
        std::string bytes;
        bool moov_first;
    };
    // False needs proof, such as an mdat met first or a box that runs to the end; when the walk
    // cannot tell, the answer is true. In "large-free" the stated 24 bytes are 8 of header, 8 of
    // long size and 8 of body, so the walk lands exactly on mdat. A long size of 15 is less than
    // its own 16 bytes of header, and 5 is less than 8, so neither can be stepped over.
    const Case cases[] = {
        {"moov-first", ftyp + box("moov", 8) + box("mdat", 8), true},
        {"mdat-first", ftyp + box("free", 12, "pad!") + box("mdat", 8) + box("moov", 8), false},
        // 64-bit size of 24 bytes: 8 of them are skipped.
        {"large-free",
         ftyp + box("free", 1, std::string("\0\0\0\0\0\0\0\x18", 8) + "12345678") + box("mdat", 8),
         false},
        {"large-too-small", box("free", 1, std::string("\0\0\0\0\0\0\0\x0f", 8)), true},
        {"to-the-end", box("free", 0) + box("moov", 8), false},
        {"tiny-size", box("free", 5) + box("mdat", 8), true},
        {"truncated", "\0\0\0", true},
        {"empty", "", true},
        {"boxes-only", ftyp + box("free", 8) + box("skip", 8), true},
    };
    for (const Case& c : cases) {
        testing::write_file(folder / c.name, c.bytes);
        EXPECT_EQ(moov_precedes_mdat(folder.file(c.name)), c.moov_first) << c.name;
    }
    // 16 boxes without either: the walk stops and cannot tell.
    std::string many;
    for (int i = 0; i < 16; ++i)
        many += box("free", 8);
    // The mdat is the seventeenth box and is no longer reached.
    testing::write_file(folder / "many", many + box("mdat", 8));
    EXPECT_TRUE(moov_precedes_mdat(folder.file("many")));
    EXPECT_TRUE(moov_precedes_mdat(folder.file("missing")));

    const std::string faststart = folder.file("faststart.mp4");
    const std::string plain = folder.file("plain.mp4");
    std::vector<std::string> args = kH264;
    // Made before the flag is added: by default ffmpeg writes moov after the media data, and
    // faststart moves it to the front.
    testing::make_clip(plain, 1, args);
    args.insert(args.end(), {"-movflags", "+faststart"});
    testing::make_clip(faststart, 1, args);
    EXPECT_TRUE(moov_precedes_mdat(faststart));
    EXPECT_FALSE(moov_precedes_mdat(plain));
}

TEST(NativePlayability, catalogued_codecs_answer_without_ffmpeg) {
    testing::TempFolder folder;
    testing::FfmpegWrapper ffmpeg(folder);
    auto db = testing::catalogue_with(folder, {{"/v/a.mp4", "H264"},
                                               {"/v/CLIP.MP4", "h264"},
                                               {"/v/b.mkv", "mpeg4"},
                                               {"/v/c.mkv", "Unknown"},
                                               {"/v/d.webm", "vp9"},
                                               {"/v/e.mov", "wmv3"},
                                               {"/v/f.wmv", "h264"},
                                               {"/v/g.ts", "hevc"}});
    // The extension and the codec must both pass: the .mov fails by its codec and the .wmv by its
    // extension. The last three have no row, yet their names alone refuse them, so no probe is
    // needed. A codec of "Unknown" is answered as not playable without a probe as well.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/v/a.mp4", true},  {"/v/CLIP.MP4", true}, {"/v/b.mkv", true},     {"/v/c.mkv", false},
        {"/v/d.webm", true}, {"/v/e.mov", false},   {"/v/f.wmv", false},    {"/v/g.ts", true},
        {"/v/.mp4", false},  {"/v/noext", false},   {"/v/h.avi.txt", false}};
    for (const auto& [path, native] : cases)
        EXPECT_EQ(tessil::block_on(is_native_playable(db.get(), path)), native) << path;
    EXPECT_EQ(ffmpeg.runs(), std::vector<std::string>{});
}

TEST(NativePlayability, without_a_row_the_probe_decides_and_the_answer_is_kept) {
    testing::TempFolder folder;
    auto db = testing::catalogue_with(folder, {});
    const std::string faststart = folder.file("a.mp4");
    const std::string ts_named_mp4 = folder.file("b.mp4");
    const std::string text = folder.file("c.mp4");
    std::vector<std::string> ts_args = kH264;
    ts_args.insert(ts_args.end(), {"-f", "mpegts"});
    testing::make_clip(faststart, 1, kH264);
    testing::make_clip(ts_named_mp4, 1, ts_args);
    testing::write_file(text, "not a video");

    // Created after the clips, so the runs it lists begin with the questions below.
    testing::FfmpegWrapper ffmpeg(folder);
    EXPECT_TRUE(tessil::block_on(is_native_playable(db.get(), faststart)));
    // A transport stream plays in the webview whatever its name.
    EXPECT_TRUE(tessil::block_on(is_native_playable(nullptr, ts_named_mp4)));
    EXPECT_FALSE(tessil::block_on(is_native_playable(db.get(), text)));
    EXPECT_FALSE(tessil::block_on(is_native_playable(db.get(), folder.file("missing.mp4"))));
    // Four questions led to three runs, so one of them was answered without ffmpeg.
    EXPECT_EQ(ffmpeg.runs().size(), 3u);

    // Remembered: the file's new content is not looked at.
    fs::copy_file(faststart, text, fs::copy_options::overwrite_existing);
    // The file now holds a playable clip, but the answer kept for its path still stands and no run
    // is added.
    EXPECT_FALSE(tessil::block_on(is_native_playable(db.get(), text)));
    EXPECT_EQ(ffmpeg.runs().size(), 3u);
}

TEST(NativePlayability, the_memo_is_emptied_before_it_would_exceed_its_limit) {
    // Starts from the current size because earlier tests in the same process may have left answers
    // behind.
    for (size_t i = native_memo_size(); i < kNativeMemoLimit; ++i)
        remember_native("/memo/" + std::to_string(i), true);
    EXPECT_EQ(native_memo_size(), kNativeMemoLimit);
    // At the limit the memo is emptied first and then takes this one answer, hence a size of 1.
    remember_native("/memo/0", false);
    EXPECT_EQ(native_memo_size(), 1u);
    // No such file exists, so the answer can come from the memo alone, and without a catalogue.
    EXPECT_FALSE(tessil::block_on(is_native_playable(nullptr, "/memo/0")));
    // With room left, a known path has its answer replaced and the size does not grow.
    remember_native("/memo/0", true);
    EXPECT_EQ(native_memo_size(), 1u);
    EXPECT_TRUE(tessil::block_on(is_native_playable(nullptr, "/memo/0")));
}

} // namespace pairwick
