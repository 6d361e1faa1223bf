/*
 * Runs a media server on a loopback port, sends it raw HTTP requests, and compares status, body,
 * headers and access log lines with what is expected. A test puts files, links and catalogue rows
 * into the fixture's temporary folders and builds targets that begin with the server's token.
 * Reading the log also removes it, so a test that compares lines must first clear those of earlier
 * requests it does not list. The access tests change the catalogue, the stored scan or the file
 * between requests, and the answer has to follow. The last test needs no server and checks the
 * naming rule for cache files directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "db/catalogue_statements.h"
#include "media_server/media_router.h"
#include "media_server/server_token.h"
#include "media_server/vfile_decision_cache.h"
#include "media_test_support.h"
#include "tessil/text.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace pairwick::testing;

namespace {

// GoogleTest builds a new object for each test, so each one starts with its own folders,
// catalogue, token and server, and leaves nothing behind for the next.
class MediaRouterTest : public MediaServerFixture, public ::testing::Test {};

} // namespace

TEST_F(MediaRouterTest, base_url_carries_the_port_and_a_version_4_token) {
    // The match keeps iterators into this string, so it has to stay alive and unchanged while the
    // groups are read.
    auto base = server().base_url();
    std::smatch match;
    // The whole URL must match, so a trailing slash would fail. Group 1 is the port and group 2
    // the 32 lower-case hex digits of the token.
    ASSERT_TRUE(
        std::regex_match(base, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32}))")))
        << base;
    EXPECT_EQ(std::stoi(match[1]), server().port());
    std::string token = match[2];
    EXPECT_EQ(token, server_token());
    // In a version 4 UUID written without dashes, digit 12 (counted from 0) is the version. Digit
    // 16 starts with the variant bits 10, which leaves only 8, 9, a and b.
    EXPECT_EQ(token[12], '4');
    EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
    EXPECT_EQ(server().listening_address(), "http://127.0.0.1:" + std::to_string(server().port()));
}

TEST_F(MediaRouterTest, refusals_give_their_status_and_log_line) {
    // Both files exist, so the refusal of .meta below comes from its name and not from a missing
    // file.
    auto hls = data_dir() / "nx_hls_cache" / "abc_480";
    write_file(hls / "stream.m3u8", "#EXTM3U\n");
    write_file(hls / ".meta", "x");
    write_file(outside_dir() / "secret.mp4", "secret");
    std::string t = token_path();
    std::string upper = t;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    // The path is encoded as one component. Its slashes must not arrive raw, or the request would
    // end as a 400 like the /Users row below instead of reaching the access rules.
    std::string secret = tessil::percent_encode_component((outside_dir() / "secret.mp4").string());
    struct Case {
        std::string target;
        int status;
        std::string event; // "" when nothing is logged
    };
    // BAD lines show the target after the token as it was sent, with a raw backslash doubled:
    // a%5Cb\c is logged with %5C untouched and two backslashes before the c. FORB vfile lines show
    // the decoded path instead. The two targets whose escapes decode to invalid UTF-8 or to a NUL
    // byte get a 400 and no line. For composites a dot inside the identifier passes the syntax
    // check (a.b_c is merely missing, 404), but a leading one does not (..x, 400).
    const Case cases[] = {
        {"/", 403, "FORB bad token"},
        {t, 403, "FORB bad token"},
        {t + "x/vfile/a", 403, "FORB bad token"},
        {upper + "/vfile/a", 403, "FORB bad token"},
        {"/0123456789abcdef0123456789abcdef/vfile/a", 403, "FORB bad token"},
        {t + "/vfile//Users/a/clip.mp4", 400, "BAD  /vfile//Users/a/clip.mp4"},
        {t + "/vfile/a%5Cb\\c", 400, "BAD  /vfile/a%5Cb\\\\c"},
        {t + "/vfile/..", 400, "BAD  /vfile/.."},
        {t + "/vfile/%FF", 400, ""},
        {t + "/vfile/%2Fa%00b", 400, ""},
        {t + "/vfile/", 403, "FORB vfile "},
        {t + "/vfile/" + secret, 403, "FORB vfile " + (outside_dir() / "secret.mp4").string()},
        {t + "/", 400, "BAD  /"},
        {t + "/abc", 400, "BAD  /abc"},
        {t + "/other/x", 400, "BAD  /other/x"},
        {t + "/hls/abc/stream.m3u8", 400, "BAD  /hls/abc/stream.m3u8"},
        {t + "/hls/abc_480/", 400, "BAD  /hls/abc_480/"},
        {t + "/hls/abc_480/a/b.ts", 400, "BAD  /hls/abc_480/a/b.ts"},
        {t + "/hls/abc_480/..ts", 400, "BAD  /hls/abc_480/..ts"},
        {t + "/hls/abc_480/.meta", 403, "FORB /hls/abc_480/.meta"},
        {t + "/comp/..x/stream.m3u8", 400, "BAD  /comp/..x/stream.m3u8"},
        {t + "/comp/a.b_c/stream.m3u8", 404, "404  /comp/a.b_c/stream.m3u8"},
        {t + "/poster/", 403, "FORB /poster/"},
        {t + "/poster/other.jpg", 403, "FORB /poster/other.jpg"},
        {t + "/poster/nx_poster_x.jpg", 404, "404  /poster/nx_poster_x.jpg"},
        {t + "/poster/a..b", 400, "BAD  /poster/a..b"},
    };
    take_log_events();
    for (const auto& c : cases) {
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_TRUE(reply.body.empty()) << c.target;
        EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin")) << c.target;
        // The log is emptied after each request, so the comparison sees the lines of this one
        // alone. It relies on the server having written its line before the client has the whole
        // reply.
        auto events = take_log_events();
        // The token is never written to the log.
        for (auto& event : events)
            EXPECT_EQ(event.find(server_token()), std::string::npos) << event;
        if (c.event.empty())
            EXPECT_TRUE(events.empty()) << c.target;
        else
            EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.target;
    }
    // The playlist itself is served, with a query and by any method.
    for (std::string method : {"GET", "POST"}) {
        // The query must not become part of the file name, and POST is answered just as GET is.
        auto reply = get(t + "/hls/abc_480/stream.m3u8?t=5", {}, method);
        EXPECT_EQ(reply.status, 200) << method;
        EXPECT_EQ(reply.body, "#EXTM3U\n");
        EXPECT_EQ(reply.header("Content-Type"), "application/x-mpegURL");
    }
}

TEST_F(MediaRouterTest, file_answers_follow_the_range_table) {
    auto clip = scan_dir() / "clip.mp4";
    write_file(clip, "0123456789");
    struct Case {
        std::string range; // "" sends no Range header
        int status;
        std::string body;
        std::string content_range;
    };
    // Bounds are pulled into the file instead of being refused, so no row expects a 416. With 10
    // bytes, a start of 100 moves to the last byte (9-9), a reversed 5-2 keeps only its start
    // (5-5), and a suffix of 30 gives everything. A bound that is not a number counts as left out:
    // abc-4 becomes 0-4 and 3-abc becomes 3-9. An upper bound too large for 64 bits still gives
    // 0-9. A header with no usable range, with another unit or with two ranges gets the whole file
    // as a plain 200.
    const Case cases[] = {
        {"", 200, "0123456789", ""},
        {"bytes=0-", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=5-2", 206, "5", "bytes 5-5/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=100-", 206, "9", "bytes 9-9/10"},
        {"bytes=100-200", 206, "9", "bytes 9-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=-0", 200, "0123456789", ""},
        {"bytes=-", 200, "0123456789", ""},
        {"bytes=abc-4", 206, "01234", "bytes 0-4/10"},
        {"bytes=3-abc", 206, "3456789", "bytes 3-9/10"},
        {"bytes= 2 - 4", 206, "234", "bytes 2-4/10"},
        {"bytes=+2-+3", 206, "23", "bytes 2-3/10"},
        {"Bytes=0-4", 200, "0123456789", ""},
        {"items=0-4", 200, "0123456789", ""},
        {"bytes=0-1,5-6", 200, "0123456789", ""},
        {"bytes=0-99999999999999999999", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=0-4\x80", 200, "0123456789", ""}, // not visible ASCII: no header
    };
    for (const auto& c : cases) {
        std::vector<std::string> headers;
        if (!c.range.empty())
            headers.push_back("Range: " + c.range);
        auto reply = get(vfile_target(clip), headers);
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(reply.body, c.body) << c.range;
        EXPECT_EQ(reply.header("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size())) << c.range;
        EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
        EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Range");
        EXPECT_EQ(reply.header("Access-Control-Expose-Headers"),
                  "Content-Range, Content-Length, Accept-Ranges");
    }
    // HEAD: the same head, no body.
    RawHttpClient client(server().port());
    // Both requests are sent before a reply is read. Body bytes wrongly sent after the HEAD reply
    // would be taken for the start of the next one, so reading "0" from the second reply shows
    // that there were none.
    ASSERT_TRUE(client.send(request_text(vfile_target(clip), {"Range: bytes=2-5"}, "HEAD") +
                            request_text(vfile_target(clip), {"Range: bytes=0-0"})));
    // The argument tells the client to expect no body, since the Content-Length of 4 describes
    // what a GET would have carried.
    auto head = client.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->header("Content-Length"), "4");
    auto next = client.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "0");
}

// Bodies go out from the page cache or through reads on the pool, in chunks and, when small,
// with their head: ranges ending at the file's end, across chunk edges and at the size where a
// body stops riding with its head, cached and (where the file system lets go of its pages) not.
TEST_F(MediaRouterTest, ranges_at_the_end_of_a_large_file_carry_its_exact_bytes) {
    // 600 KiB is 614400 bytes, so the file has 614405 and the range that starts at 614400 holds
    // just the last 5.
    constexpr size_t kSize = 600 * 1024 + 5;
    std::string content(kSize, '\0');
    // The bytes depend on their offset, because a file filled with one value would hide a body cut
    // from the wrong place.
    for (size_t i = 0; i < kSize; ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 11);
    auto clip = scan_dir() / "long.mp4";
    write_file(clip, content);
    struct Case {
        std::string range;
        size_t first;
        size_t length;
    };
    // The range 262140-262150 crosses 262144 (256 KiB), with 4 bytes before that edge and 7 from
    // it on. The suffixes 16384 and 16385 lie on either side of 16 KiB, and 262145 is one byte
    // more than 256 KiB. The first and length columns are written out by hand, so they do not
    // depend on the server's own range arithmetic.
    const Case cases[] = {
        {"", 0, kSize},
        {"bytes=-1", kSize - 1, 1},
        {"bytes=-5", kSize - 5, 5},
        {"bytes=614400-", 614400, 5},
        {"bytes=262140-262150", 262140, 11},
        {"bytes=300000-", 300000, kSize - 300000},
        {"bytes=-16384", kSize - 16384, 16384},
        {"bytes=-16385", kSize - 16385, 16385},
        {"bytes=-262145", kSize - 262145, 262145},
        {"bytes=0-0", 0, 1},
    };
    for (bool drop_pages : {false, true}) {
        if (drop_pages) {
            // Pages not yet written to disk cannot be dropped, so the file is synced before the
            // advice is given. Offset 0 with length 0 covers the whole file. The advice is only a
            // hint and its result is not checked: the expected answers are the same if the pages
            // stay.
            int fd = ::open(clip.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        // On one kept connection, so every body must end exactly where its length says.
        RawHttpClient client(server().port());
        for (const auto& c : cases) {
            std::vector<std::string> headers;
            if (!c.range.empty())
                headers.push_back("Range: " + c.range);
            ASSERT_TRUE(client.send(request_text(vfile_target(clip), headers)));
            auto reply = client.read_reply();
            ASSERT_TRUE(reply) << c.range;
            EXPECT_EQ(reply->status, c.range.empty() ? 200 : 206) << c.range;
            EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.length)) << c.range;
            // Compared inside EXPECT_TRUE because EXPECT_EQ could print both bodies on a mismatch,
            // up to 614405 bytes each.
            EXPECT_TRUE(reply->body == content.substr(c.first, c.length))
                << c.range << " " << drop_pages;
        }
    }
}

TEST_F(MediaRouterTest, content_types_come_from_the_name) {
    // Upper-case endings must count like lower-case ones, and an ending without a media type, such
    // as .txt, falls back to application/octet-stream. Every file holds the single byte x, so the
    // type can come only from the name.
    const std::pair<std::string, std::string> cases[] = {
        {"CLIP.MOV", "video/quicktime"}, {"notes.txt", "application/octet-stream"},
        {"a.webm", "video/webm"},        {"a.MKV", "video/x-matroska"},
        {"a.avi", "video/x-msvideo"},    {"a.ts", "video/MP2T"},
        {"a.jpeg", "image/jpeg"},        {"a.flac", "audio/flac"},
        {"a.opus", "audio/ogg"},         {"a.m4a", "audio/mp4"},
    };
    for (auto& [name, type] : cases) {
        write_file(scan_dir() / name, "x");
        EXPECT_EQ(get(vfile_target(scan_dir() / name)).header("Content-Type"), type) << name;
    }
}

TEST_F(MediaRouterTest, empty_and_missing_files_are_404_with_their_log_lines) {
    write_file(scan_dir() / "empty.mp4", "");
    // Only the row is stored and the file is never created, which leaves the same state as a file
    // deleted after a scan.
    add_catalogue_row(scan_dir() / "gone.mp4");
    write_file(temp_dir() / "nx_poster_empty.jpg", "");
    take_log_events();
    EXPECT_EQ(get(vfile_target(scan_dir() / "empty.mp4")).status, 404);
    // An EMPT line keeps the target as it was sent, still percent-encoded, unlike the decoded path
    // in the FORB vfile line further down.
    auto empty_rest =
        "/vfile/" + tessil::percent_encode_component((scan_dir() / "empty.mp4").string());
    EXPECT_EQ(take_log_events(), std::vector<std::string>{"EMPT " + empty_rest});
    // Deleted since it was catalogued: it has no canonical form, so it is refused, not missing.
    EXPECT_EQ(get(vfile_target(scan_dir() / "gone.mp4")).status, 403);
    EXPECT_EQ(take_log_events(),
              std::vector<std::string>{"FORB vfile " + (scan_dir() / "gone.mp4").string()});
    EXPECT_EQ(get(token_path() + "/poster/nx_poster_empty.jpg").status, 404);
    EXPECT_EQ(take_log_events(), std::vector<std::string>{"EMPT /poster/nx_poster_empty.jpg"});
    // A folder inside a root is no file.
    fs::create_directories(scan_dir() / "folder.mp4");
    EXPECT_EQ(get(vfile_target(scan_dir() / "folder.mp4")).status, 404);
}

TEST_F(MediaRouterTest, access_rules_judge_the_resolved_path) {
    write_file(outside_dir() / "secret.mp4", "secret");
    write_file(scan_dir() / "inside.mp4", "inside");
    fs::create_symlink(outside_dir() / "secret.mp4", scan_dir() / "link.mp4");
    // Has the same target as link.mp4, but this link's own name also gets a catalogue row, so the
    // two cases differ in the row alone.
    fs::create_symlink(outside_dir() / "secret.mp4", scan_dir() / "listed-link.mp4");
    add_catalogue_row(scan_dir() / "listed-link.mp4");
    write_file(data_dir() / "nx_mp4_cache" / "copy.mp4", "copy");
    write_file(outside_dir() / "listed.mp4", "listed");
    add_catalogue_row(outside_dir() / "listed.mp4");
    // Temporary media: an HLS segment and a poster by name; a link there leading out is not.
    write_file(temp_dir() / "nx_hls_x" / "seg.ts", "segment");
    write_file(temp_dir() / "nx_poster_a.jpg", "poster");
    fs::create_symlink(outside_dir() / "secret.mp4", temp_dir() / "nx_poster_link.jpg");
    // Ten folders of 100 Cyrillic letters: a path of more than 1,000 characters.
    auto cyrillic = scan_dir();
    for (int level = 0; level < 10; ++level) {
        // Each letter takes two bytes in UTF-8, so a folder name is 200 bytes and stays under the
        // usual limit of 255 for one name, while the whole path still grows long.
        std::string name;
        for (int i = 0; i < 100; ++i)
            name += "ж";
        cyrillic /= name;
    }
    cyrillic /= "кадр.mp4";
    write_file(cyrillic, "кадр");

    struct Case {
        fs::path path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {scan_dir() / "inside.mp4", 200, "inside"},
        {scan_dir() / ".." / "outside" / "secret.mp4", 403, ""},
        {scan_dir() / "link.mp4", 403, ""},
        // The row vouches for the link's own name, not for where it leads.
        {scan_dir() / "listed-link.mp4", 403, ""},
        {data_dir() / "nx_mp4_cache" / "copy.mp4", 200, "copy"},
        {outside_dir() / "listed.mp4", 200, "listed"},
        {temp_dir() / "nx_hls_x" / "seg.ts", 200, "segment"},
        {temp_dir() / "nx_poster_a.jpg", 200, "poster"},
        {temp_dir() / "nx_poster_link.jpg", 403, ""},
        {cyrillic, 200, "кадр"},
    };
    for (const auto& c : cases) {
        // "%2E%2E" passes the raw ".." test and is judged by the resolved path.
        std::string target = token_path() + "/vfile/";
        // The path is encoded one byte at a time so that each dot can be replaced by %2E. A
        // two-byte letter becomes two escapes, just as it would when encoded in one go.
        for (char ch : c.path.string())
            target += ch == '.' ? std::string("%2E")
                                : tessil::percent_encode_component(std::string(1, ch));
        auto reply = get(target);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
    // No letter used here takes more than two bytes, so half the byte count is a lower bound for
    // the characters. The folders and the file name alone give 10 * 201 + 13 = 2023 bytes, and
    // half of that is 1011.
    EXPECT_GT(cyrillic.string().size() / 2, 1000u);
    // Without a stored scan the root no longer counts; catalogued files still do.
    forget_last_scan();
    EXPECT_EQ(get(vfile_target(scan_dir() / "inside.mp4")).status, 403);
    EXPECT_EQ(get(vfile_target(outside_dir() / "listed.mp4")).status, 200);
}

// A hostile process may swap a catalogued file for a link after the scan: the rules judge the
// file actually opened, so a link leading out of every root and program folder is refused, while
// one leading to a file the rules allow is served.
TEST_F(MediaRouterTest, a_link_swapped_in_after_the_scan_is_judged_by_its_target) {
    // Stands in for a system file such as /etc/hostname.
    write_file(outside_dir() / "hostname", "host");
    write_file(scan_dir() / "other.jpg", "other");
    write_file(data_dir() / "nx_mp4_cache" / "copy.mp4", "copy");
    struct Case {
        std::string name;
        fs::path target;
        // With the last scan stored, and without it.
        int status_with_scan;
        int status_without_scan;
        std::string body;
    };
    // The catalogue row belongs to the link's name and does not help its target. The target of
    // in.jpg is allowed only by the scan root, so it is refused once the scan is forgotten. The
    // target of copy.jpg lies in a program folder and needs no scan. For out.jpg nothing allows
    // the target, and its body column is never compared.
    const Case cases[] = {
        {"out.jpg", outside_dir() / "hostname", 403, 403, "host"},
        {"in.jpg", scan_dir() / "other.jpg", 200, 403, "other"},
        {"copy.jpg", data_dir() / "nx_mp4_cache" / "copy.mp4", 200, 200, "copy"},
    };
    for (const auto& c : cases) {
        auto photo = scan_dir() / c.name;
        write_file(photo, "photo");
        add_catalogue_row(photo);
        // The real file is served once before the swap, so a decision already kept for this path
        // would be one that allows it.
        ASSERT_EQ(get(vfile_target(photo)).body, "photo");
        fs::remove(photo);
        // Creating a link fails when the name is taken, so the photo has to be removed first.
        fs::create_symlink(c.target, photo);
        // The pass with the scan stored must come first: the second pass forgets the scan, and it
        // is restored only after this loop, ready for the next case.
        for (bool scan_stored : {true, false}) {
            if (!scan_stored)
                forget_last_scan();
            auto reply = get(vfile_target(photo));
            int status = scan_stored ? c.status_with_scan : c.status_without_scan;
            EXPECT_EQ(reply.status, status) << c.name << " " << scan_stored;
            EXPECT_EQ(reply.body, status == 200 ? c.body : "") << c.name << " " << scan_stored;
        }
        restore_last_scan();
    }
    // Two lines for out.jpg, with and without the scan, and one for in.jpg without it. The whole
    // log is compared, so this also shows that served requests leave no line in it.
    std::vector<std::string> refused{
        "FORB vfile " + (scan_dir() / "out.jpg").string(),
        "FORB vfile " + (scan_dir() / "out.jpg").string(),
        "FORB vfile " + (scan_dir() / "in.jpg").string(),
    };
    EXPECT_EQ(take_log_events(), refused);
}

// Decisions are kept per path, yet every answer follows the catalogue, the last scan's roots
// and the file the path opens now: each step is asked twice, the second time from what is kept.
TEST_F(MediaRouterTest, a_kept_decision_changes_with_the_catalogue_the_roots_and_the_file) {
    write_file(outside_dir() / "listed.mp4", "listed");
    write_file(outside_dir() / "secret.mp4", "secret");
    write_file(scan_dir() / "inside.mp4", "inside");
    auto status_twice = [&](const fs::path& path) {
        int first = get(vfile_target(path)).status;
        int second = get(vfile_target(path)).status;
        EXPECT_EQ(first, second) << path;
        return second;
    };
    auto listed = outside_dir() / "listed.mp4";
    EXPECT_EQ(status_twice(listed), 403);
    add_catalogue_row(listed);
    EXPECT_EQ(status_twice(listed), 200);
    // The file stays as it was and only its row goes, so the return to 403 can come only from the
    // catalogue.
    ASSERT_FALSE(catalogue_delete_path(db(), listed.string()).is_error());
    EXPECT_EQ(status_twice(listed), 403);

    auto inside = scan_dir() / "inside.mp4";
    EXPECT_EQ(status_twice(inside), 200);
    // This file has no catalogue row, so its permission rests on the scan root alone and changes
    // as soon as the stored scan does.
    forget_last_scan();
    EXPECT_EQ(status_twice(inside), 403);
    restore_last_scan();
    EXPECT_EQ(status_twice(inside), 200);

    // Another file renamed over the path is served, not the one decided on; a link swapped in
    // is judged by its target.
    write_file(outside_dir() / "new.mp4", "renamed in");
    // The rename puts another inode at the same path while the catalogue and the roots stay the
    // same, so the path's text is not enough to tell which file to send.
    fs::rename(outside_dir() / "new.mp4", inside);
    EXPECT_EQ(get(vfile_target(inside)).body, "renamed in");
    fs::remove(inside);
    fs::create_symlink(outside_dir() / "secret.mp4", inside);
    EXPECT_EQ(status_twice(inside), 403);
    // Many at once on one connection, from what is kept.
    fs::remove(inside);
    write_file(inside, "inside");
    RawHttpClient client(server().port());
    std::string requests;
    for (int i = 0; i < 50; ++i)
        requests += request_text(vfile_target(inside), {"Range: bytes=1-2"});
    // All 50 requests are sent before any reply is read, so the replies must come back in order
    // and each must end exactly at its length. Bytes 1-2 of "inside" are "ns".
    ASSERT_TRUE(client.send(requests));
    for (int i = 0; i < 50; ++i) {
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, "ns") << i;
    }
}

// A kept answer opens the path again with no link allowed on the way and checks the inode: a
// file moved out of the root and reached through a link left in its place (the same inode), a
// folder swapped the same way, or another file put at the path is never answered from what was
// kept for the file served before.
TEST_F(MediaRouterTest, a_file_moved_or_swapped_after_being_served_is_decided_afresh) {
    // The paths are made canonical because a kept answer allows no link on the way. If the
    // temporary folder itself lay below a link, known_allowed would already fail before the change
    // under test.
    auto scan = fs::canonical(scan_dir());
    auto outside = fs::canonical(outside_dir());
    struct Case {
        std::string name;
        // Changes scan/{name}/clip.mp4 after it was served.
        std::function<void(const fs::path& folder)> change;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"moved-and-linked",
         [&](const fs::path& folder) {
             fs::rename(folder / "clip.mp4", outside / "moved.mp4");
             fs::create_symlink(outside / "moved.mp4", folder / "clip.mp4");
         },
         403, ""},
        {"folder-moved-and-linked",
         [&](const fs::path& folder) {
             // Here clip.mp4 remains an ordinary file and the link is the folder above it, so
             // checking only the last part of the path would miss the swap.
             fs::rename(folder, outside / "moved-folder");
             fs::create_directory_symlink(outside / "moved-folder", folder);
         },
         403, ""},
        {"folder-swapped",
         [&](const fs::path& folder) {
             write_file(outside / "other-folder" / "clip.mp4", "secret");
             fs::remove_all(folder);
             fs::create_directory_symlink(outside / "other-folder", folder);
         },
         403, ""},
        {"moved-away",
         [&](const fs::path& folder) { fs::rename(folder / "clip.mp4", outside / "away.mp4"); },
         403, ""},
        {"renamed-over",
         [&](const fs::path& folder) {
             // Renaming over the path gives it a new inode, where rewriting the old file in place
             // would keep the one it had. The new file is still inside the scan root, so it is
             // served.
             write_file(folder / "new.mp4", "renamed in");
             fs::rename(folder / "new.mp4", folder / "clip.mp4");
         },
         206, "renamed in"},
    };
    std::vector<std::string> expected_log;
    for (const auto& c : cases) {
        auto folder = scan / c.name;
        auto clip = folder / "clip.mp4";
        write_file(clip, "inside");
        // A separate cache under the same access rules lets the test ask about the kept state
        // directly. decide() fills it, and known_allowed() must then be true, or its false after
        // the change would prove nothing.
        VfileDecisionCache kept;
        ASSERT_TRUE(kept.decide(folders(), access(), clip.string()).allowed) << c.name;
        ASSERT_TRUE(kept.known_allowed(access(), clip.string())) << c.name;
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(get(vfile_target(clip)).body, "inside") << c.name;
        c.change(folder);
        EXPECT_FALSE(kept.known_allowed(access(), clip.string())) << c.name;
        for (int i = 0; i < 2; ++i) {
            // The open range asks for the whole file, so an allowed answer is 206 with a complete
            // body.
            auto reply = get(vfile_target(clip), {"Range: bytes=0-"});
            EXPECT_EQ(reply.status, c.status) << c.name;
            EXPECT_EQ(reply.body, c.body) << c.name;
            // Four of the five cases are refused and each is asked twice, which makes eight lines.
            // They name the path that was requested, not the place a link leads to.
            if (c.status == 403)
                expected_log.push_back("FORB vfile " + clip.string());
        }
    }
    EXPECT_EQ(take_log_events(), expected_log);
}

TEST_F(MediaRouterTest, a_catalogued_file_below_a_linked_root_is_served) {
    write_file(outside_dir() / "real-root" / "clip.mp4", "clip");
    auto linked_root = scan_dir() / "linked-root";
    fs::create_directory_symlink(outside_dir() / "real-root", linked_root);
    add_catalogue_row(linked_root / "clip.mp4");
    // Without a stored scan only the row can allow the file. The link here is a folder above the
    // catalogued file, unlike listed-link.mp4 earlier, where the catalogued name is itself the
    // link.
    forget_last_scan();
    EXPECT_EQ(get(vfile_target(linked_root / "clip.mp4")).body, "clip");
}

TEST_F(MediaRouterTest, a_stream_folder_swapped_for_a_link_serves_nothing_from_its_target) {
    write_file(outside_dir() / "elsewhere" / "stream.m3u8", "#EXTM3U\nsecret\n");
    fs::create_directories(data_dir() / "nx_hls_cache");
    fs::create_directory_symlink(outside_dir() / "elsewhere",
                                 data_dir() / "nx_hls_cache" / "abc_480");
    // The playlist exists behind the link and the stream's name is well formed, so a 403 shows
    // that the link itself was refused.
    auto reply = get(token_path() + "/hls/abc_480/stream.m3u8");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(take_log_events(), std::vector<std::string>{"FORB /hls/abc_480/stream.m3u8"});
}

TEST_F(MediaRouterTest, access_log_rotates_above_one_mebibyte_and_is_private) {
    auto log = temp_dir() / "nx_http.log";
    auto backup = temp_dir() / "nx_http.log.bak";
    // An older backup is in place first, to show both that the first request leaves it alone and
    // that the rotation replaces it.
    write_file(backup, "older");
    write_file(log, std::string(1024 * 1024, 'x'));
    // Exactly 1 MiB is not above the limit: the line is appended.
    get(token_path() + "/other");
    EXPECT_EQ(read_file(backup), "older");
    get(token_path() + "/again");
    // The size that counts is the one before the new line is added. The first request finds
    // exactly 1 MiB and appends. The second finds more, so the old log, including the line for
    // /other, becomes the backup and a new log starts with /again.
    auto rotated = read_file(backup);
    EXPECT_TRUE(rotated.starts_with(std::string(1024 * 1024, 'x')));
    EXPECT_TRUE(rotated.ends_with(" BAD  /other\n"));
    EXPECT_EQ(take_log_events(), std::vector<std::string>{"BAD  /again"});
    get(token_path() + "/third");
    // The log was removed when its events were taken, so the third request had to create it and
    // the mode seen here is that of a new file.
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // The mask leaves out the file type bits, and 0600 lets only the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(MediaServerCacheFiles, servable_cache_files_by_name_and_place) {
    // None of these files is created, so the path text alone decides. A stream file needs one of
    // the two cache folders above it and a name that does not start with a dot. The prefix
    // nx_poster may be followed directly by .jpg, but nx_slideshow needs its underscore:
    // nx_slideshow_.jpg passes and nx_slideshow.jpg does not.
    const std::pair<std::string, bool> cases[] = {
        {"/d/nx_hls_cache/k_480/stream.m3u8", true},
        {"/d/nx_hls_cache/k_480/seg0.ts", true},
        {"/d/nx_composite_cache/c_1/seg0.ts", true},
        {"/d/nx_hls_cache/k_480/.meta", false},
        {"/d/nx_hls_cache/k_480/.ts", false},
        {"/d/other/k_480/seg0.ts", false},
        {"/t/nx_poster.jpg", true},
        {"/t/nx_poste.jpg", false},
        {"/t/nx_posterA.jpg", true},
        {"/t/nx_slideshow_.jpg", true},
        {"/t/nx_slideshow.jpg", false},
        {"/t/nx_slideshow_1.jpg", true},
        {"/t/nx_poster_a.png", false},
    };
    for (auto& [path, servable] : cases)
        EXPECT_EQ(is_servable_cache_file(path), servable) << path;
}
