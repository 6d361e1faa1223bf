/*
 * Checks the file digests against the b3sum tool and then the two scanner steps built on them. The
 * tests write files with known content, assemble by hand the bytes a digest should cover and let
 * b3sum hash those, so the expected values do not come from the code under test. The later tests
 * pass lists of paths or catalogue rows to hash_other_files and confirm_exact_copies and compare
 * the results by position, including what comes back after a cancel.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/digests.h"
#include "scanner/exact_copies.h"
#include "scanner/other_file_digests.h"
#include "scanner_fixture.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

// Writes `size` bytes of which only the given spans are non-zero (sparse where possible).
void make_sparse(std::string const& path, uint64_t size,
                 std::vector<std::pair<uint64_t, std::string>> const& spans) {
    // O_TRUNC drops what an earlier call wrote, so a path can be written again with fewer spans,
    // as the sampling test does.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_GE(fd, 0);
    // Sets the full length first, so that everything outside the spans reads as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (auto const& [offset, bytes] : spans)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string slice(std::string const& path, uint64_t offset, size_t length) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(length));
    // Near the end of the file fewer bytes are read, and the result is cut to that number: a slice
    // of 65536 from a 10-byte file has 10 bytes.
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

// b3sum over bytes written to a scratch file: the expected digest comes from the tool.
std::string b3sum_of_bytes(TempFolder const& folder, std::string const& bytes) {
    std::string const scratch = folder.file("scratch.bin");
    write_file(scratch, bytes);
    return b3sum_of(scratch);
}

// Eight bytes, lowest first: 5000000 is 0x4C4B40 and gives 40 4B 4C followed by five zeros.
std::string size_le(uint64_t size) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(size >> (8 * i));
    return bytes;
}

} // namespace

TEST(Digests, content_hash_equals_b3sum_up_to_the_sampling_size) {
    TempFolder folder;
    for (uint64_t size :
         {uint64_t(0), uint64_t(1), uint64_t(65536), uint64_t(196609), kSampleAboveBytes}) {
        SCOPED_TRACE(size);
        std::string const path = folder.file("f.bin");
        // The tail is nine characters written at size - 9, so it ends on the last byte and a
        // digest that stops early differs. For sizes up to 10 it is left out, which also keeps the
        // unsigned subtraction from wrapping at 0 and 1.
        make_sparse(path, size,
                    {{0, pseudo_random_bytes(std::min<uint64_t>(size, 200000), 7)},
                     {size > 10 ? size - 9 : 0, size > 10 ? "tail-byte" : ""}});
        auto digest = content_hash(path);
        ASSERT_FALSE(digest.is_error()) << digest.error().text();
        EXPECT_EQ(digest.value(), b3sum_of(path));
    }
}

TEST(Digests, content_hash_samples_above_one_hundred_mebibytes) {
    TempFolder folder;
    // One byte more than the largest size that the test above expects to be hashed in full.
    uint64_t const size = kSampleAboveBytes + 1;
    std::string const path = folder.file("big.bin");
    uint64_t const step = size / 10;
    std::vector<std::pair<uint64_t, std::string>> spans;
    // Puts different bytes 5 into each of the ten samples, so leaving one out or swapping two
    // changes the digest.
    for (int k = 0; k < 10; ++k)
        spans.push_back({step * k + 5, pseudo_random_bytes(100, k)});
    // Starts 10 bytes after the end of the sample at step * 3. It stands last in the list so that
    // the second write can leave it out.
    spans.push_back({step * 3 + kSampleBytes + 10, "outside every sample"});
    make_sparse(path, size, spans);

    // The digest covers the ten samples in order and then the size as decimal text, unlike the
    // quick hash, which appends the size as eight raw bytes.
    std::string expected;
    for (int k = 0; k < 10; ++k)
        expected += slice(path, step * k, kSampleBytes);
    expected += std::to_string(size);
    auto digest = content_hash(path);
    ASSERT_FALSE(digest.is_error()) << digest.error().text();
    EXPECT_EQ(digest.value(), b3sum_of_bytes(folder, expected));
    EXPECT_NE(digest.value(), b3sum_of(path));

    // Bytes outside the samples do not change it.
    make_sparse(path, size,
                std::vector<std::pair<uint64_t, std::string>>(spans.begin(), spans.end() - 1));
    EXPECT_EQ(content_hash(path).value(), digest.value());
}

TEST(Digests, quick_hash_covers_three_chunks_and_the_size) {
    TempFolder folder;
    for (uint64_t size :
         {uint64_t(0), uint64_t(10), uint64_t(65536), uint64_t(196608), uint64_t(5000000)}) {
        SCOPED_TRACE(size);
        std::string const path = folder.file("q.bin");
        write_file(path, pseudo_random_bytes(size, static_cast<uint32_t>(size)));
        // For 5000000 bytes the last chunk starts at 4934464 and the middle one at 2467232. At
        // 196608 they start at 131072 and 65536, so the three chunks meet and cover the whole
        // file. At 10 all three start at 0, and the same ten bytes are hashed three times before
        // the size.
        uint64_t const last = size >= 65536 ? size - 65536 : 0;
        std::string const expected = slice(path, 0, 65536) + slice(path, last / 2, 65536) +
                                     slice(path, last, 65536) + size_le(size);
        EXPECT_EQ(quick_file_hash(path).value(), b3sum_of_bytes(folder, expected));
    }
}

TEST(Digests, unreadable_inputs_fail_instead_of_hashing_a_part) {
    TempFolder folder;
    std::string const fifo = folder.file("pipe.txt");
    // Opening a pipe for reading normally waits for a writer, and there is none here, so the
    // functions must reject it without blocking.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    // /proc/self/mem opens as a regular file and fails its first read with an I/O error.
    Case const cases[] = {
        {folder.file("missing.txt"), "No such file or directory"},
        {fifo, "not a regular file"},
        {folder.path().string(), "not a regular file"},
        {"/proc/self/mem", "Input/output error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        for (auto digest :
             {content_hash(c.path), quick_file_hash(c.path), full_content_hash(c.path)}) {
            ASSERT_TRUE(digest.is_error());
            EXPECT_EQ(digest.error().text(), c.error);
        }
    }
    // This function has no error to return; a missing file gives zeros for both values.
    EXPECT_EQ(file_size_and_mtime(folder.file("missing.txt")).size, 0u);
    EXPECT_EQ(file_size_and_mtime(folder.file("missing.txt")).mtime, 0.0);
}

TEST(Digests, size_and_mtime_follow_links_with_nanoseconds) {
    TempFolder folder;
    std::string const path = folder.file("t.txt");
    write_file(path, "12345");
    // The two entries are the access and the modification time. A quarter of a second is exact in
    // binary, so the double can be compared directly.
    timespec const times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::string const link = folder.file("l.txt");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    auto const facts = file_size_and_mtime(link);
    // Five is the length of the target's content; the link's own size would be the length of the
    // path it holds.
    EXPECT_EQ(facts.size, 5u);
    EXPECT_DOUBLE_EQ(facts.mtime, 1700000000.25);
    timespec const before_epoch[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before_epoch, 0), 0);
    // A time before 1970 is reported as 0, while the size is still the real one.
    EXPECT_EQ(file_size_and_mtime(path).mtime, 0.0);
    EXPECT_EQ(file_size_and_mtime(path).size, 5u);
}

TEST(OtherFileDigests, results_keep_order_and_report_progress) {
    TempFolder folder;
    write_file(folder.file("a.txt"), "alpha");
    write_file(folder.file("b.MP3"), pseudo_random_bytes(70000, 3));
    write_file(folder.file("c"), "no extension");
    // Two of the five paths do not exist, one with an audio extension and one without, so both
    // kinds of failure are covered.
    std::vector<std::string> const paths = {folder.file("a.txt"), folder.file("b.MP3"),
                                            folder.file("gone.txt"), folder.file("c"),
                                            folder.file("gone.ogg")};
    RecordingSink sink;
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    // The total is 4 for five paths: a.txt, gone.txt, c and gone.ogg are counted, b.MP3 is not.
    ItemProgressReporter const progress{&sink, counter, 4};
    std::atomic<bool> cancel{false};
    auto results = hash_other_files(paths, cancel, progress);
    ASSERT_EQ(results.size(), paths.size());
    // The flag follows the extension in either case, even for a missing file. Audio gets the quick
    // hash as it is, other files the full digest with "b3:" in front, and a missing file keeps its
    // place with zeros and an empty digest.
    std::vector<OtherFileDigest> const expected = {
        {paths[0], 5, file_size_and_mtime(paths[0]).mtime, false, "b3:" + b3sum_of(paths[0])},
        {paths[1], 70000, file_size_and_mtime(paths[1]).mtime, true,
         quick_file_hash(paths[1]).value()},
        {paths[2], 0, 0, false, ""},
        {paths[3], 12, file_size_and_mtime(paths[3]).mtime, false, "b3:" + b3sum_of(paths[3])},
        {paths[4], 0, 0, true, ""},
    };
    EXPECT_EQ(results, expected);
    // Every file but the hashed audio file is counted; the fourth count is the total.
    EXPECT_EQ(counter->load(), 4u);
    auto const events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["current"], 4);

    cancel = true;
    // A cancelled run returns an empty list, not the part finished so far.
    EXPECT_TRUE(hash_other_files(paths, cancel, progress).empty());
}

TEST(ExactCopies, only_colliding_partial_digests_are_read_in_full) {
    TempFolder folder;
    // Made-up digests of the usual 64 characters. The rows below collide because they are given
    // the same one, not because their files were hashed.
    std::string const quick(64, 'a');
    std::string const sampled(64, 'c');
    auto make = [&](std::string const& name, uint64_t size, uint32_t seed,
                    std::string const& tail) {
        // The same size and seed give the same bytes, so two files differ only in their tails.
        std::string bytes = pseudo_random_bytes(size, seed);
        // For 5000000 bytes the tail starts at 2460000, between the first chunk, which ends at
        // 65536, and the middle one, which starts at 2467232.
        bytes.replace(size / 2 - 40000, tail.size(), tail); // outside all three quick chunks
        write_file(folder.file(name), bytes);
        return folder.file(name);
    };
    std::string const song_a = make("a.mp3", 5000000, 1, "version A");
    std::string const song_b = make("b.mp3", 5000000, 1, "version B");
    // Shows that the quick hash really cannot tell these two songs apart.
    ASSERT_EQ(quick_file_hash(song_a).value(), quick_file_hash(song_b).value());
    std::string const small_a = make("s1.mp3", 196608, 2, "x");
    std::string const small_b = make("s2.mp3", 196608, 2, "x");
    // 196609 is one byte more than three chunks of 65536 can cover. At 196608 the quick hash has
    // already seen the whole file, so the s1 and s2 rows keep theirs.
    std::string const edge_a = make("e1.m4a", 196609, 3, "one");
    std::string const edge_b = make("e2.m4a", 196609, 3, "two");
    std::string const photo_a = make("p1.jpg", 1000000, 4, "p");
    std::string const photo_b = make("p2.jpg", 1000000, 4, "q");
    std::string const gif_a = make("g1.gif", 1000000, 5, "g");
    std::string const gif_b = make("g2.GIF", 1000000, 5, "g");
    std::string const doc = make("d1.pdf", 300000, 6, "d");
    std::string const lone = make("lone.mkv", 300000, 7, "l");

    struct Case {
        std::string path;
        uint64_t size;
        std::optional<std::string> phash;
        enum { Keep, Full, Empty } outcome;
    };
    // A row is read in full only if another row has both its size and its digest. The lone.mkv row
    // shares its size with d1.pdf and its digest with the songs, but both with none, so it is
    // kept. The deleted file shares both with d1.pdf and ends up empty because it cannot be read.
    // The .copy, .x and .y paths do not exist either, so their unchanged values show that rows
    // with an "afp:" prefix, an empty digest or none are not opened.
    std::vector<Case> const cases = {
        {song_a, 5000000, quick, Case::Full},
        {song_b, 5000000, quick, Case::Full},
        {small_a, 196608, quick, Case::Keep},
        {small_b, 196608, quick, Case::Keep},
        {edge_a, 196609, quick, Case::Full},
        {edge_b, 196609, quick, Case::Full},
        {photo_a, 1000000, sampled, Case::Keep},
        {photo_b, 1000000, sampled, Case::Keep},
        {gif_a, 1000000, sampled, Case::Full},
        {gif_b, 1000000, sampled, Case::Full},
        {doc, 300000, sampled, Case::Full},
        {folder.file("deleted.pdf"), 300000, sampled, Case::Empty},
        {lone, 300000, quick, Case::Keep},
        {song_a + ".copy", 5000000, "afp:" + quick, Case::Keep},
        {song_b + ".copy", 5000000, "afp:" + quick, Case::Keep},
        {song_a + ".x", 5000000, std::string(), Case::Keep},
        {song_b + ".x", 5000000, std::string(), Case::Keep},
        {song_a + ".y", 5000000, std::nullopt, Case::Keep},
    };
    std::vector<CatalogueRow> rows;
    for (auto const& c : cases) {
        CatalogueRow row;
        row.path = c.path;
        row.size = c.size;
        row.phash = c.phash;
        rows.push_back(row);
    }
    // A cancelled check says so, so that the scan does not store what it did not confirm
    // even when another scan has cleared the shared flag since.
    std::atomic<bool> cancel{true};
    // Cancelled before it starts, the check hands back the rows as they came.
    auto const stopped = confirm_exact_copies(rows, cancel);
    EXPECT_EQ(stopped.rows, rows);
    EXPECT_TRUE(stopped.cut_short);

    cancel = false;
    auto const check = confirm_exact_copies(rows, cancel);
    EXPECT_FALSE(check.cut_short);
    auto const& confirmed = check.rows;
    ASSERT_EQ(confirmed.size(), rows.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        switch (cases[i].outcome) {
        case Case::Keep:
            EXPECT_EQ(confirmed[i].phash, cases[i].phash);
            break;
        case Case::Full:
            EXPECT_EQ(confirmed[i].phash, "b3:" + b3sum_of(cases[i].path));
            break;
        case Case::Empty:
            EXPECT_EQ(confirmed[i].phash, std::string());
            break;
        }
    }
    // The different tails now separate the two songs.
    EXPECT_NE(confirmed[0].phash, confirmed[1].phash);
    // The two GIFs are true copies and still match after the full read, although one extension is
    // in capitals.
    EXPECT_EQ(confirmed[8].phash, confirmed[9].phash);
}
