// The stage for other files on real files, a real catalogue and real ffmpeg (behind a wrapper
// that counts its runs).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_print/audio_fingerprint.h"
#include "db/catalogue_db.h"
#include "files/digests.h"
#include "platform/app_folders.h"
#include "scanner/other_files_stage.h"
#include "scanner/row_reuse.h"
#include "scanner/video_stage.h"
#include "scanner_fixture.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/sidecar.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the stage by itself, without the scan driver, on a catalogue opened directly. The counter
// and the cancel flag are shared pointers, so a test can read or set them while the stage works.
class OtherFilesStage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Decoding leaves its temporary files here, so the checks for leftovers see only this
        // test's files.
        testing::use_temp_folder(tmp / "private-tmp");
        fs::create_directories(files);
        auto opened = open_catalogue((tmp / kCatalogueFileName).string());
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        db = opened.release_value();
        wrap_ffmpeg("");
    }

    // The real ffmpeg behind a script that notes each run (after `before`, shell lines).
    void wrap_ffmpeg(const std::string& before) {
        const fs::path script = tmp / "ffmpeg";
        // The run is noted before exec, because exec replaces the shell and nothing after it would
        // be carried out. The log is appended to, so runs side by side each add a line. The path
        // stands in single quotes and must not contain one itself.
        testing::write_file(script, "#!/bin/sh\n" + before + "\necho run >> '" + runs_log() +
                                        "'\nexec /usr/bin/ffmpeg \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        set_sidecar_path_for_testing("ffmpeg", script);
    }
    std::string runs_log() const { return tmp.file("runs.log"); }
    // One line is one run. If ffmpeg has not run there is no log, the stream fails to open and the
    // count is 0.
    size_t ffmpeg_runs() const {
        std::ifstream log(runs_log());
        size_t count = 0;
        for (std::string line; std::getline(log, line);)
            ++count;
        return count;
    }

    StageInput input(std::vector<std::string> paths) {
        // Read before the paths are moved into the input, since a moved-from vector no longer has
        // a dependable size.
        const uint64_t total = paths.size();
        return StageInput{std::move(paths), &sink, nullptr, counter, total, cancel, db};
    }
    tessil::ErrorOr<std::vector<CatalogueRow>> run(std::vector<std::string> paths) {
        return tessil::block_on(run_other_files_stage(input(std::move(paths))));
    }
    std::string query(const std::string& sql) {
        return testing::sqlite3_query((tmp / kCatalogueFileName).string(), sql);
    }
    std::string file(const std::string& name) const { return (files / name).string(); }

    testing::TempFolder tmp;
    // Initialised from tmp, so it must stay declared after it.
    fs::path files = tmp / "files";
    std::shared_ptr<CatalogueDb> db;
    testing::RecordingSink sink;
    std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(OtherFilesStage, copies_of_one_recording_decode_once_and_every_file_gets_its_row) {
    std::vector<std::string> paths;
    testing::make_test_audio(file("song0.mp3"), testing::swelling_tone(1.3), 10);
    paths.push_back(file("song0.mp3"));
    for (int i = 1; i < 10; ++i) {
        // Copied byte for byte and not encoded again, so that all ten files have the same content
        // digest.
        fs::copy_file(file("song0.mp3"), file(fmt::format("song{}.mp3", i)));
        paths.push_back(file(fmt::format("song{}.mp3", i)));
    }
    testing::make_test_audio(file("silence.wav"), "anullsrc=r=16000:cl=mono", 5);
    testing::write_file(file("notes.txt"), "some notes");
    testing::write_file(file("README"), "read me");
    // The order is relied on below: the songs are rows 0 to 9, the silence 10, notes.txt 11 and
    // README 12.
    for (const char* name : {"silence.wav", "notes.txt", "README"})
        paths.push_back(file(name));

    ::testing::internal::CaptureStderr();
    auto staged = run(paths);
    // Fetched before any ASSERT, so that a failing test does not leave stderr captured.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(staged.is_error()) << staged.error().text();
    const std::vector<CatalogueRow>& rows = staged.value();
    ASSERT_EQ(rows.size(), paths.size());

    // The ten copies share one decode, one print and one duration; the silence has no print.
    EXPECT_EQ(ffmpeg_runs(), 2u);
    ASSERT_TRUE(rows[0].phash && rows[0].phash->starts_with("afp:")) << rows[0].phash.value_or("");
    for (size_t i = 0; i < paths.size(); ++i) {
        const CatalogueRow& row = rows[i];
        EXPECT_EQ(row.path, paths[i]);
        EXPECT_EQ(row.resolution, "-");
        EXPECT_EQ(row.codec, "");
        EXPECT_EQ(row.size, fs::file_size(paths[i]));
        EXPECT_FALSE(row.vectors || row.dhashes || row.text_fp);
        if (i < 10) {
            EXPECT_EQ(row.phash, rows[0].phash);
            EXPECT_NEAR(row.duration, 10, 0.1);
        }
    }
    // Silence has no print to store, so its row falls back to the quick digest, without a prefix,
    // and a duration of 0 although the file lasts 5 s. The two text files carry the full content
    // hash behind "b3:".
    EXPECT_EQ(rows[10].phash, quick_file_hash(paths[10]).value());
    EXPECT_EQ(rows[10].duration, 0);
    EXPECT_EQ(rows[11].phash, "b3:" + testing::b3sum_of(paths[11]));
    EXPECT_EQ(rows[12].phash, "b3:" + testing::b3sum_of(paths[12]));
    EXPECT_EQ(rows[12].duration, 0);

    // Every file counted once; the last count is sent.
    EXPECT_EQ(counter->load(), paths.size());
    ASSERT_FALSE(sink.events().empty());
    // The final event must hold the full count, 10 songs + 1 silence + 2 text files = 13, whatever
    // counts were sent before it.
    EXPECT_EQ(sink.events().back().second["current"], paths.size());
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), std::to_string(paths.size()));
    EXPECT_NE(log.find("[scan] others: 13 шт · "), std::string::npos) << log;
    // The decoded audio must be gone once the stage returns.
    EXPECT_EQ(testing::files_with_prefix(temp_dir().value(), kAudioDecodePrefix),
              std::vector<std::string>{});
}

// Two recordings of one length that agree in the three chunks of the quick digest and differ
// between them once shared one print: the second file got the first one's.
TEST_F(OtherFilesStage, recordings_sharing_a_quick_digest_are_printed_by_their_full_content) {
    const std::string first = file("take1.wav"), second = file("take2.wav");
    // Uncompressed samples can be overwritten without breaking the file. At 16000 samples of 2
    // bytes a second is 32000 bytes, so the 80000 bytes cleared below are 2.5 s.
    testing::make_test_audio(first, testing::swelling_tone(1.3), 20,
                             {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"});
    std::string bytes = testing::read_file(first);
    ASSERT_GT(bytes.size(), 300000u);
    // Silence over 2.5 s between the first and the middle chunk.
    std::fill(bytes.begin() + 100000, bytes.begin() + 180000, '\0');
    testing::write_file(second, bytes);
    // Proves that the two files do collide; without that the rest would pass without testing
    // anything.
    ASSERT_EQ(quick_file_hash(first).value(), quick_file_hash(second).value());
    const std::string copy = file("take1 copy.wav");
    fs::copy_file(first, copy);

    auto staged = run({first, second, copy});
    ASSERT_FALSE(staged.is_error()) << staged.error().text();
    const std::vector<CatalogueRow>& rows = staged.value();
    ASSERT_EQ(rows.size(), 3u);
    // Three files, two runs: take1 and its copy share one, and take2 needs its own despite the
    // equal quick digest.
    EXPECT_EQ(ffmpeg_runs(), 2u);
    // The reference is the print the file gets on its own. It is made after the runs are counted,
    // because it may start ffmpeg as well.
    auto alone = tessil::block_on(audio_fingerprint(second));
    ASSERT_TRUE(alone && rows[0].phash && rows[1].phash);
    EXPECT_EQ(rows[1].phash, alone->print);
    EXPECT_NE(rows[0].phash, rows[1].phash);
    EXPECT_EQ(rows[2].phash, rows[0].phash);
    EXPECT_EQ(counter->load(), 3u);
}

TEST_F(OtherFilesStage, a_cancel_while_prints_run_writes_no_row) {
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        const std::string path = file(fmt::format("tone{}.wav", i));
        // Pitch and swell differ for each i, so no two files are copies that could share a print.
        // Twelve files are more than the eight prints that may run at once, so at least four are
        // still waiting when the cancel comes.
        testing::make_test_audio(path, testing::swelling_tone(0.5 + 0.2 * i, 300 + 40 * i), 2);
        paths.push_back(path);
    }
    paths.push_back(file("notes.txt"));
    testing::write_file(paths.back(), "notes");
    // Each print's ffmpeg waits until the test lets it go, so the prints that run when the
    // cancel comes are still running, however slowly the machine runs the test.
    const std::string started = tmp.file("started"), release = tmp.file("release");
    // Replaces the script from SetUp. The waiting loop comes before the line that notes the run,
    // so a run enters the log only after its release.
    wrap_ffmpeg("touch '" + started + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done");

    auto stage = tessil::spawn(run_other_files_stage(input(paths)));
    // Gives up after 12000 waits of 10 ms, two minutes; if ffmpeg never started, the check for at
    // least one run then fails.
    for (int wait = 0; wait < 12000 && !fs::exists(started); ++wait)
        std::this_thread::sleep_for(10ms);
    // The flag must be set before the release. The other way round, prints could finish and let
    // waiting ones begin before the cancel is seen.
    cancel->store(true);
    testing::write_file(release, "");
    auto result = stage.wait();
    // Two results are nested here: the outer one tells whether the spawned task ended properly,
    // the inner one is the stage's own answer.
    ASSERT_FALSE(result.is_error()) << result.error().text();
    ASSERT_TRUE(result.value().is_error());
    EXPECT_EQ(result.value().error().text(), kScanCancelled);
    // The prints already running finished; those not begun never started ffmpeg.
    EXPECT_GE(ffmpeg_runs(), 1u);
    EXPECT_LE(ffmpeg_runs(), audio_print_permits(available_core_count()));
    // Even notes.txt, which needs no ffmpeg, has no row.
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), "0");
    EXPECT_EQ(testing::files_with_prefix(temp_dir().value(), kAudioDecodePrefix),
              std::vector<std::string>{});
}

TEST(OtherFilesStageSizing, audio_prints_run_two_to_eight_at_once) {
    // One core is raised to the lower bound of 2, four pass unchanged and twelve are cut to the
    // upper bound of 8.
    EXPECT_EQ(audio_print_permits(1), 2u);
    EXPECT_EQ(audio_print_permits(4), 4u);
    EXPECT_EQ(audio_print_permits(12), 8u);
}

} // namespace
} // namespace pairwick
