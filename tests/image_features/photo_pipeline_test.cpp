/*
 * Runs whole photo jobs and compares the catalogue rows they return with rows computed plainly,
 * with each other or with fixed expectations. A job takes a list of paths and a context holding
 * the cancel flag, the engine, the timings and the progress callback; the results come back as
 * rows, while counters, captured logs and events show how they were reached. Photos are worked on
 * concurrently, so the tests rely on the order of the returned rows but not on the order in which
 * work is finished. The other themes are reuse of identical copies, engines that cannot load a
 * model, input that could block, and cancellation.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/digests.h"
#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "image_features/image_test_support.h"
#include "image_features/photo_pipeline.h"
#include "onnx_engine/siglip_test_models.h"
#include "scanner/scan_progress.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "tessil/blake3.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// Owns what a context refers to. The context keeps plain pointers to the sink and the cancel flag,
// so a Job has to outlive the contexts made from it and the work that uses them.
struct Job {
    testing::RecordingSink sink;
    std::atomic<bool> cancel{false};
    std::shared_ptr<ScanTimings> timings = std::make_shared<ScanTimings>();
    // Each call starts a new progress count at zero, while the timings are shared by all contexts
    // made since they were last replaced. Counters such as copies_skipped therefore go on adding
    // up over several calls.
    PhotoJobContext context(std::shared_ptr<SiglipEngine> engine, uint64_t total) {
        return PhotoJobContext{
            .cancel = &cancel,
            .engine = std::move(engine),
            .timings = timings,
            .progress = [reporter = ItemProgressReporter{
                             &sink, std::make_shared<std::atomic<uint64_t>>(0),
                             total}](std::string_view path) { reporter.report(path); }};
    }
};

// One photo's row made the plain way from the decoding and features functions, one photo at
// a time: what the job must give for it (all but `last_scan`).
CatalogueRow reference_row(const std::string& path, SiglipEngine& engine) {
    CatalogueRow row;
    const FileSizeAndMtime stat = file_size_and_mtime(path);
    const std::vector<std::byte> bytes = testing::file_bytes(path);
    row.path = path;
    row.size = stat.size;
    row.mtime = stat.mtime;
    // The content digest is taken from the raw file bytes, so it is present even when decoding
    // fails.
    row.phash = tessil::blake3_hex(std::span<const std::byte>(bytes));
    // These texts remain for a file that cannot be decoded. The codec is not touched again,
    // because photos keep the unknown text even when they decode.
    row.resolution = kUnknownText;
    row.codec = kUnknownText;
    auto decoded = decode_image_bytes_oriented(bytes, DecodeSize::Analysis);
    if (!decoded.is_error()) {
        row.resolution = fmt::format("{}x{}", decoded.value().width, decoded.value().height);
        ImageFeatures features = image_features(decoded.value().pixels, engine);
        row.sharpness = features.sharpness;
        // A row can hold several hashes; a photo has exactly one, hence the outer vector with a
        // single element.
        row.dhashes = std::vector<std::vector<uint8_t>>{
            std::vector<uint8_t>(features.dhash.begin(), features.dhash.end())};
        row.vectors = std::move(features.vectors);
    }
    return row;
}

// Photos decoded while the sessions embed others give, row for row and in input order, what
// analysing them one at a time gives: large ones scaled, copies, a file that is no photo.
TEST(PhotoPipeline, overlapped_decoding_and_embedding_give_the_rows_of_one_at_a_time) {
    testing::TempFolder folder;
    std::vector<std::string> paths;
    const char* const samples[] = {"astronaut.png", "coffee.png", "chelsea.png", "rocket.jpg"};
    // Cropping by an amount that depends on i, and a quality from 80 to 91, keep the twelve files
    // different although only four samples are used. Every third one is enlarged: for i = 1 the
    // factor is 3.2, so the 600 pixel wide sample becomes 1920 wide and has to be scaled down for
    // analysis.
    for (int i = 0; i < 12; ++i) {
        VImage photo = testing::load_sample(samples[i % 4]);
        if (i % 3 == 1)
            photo = photo.resize(3.1 + i / 10.0);
        const std::string path = (folder / fmt::format("p{:02}.jpg", i)).string();
        photo.crop(i, i / 2, photo.width() - 2 * i, photo.height() - i)
            .jpegsave(path.c_str(), VImage::option()->set("Q", 80 + i));
        paths.push_back(path);
    }
    // The order of the two inserts fixes the indexes used below. The copy goes in at 7 and moves
    // to 8 when the text file is put in at 2, so rows[2] is the file that is no photo, and the
    // list has 14 paths.
    fs::copy_file(paths[4], folder / "copy.jpg");
    paths.insert(paths.begin() + 7, (folder / "copy.jpg").string());
    testing::write_file(folder / "notes.jpg", "not a photo\n");
    paths.insert(paths.begin() + 2, (folder / "notes.jpg").string());

    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"), 2, 2);
    Job job;
    std::mutex handed_mutex;
    std::vector<std::string> handed;
    PhotoJobContext context = job.context(engine, paths.size());
    // The callback may be called from several workers at once, so the list is guarded by the
    // mutex. Both are locals captured by reference and must live until the job has returned.
    context.on_row = [&](const CatalogueRow& row) {
        std::lock_guard lock(handed_mutex);
        handed.push_back(row.path);
    };
    const std::vector<CatalogueRow> rows = photo_job_task(paths, context);
    ASSERT_EQ(rows.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        CatalogueRow expected = reference_row(paths[i], *engine);
        // The scan time comes from the clock and cannot be predicted, so it is taken over from the
        // row before the comparison of all fields.
        expected.last_scan = rows[i].last_scan;
        EXPECT_EQ(rows[i], expected) << paths[i];
    }
    // These two checks keep the comparison honest: rows without any vectors could also equal a
    // reference that has none.
    EXPECT_FALSE(rows[2].vectors);
    EXPECT_TRUE(rows[0].vectors);
    // Rows are handed over as they become ready, in no fixed order. Sorting both lists still
    // reveals a path that was missed or handed over twice.
    std::sort(handed.begin(), handed.end());
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(handed, sorted);
    // The counter includes the copy and the undecodable file, not only the photos that were
    // embedded.
    EXPECT_EQ(job.timings->photos_processed.load(), paths.size());
}

// While the session is being created the workers go on reading, decoding and measuring: every
// photo is started before the model (through a FIFO) can be read, and the rows are those of one
// photo at a time.
TEST(PhotoPipeline, photos_are_decoded_while_the_session_is_being_created) {
    testing::TempFolder folder;
    const fs::path fifo = folder / "model.onnx";
    // Opening a FIFO for reading waits for a writer, so loading the model from this path stays
    // blocked for as long as the test wants.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ifstream source(testing::test_model("thumb768.onnx"), std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(source)),
                            std::istreambuf_iterator<char>());
    std::vector<std::string> paths;
    const char* const samples[] = {"astronaut.png", "coffee.png", "chelsea.png", "rocket.jpg"};
    for (int i = 0; i < 12; ++i) {
        VImage photo = testing::load_sample(samples[i % 4]);
        const std::string path = (folder / fmt::format("p{:02}.jpg", i)).string();
        photo.crop(i, i / 2, photo.width() - 2 * i, photo.height() - i)
            .jpegsave(path.c_str(), VImage::option()->set("Q", 80 + i));
        paths.push_back(path);
    }
    // The engine must not open the model here: the writer thread does not exist yet, and the open
    // would wait for it forever. Loading begins only when the job asks for a session.
    auto blocked = testing::engine_on(fifo);
    Job job;
    // If the workers waited for the session before starting further photos, the counter would
    // never reach the total and both sides would wait for each other. A regression therefore shows
    // as a hang, not as a failed check.
    std::thread writer([&] {
        // Every photo has been started once the counter reaches them all: the model is
        // written only then.
        while (job.timings->photos_processed.load() < paths.size())
            std::this_thread::yield();
        std::ofstream out(fifo, std::ios::binary);
        out.write(model.data(), static_cast<std::streamsize>(model.size()));
    });
    const std::vector<CatalogueRow> rows =
        photo_job_task(paths, job.context(blocked, paths.size()));
    writer.join();
    // The reference rows need an engine on the ordinary model file, independent of the one that
    // was fed through the FIFO.
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    ASSERT_EQ(rows.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        CatalogueRow expected = reference_row(paths[i], *engine);
        expected.last_scan = rows[i].last_scan;
        EXPECT_EQ(rows[i], expected) << paths[i];
        // Checked apart from the equality, which would also hold if neither row had a vector.
        EXPECT_TRUE(rows[i].vectors) << paths[i];
    }
}

// Large JPEGs, turned by their EXIF orientation or not, get the sharpness, difference hash and
// model input of their lossless PNG copies: the stored measures do not depend on the decoder.
TEST(PhotoPipeline, large_jpegs_measure_as_their_lossless_copies) {
    struct Case {
        int stored_width;
        int stored_height;
        int orientation;
    };
    // The sizes exceed the 1280 analysis limit by twice or more. Orientations 6 and 8 are quarter
    // turns that swap width and height, 3 is a half turn, and 1 is already upright.
    const Case cases[] = {
        {2560, 1600, 1}, {2560, 2560, 1}, {4000, 3000, 6}, {5120, 2880, 3}, {3000, 2600, 8},
    };
    testing::TempFolder folder;
    const VImage astronaut = testing::load_sample("astronaut.png"); // 512 x 512
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    Job job;
    for (const Case& c : cases) {
        const std::string name =
            fmt::format("{}x{}-o{}", c.stored_width, c.stored_height, c.orientation);
        SCOPED_TRACE(name);
        // Fine detail at full size: the sample blown up with hard pixel edges.
        VImage stored =
            astronaut
                .resize(c.stored_width / 512.0, VImage::option()
                                                    ->set("vscale", c.stored_height / 512.0)
                                                    ->set("kernel", VIPS_KERNEL_NEAREST))
                .copy();
        // For orientation 1 the tag is left out, so those cases also show that a file without a
        // set orientation is read as 1.
        if (c.orientation != 1)
            stored.set("orientation", c.orientation);
        const std::string jpeg = (folder / (name + ".jpg")).string();
        const std::string png = (folder / (name + ".png")).string();
        stored.jpegsave(jpeg.c_str(), VImage::option()->set("Q", 90));
        // Makes sure that the tag survived the saving; without it the turned cases would quietly
        // test upright images.
        ASSERT_EQ(exif_orientation_of_file(jpeg), static_cast<uint32_t>(c.orientation));
        // The PNG is made from the decoded JPEG, not from the original pixels. The JPEG losses are
        // thus in both files, and a difference in the measures can only come from the way they are
        // decoded and scaled.
        auto upright = decode_image_file_oriented(jpeg, DecodeSize::Full);
        ASSERT_FALSE(upright.is_error()) << upright.error().text();
        // Without metadata: the upright copy must not carry the orientation to be turned again.
        upright.value().pixels.pngsave(png.c_str(), VImage::option()->set("strip", true));

        // A new object instead of a reset: the two contexts created below take this pointer, so
        // each case starts with its own counters.
        job.timings = std::make_shared<ScanTimings>();
        auto from_jpeg = analyse_photo(jpeg, job.context(engine, 2));
        auto from_png = analyse_photo(png, job.context(engine, 2));
        ASSERT_TRUE(from_jpeg && from_png);
        EXPECT_EQ(from_jpeg->resolution, from_png->resolution);
        // The tolerance on the next line is 0.5 percent of this value, so it must not be zero.
        EXPECT_GT(from_png->sharpness, 0);
        EXPECT_NEAR(from_jpeg->sharpness, from_png->sharpness, 0.005 * from_png->sharpness);
        EXPECT_EQ(from_jpeg->dhashes, from_png->dhashes);
        ASSERT_TRUE(from_jpeg->vectors && from_png->vectors);
        EXPECT_GE(testing::cosine(from_jpeg->vectors->front(), from_png->vectors->front()), 0.9999);
        // Both are the measures of the full decode scaled by `image_features`.
        const MeasuredImage full = measure_image(upright.value().pixels);
        // Stricter than the comparison with the PNG: the row of the JPEG has to match the measures
        // of its full decode exactly, even if the analysis used a shortcut.
        EXPECT_EQ(from_jpeg->sharpness, full.sharpness);
        EXPECT_EQ(from_jpeg->dhashes->front(),
                  std::vector<uint8_t>(full.dhash.begin(), full.dhash.end()));
    }
}

TEST(PhotoPipeline, rows_reuse_copies_and_keep_undecodable_files) {
    testing::TempFolder folder;
    const VImage photo = testing::load_sample("coffee.png"); // 600 x 400
    photo.jpegsave((folder / "a.jpg").c_str());
    fs::copy_file(folder / "a.jpg", folder / "b.jpg");
    testing::write_file(folder / "notes.jpg", "not a photo\n");
    testing::write_file(folder / ".hidden", "");
    testing::run_tool(fmt::format("heif-enc -q 60 '{}' -o '{}'", (folder / "a.jpg").string(),
                                  (folder / "c.HEIC").string()));
    // A photo, its identical copy, a text file, a HEIC made from the photo and an empty hidden
    // file. The checks below address the rows by these positions.
    const std::vector<std::string> paths = {
        (folder / "a.jpg").string(), (folder / "b.jpg").string(), (folder / "notes.jpg").string(),
        (folder / "c.HEIC").string(), (folder / ".hidden").string()};
    Job job;
    auto rows = photo_job_task(
        paths, job.context(testing::engine_on(testing::test_model("thumb768.onnx")), 5));
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].path, paths[i]);
        // These values hold for every row, decoded or not: video fields keep their defaults, and
        // the codec is unknown even for good photos.
        EXPECT_EQ(rows[i].codec, "Unknown");
        EXPECT_EQ(rows[i].duration, 0);
        EXPECT_EQ(rows[i].fps, 0);
        EXPECT_FALSE(rows[i].text_fp.has_value());
        EXPECT_GT(rows[i].last_scan, 0);
        EXPECT_EQ(rows[i].size, fs::file_size(paths[i]));
    }
    const CatalogueRow& a = rows[0];
    EXPECT_EQ(a.phash, tessil::blake3_hex(testing::read_file(folder / "a.jpg")));
    EXPECT_EQ(a.resolution, "600x400");
    ASSERT_TRUE(a.vectors.has_value());
    EXPECT_EQ(a.vectors->size(), 1u);
    EXPECT_EQ(a.vectors->front().size(), 768u);
    ASSERT_TRUE(a.dhashes.has_value());
    EXPECT_EQ(a.dhashes->front().size(), 8u);
    EXPECT_GT(a.sharpness, 0);

    // The byte-identical copy has the analysis of the first.
    const CatalogueRow& b = rows[1];
    // Equal digests identify the copy, and the exact equality of the other fields, vectors
    // included, follows from taking over one analysis instead of repeating it.
    EXPECT_EQ(b.phash, a.phash);
    EXPECT_EQ(b.resolution, a.resolution);
    EXPECT_EQ(b.vectors, a.vectors);
    EXPECT_EQ(b.dhashes, a.dhashes);
    EXPECT_EQ(b.sharpness, a.sharpness);

    // The text file and the empty file still get full rows with digest, size and scan time; only
    // what depends on decoded pixels is missing.
    for (size_t i : {2u, 4u}) {
        EXPECT_EQ(rows[i].phash, tessil::blake3_hex(testing::read_file(paths[i])));
        EXPECT_EQ(rows[i].resolution, "Unknown");
        EXPECT_FALSE(rows[i].vectors.has_value());
        EXPECT_FALSE(rows[i].dhashes.has_value());
        EXPECT_EQ(rows[i].sharpness, 0);
    }
    // HEIC (any case of the extension) is digested by the file and decoded by libheif.
    EXPECT_EQ(rows[3].resolution, "600x400");
    ASSERT_TRUE(rows[3].vectors.has_value());
    EXPECT_GE(testing::cosine(rows[3].vectors->front(), a.vectors->front()), 0.99);

    EXPECT_EQ(job.timings->photos_processed.load(), 5u);
    // Only b.jpg counts as a copy. The HEIC shows the same picture but has different bytes, so it
    // is analysed on its own.
    EXPECT_EQ(job.timings->copies_skipped.load(), 1u);
    EXPECT_GT(job.timings->decode_ns.load(), 0u);
    EXPECT_GT(job.timings->features_ns.load(), 0u);
    // Five files: one "processing" notice, at the last file.
    EXPECT_EQ(job.sink.events().size(), 1u);

    // A later copy in the same scan is not decoded again.
    fs::copy_file(folder / "a.jpg", folder / "d.jpg");
    // The counters are remembered because the same Job is used again and its totals already
    // contain the first five files.
    const uint64_t skipped = job.timings->copies_skipped.load();
    const uint64_t decode_ns = job.timings->decode_ns.load();
    // No engine is passed, so the vectors expected below can come only from the earlier analysis.
    // The unchanged decoding time shows that the pixels were not read again either.
    auto d = analyse_photo((folder / "d.jpg").string(), job.context(nullptr, 1));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(job.timings->copies_skipped.load(), skipped + 1);
    EXPECT_EQ(job.timings->decode_ns.load(), decode_ns);
    EXPECT_EQ(d->vectors, a.vectors);
    EXPECT_EQ(d->dhashes, a.dhashes);
    EXPECT_EQ(d->resolution, a.resolution);
}

// Byte-identical copies handed to the workers at once are decoded and embedded once: the others
// wait for that analysis and take it.
TEST(PhotoPipeline, copies_analysed_at_the_same_time_reuse_the_first_analysis) {
    testing::TempFolder folder;
    const VImage photo = testing::load_sample("astronaut.png");
    // Enlarging 512 x 512 four times gives the 2048 x 2048 expected in the rows.
    photo.resize(4).jpegsave((folder / "copy00.jpg").c_str());
    std::vector<std::string> paths{(folder / "copy00.jpg").string()};
    for (int i = 1; i < 12; ++i) {
        paths.push_back(folder.file(fmt::format("copy{:02}.jpg", i)));
        fs::copy_file(paths.front(), paths.back());
    }
    Job job;
    const auto rows = photo_job_task(
        paths,
        job.context(testing::engine_on(testing::test_model("thumb768.onnx"), 2), paths.size()));
    ASSERT_EQ(rows.size(), paths.size());
    // Of twelve identical files one is analysed and eleven are counted as skipped. A lower count
    // would mean that two workers had analysed the same content side by side.
    EXPECT_EQ(job.timings->copies_skipped.load(), paths.size() - 1);
    for (const CatalogueRow& row : rows) {
        ASSERT_TRUE(row.vectors.has_value()) << row.path;
        EXPECT_EQ(row.vectors, rows.front().vectors);
        EXPECT_EQ(row.dhashes, rows.front().dhashes);
        EXPECT_EQ(row.sharpness, rows.front().sharpness);
        EXPECT_EQ(row.resolution, "2048x2048");
    }
}

// Nobody writes to the FIFO, so a plain blocking open would wait without end. The path keeps an
// image extension, which means the name gives no hint that the file is unusual; three extensions
// are tried because a format may have its own way of opening files.
TEST(PhotoPipeline, a_file_swapped_for_a_fifo_gives_a_failed_row_without_blocking) {
    testing::TempFolder folder;
    Job job;
    for (const char* name : {"swapped.jpg", "swapped.png", "swapped.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = (folder / name).string();
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        // The analysis runs on another thread so that this one can stop waiting after 120 seconds
        // and report the block.
        auto analysis = std::async(std::launch::async,
                                   [&] { return analyse_photo(path, job.context(nullptr, 1)); });
        const bool finished =
            analysis.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        EXPECT_TRUE(finished) << "the analysis blocked on the FIFO";
        if (!finished) {
            // A writer that comes and goes ends the blocked open with an empty read.
            int const writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK, opening a FIFO only for writing fails with -1 when no reader has it
            // open, and then there is nothing to close.
            if (writer >= 0)
                ::close(writer);
        }
        // Waits for the thread to end, so it has to come after the attempt to release a blocked
        // open.
        auto row = analysis.get();
        // A file that cannot be read still yields a row; an empty optional would drop it from the
        // catalogue.
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->resolution, "Unknown");
        EXPECT_FALSE(row->vectors.has_value());
    }
}

TEST(PhotoPipeline, a_copy_of_a_photo_without_vectors_is_analysed_again) {
    testing::TempFolder folder;
    testing::load_sample("rocket.jpg").jpegsave((folder / "a.jpg").c_str());
    fs::copy_file(folder / "a.jpg", folder / "b.jpg");
    // The path has no file behind it, so no session can be made and both photos end without
    // vectors.
    auto unavailable = std::make_shared<SiglipEngine>(folder / "none.onnx", 1, 1, false);
    Job job;
    ::testing::internal::CaptureStderr();
    auto rows = photo_job_task({(folder / "a.jpg").string(), (folder / "b.jpg").string()},
                               job.context(unavailable, 2));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.size(), 2u);
    for (const CatalogueRow& row : rows) {
        // Size and hash come from the pixels alone and must be there even though the model is not.
        EXPECT_EQ(row.resolution, "640x427");
        EXPECT_FALSE(row.vectors.has_value());
        EXPECT_TRUE(row.dhashes.has_value());
    }
    // Zero, although b.jpg is identical to a.jpg: a result without vectors is not passed on, so
    // the copy gets its own chance at embedding.
    EXPECT_EQ(job.timings->copies_skipped.load(), 0u);
    // The first message announces a retry, the second says that the file will stay without a
    // vector. The Russian wording is part of the expected output and is matched byte for byte.
    EXPECT_NE(log.find("[vectorize] SigLIP: SigLIP model not available — повтор\n"),
              std::string::npos);
    EXPECT_NE(
        log.find("[vectorize] SigLIP: SigLIP model not available — файл останется без вектора\n"),
        std::string::npos);
}

TEST(PhotoPipeline, a_model_that_fails_to_load_is_tried_for_every_photo) {
    testing::TempFolder folder;
    // Three different photos, so that none is skipped as a copy and each has to go through its own
    // embedding attempts.
    testing::load_sample("rocket.jpg").jpegsave((folder / "a.jpg").c_str());
    testing::load_sample("coffee.png").jpegsave((folder / "b.jpg").c_str());
    testing::load_sample("astronaut.png").jpegsave((folder / "c.jpg").c_str());
    testing::write_file(folder / "broken.onnx", "not a model");
    Job job;
    ::testing::internal::CaptureStderr();
    auto rows = photo_job_task(
        {(folder / "a.jpg").string(), (folder / "b.jpg").string(), (folder / "c.jpg").string()},
        job.context(testing::engine_on(folder / "broken.onnx", 2), 3));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.size(), 3u);
    for (const CatalogueRow& row : rows) {
        EXPECT_FALSE(row.vectors.has_value());
        // Decoding succeeded, so only the vector is missing from the rows.
        EXPECT_NE(row.resolution, "Unknown");
    }
    // Each embedding tries the load again (twice per photo); every photo left without a vector
    // says so.
    const std::string first = log.substr(0, log.find('\n'));
    const std::string prefix = "[vectorize] SigLIP: ";
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. It
    // must hold before the text is cut, because the lengths below assume it.
    ASSERT_EQ(first.rfind(prefix + "Failed to load SigLIP ONNX from ", 0), 0u) << log;
    // The loader's own error text is taken from the first line and reused in the expected lines.
    // Lengths are in bytes: the ending has 9 characters but 17 bytes in UTF-8, and size() and
    // substr count the same way.
    const std::string error =
        first.substr(prefix.size(), first.size() - prefix.size() - std::string(" — повтор").size());
    std::vector<std::string> lines;
    // Splits at newlines; `end` is assigned in the condition, and text after the last newline is
    // left out.
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(log.substr(at, end - at));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[vectorize] SigLIP: " + error + " — повтор"),
              3)
        << log;
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[vectorize] SigLIP: " + error + " — файл останется без вектора"),
              3)
        << log;
    // Three retry lines and three final lines make six, so nothing else may have been printed.
    EXPECT_EQ(lines.size(), 6u) << log;
}

TEST(PhotoPipeline, photos_use_the_working_session_when_another_slot_fails_to_load) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    fs::copy_file(testing::test_model("thumb768.onnx"), model);
    auto engine = testing::engine_on(model, 2);
    // The order matters: the first session is created while the file is still good. Overwriting
    // the file afterwards leaves that session working but makes any further load fail.
    ASSERT_FALSE(engine->checkout().is_error());
    // The second slot loads a broken file.
    testing::write_file(model, "not a model");
    std::vector<std::string> paths;
    // The helper writes p00.jpg to p11.jpg, and the loop below has to build the same names.
    testing::make_small_photos(folder.path().string(), 12);
    for (int i = 0; i < 12; ++i)
        paths.push_back(folder.file(fmt::format("p{:02}.jpg", i)));
    Job job;
    ::testing::internal::CaptureStderr();
    auto rows = photo_job_task(paths, job.context(engine, paths.size()));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.size(), paths.size());
    // Work that meets the broken slot must fall back to the working session, so no photo may lose
    // its vector.
    for (const CatalogueRow& row : rows)
        EXPECT_TRUE(row.vectors.has_value()) << row.path;
    // Falling back is not an error for the photo: neither a retry nor a lost vector may be logged.
    EXPECT_EQ(log, "");
    // The broken slot must not be counted as a session.
    EXPECT_EQ(engine->session_count(), 1u);
}

TEST(PhotoPipeline, a_cancelled_scan_skips_the_photos_not_yet_started) {
    testing::TempFolder folder;
    testing::load_sample("rocket.jpg").jpegsave((folder / "a.jpg").c_str());
    Job job;
    // Set before the job starts, so no photo can already be under way and the outcome does not
    // depend on timing.
    job.cancel = true;
    auto rows =
        photo_job_task({(folder / "a.jpg").string(), (folder / "a.jpg").string()},
                       job.context(testing::engine_on(testing::test_model("thumb768.onnx")), 2));
    // Skipped photos leave no row at all, unlike unreadable ones, which get a row with unknown
    // values. They also cause no progress event and are not counted as processed.
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(job.sink.events().empty());
    EXPECT_EQ(job.timings->photos_processed.load(), 0u);
}

} // namespace
} // namespace pairwick
