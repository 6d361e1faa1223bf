// Prints of real decodes by ffmpeg: generated signals, espeak-ng speech and Debian's sounds,
// and the decode's temporary file on every way out.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_print/audio_fingerprint.h"
#include "clustering/cluster_items.h"
#include "platform/app_folders.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "tessil/text.h"
#include "video/sidecar.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks until the print is made. Nothing comes back both for audio that has no print and for a
// decode that failed, so a test that has to tell these apart calls audio_fingerprint_report
// instead.
std::optional<AudioFingerprint> print_of(const std::string& path,
                                         std::chrono::steady_clock::duration timeout = 60s) {
    return tessil::block_on(audio_fingerprint(path, timeout));
}

// The folder where the decodes go (resolved once per process).
fs::path decode_folder() {
    return temp_dir().value();
}

// An empty result means that no decode file was left behind. Inputs and scripts of the tests lie
// one level up, in tmp, and so do not show up here.
std::vector<std::string> decodes_left() {
    return testing::files_with_prefix(decode_folder(), kAudioDecodePrefix);
}

// The groups the pair test makes of these printed files, as sets of paths.
std::set<std::set<std::string>> groups_of(const std::vector<std::string>& paths) {
    auto rows = std::make_shared<std::vector<CatalogueRow>>();
    for (const std::string& path : paths) {
        auto print = print_of(path);
        // ASSERT_TRUE needs a function that returns void, so a missing print is recorded as a
        // failure and the file skipped; the caller's comparison then sees the groups without it.
        EXPECT_TRUE(print) << path;
        if (!print)
            continue;
        CatalogueRow row;
        row.path = path;
        row.size = fs::file_size(path);
        row.phash = print->print;
        row.duration = print->duration;
        rows->push_back(std::move(row));
    }
    // Sets make the comparison independent of the order of the groups and of the files in them.
    std::set<std::set<std::string>> groups;
    for (const DuplicateGroup& group : cluster_items(rows, {"/"}, {}, 0.9)) {
        std::set<std::string> members;
        for (const CatalogueRow& row : group.files)
            members.insert(row.path);
        groups.insert(members);
    }
    return groups;
}

// A stand-in for ffmpeg that writes `body` after a shell header; made the sidecar of this
// process.
void install_fake_ffmpeg(const testing::TempFolder& folder, const std::string& body) {
    const fs::path script = folder / "fake-ffmpeg";
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    // The kernel runs the script through its first line, which needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    // The path is replaced for the whole process, so whatever needs the real ffmpeg has to run
    // before this call. A later call replaces the path again.
    set_sidecar_path_for_testing("ffmpeg", script);
}

// Gives each test its own folder and sends temporary files to a subfolder of it before the test
// body runs, so decodes_left sees just the decodes of the running test.
class AudioFingerprintTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::use_temp_folder(tmp / "private-tmp"); }

    testing::TempFolder tmp;
};

TEST_F(AudioFingerprintTest, generated_signals_print_by_their_length_and_loudness) {
    // The same rate, channel count and sample width that the decode asks for, so the number of
    // windows follows directly from the length of the file.
    const std::vector<std::string> pcm16k{"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"};
    struct Case {
        const char* name;
        std::string source;
        double seconds;
        std::vector<std::string> output_args;
        // Characters of the print with its prefix; 0: no print.
        size_t print_chars;
        double duration;
    };
    // A window lasts 0.1 s and a print needs 16 of them: 1.5 s gives 15 and no print, while 1.6 s
    // gives 16 windows, 15 bits, 2 bytes and 4 hex digits, 8 characters with the prefix. The song
    // is cut at 30 s: 300 windows, 299 bits, 38 bytes, 76 digits and so 80 characters. Silence and
    // the steady tone are long enough but have no pattern.
    const Case cases[] = {
        {"short.wav", testing::swelling_tone(1.3), 1.5, pcm16k, 0, 0},
        {"shortest.wav", testing::swelling_tone(1.3), 1.6, pcm16k, 8, 1.6},
        {"silence.wav", "anullsrc=r=16000:cl=mono", 5, pcm16k, 0, 0},
        {"tone.wav", "sine=frequency=1000:sample_rate=16000", 5, pcm16k, 0, 0},
        {"song.mp3", testing::swelling_tone(0.7), 180, {"-ac", "1", "-b:a", "48k"}, 80, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(c.name);
        testing::make_test_audio(path, c.source, c.seconds, c.output_args);
        auto print = print_of(path);
        if (c.print_chars == 0) {
            // The message is evaluated only when the expectation fails, which is when there is a
            // print to dereference.
            EXPECT_FALSE(print) << print->print;
            continue;
        }
        ASSERT_TRUE(print);
        EXPECT_EQ(print->print.size(), c.print_chars) << print->print;
        EXPECT_TRUE(print->print.starts_with("afp:"));
        // The whole input's length from ffmpeg's banner, not the 30 s decoded.
        EXPECT_NEAR(print->duration, c.duration, 0.1);
        // 15 bits in 2 bytes: the top bit of the last byte stays 0.
        const std::string last = print->print.substr(print->print.size() - 2);
        // The first digit of the pair is the high half of the byte, and 0x8 is its top bit. This
        // holds for the song too, whose 299 bits use just the three lowest bits of byte 38.
        EXPECT_EQ(tessil::hex_digit_value(last[0]) & 0x8, 0) << print->print;
    }
    EXPECT_EQ(decodes_left(), std::vector<std::string>{});
}

TEST_F(AudioFingerprintTest, a_failed_decode_says_why_and_audio_without_a_print_is_no_failure) {
    const std::string silence = tmp.file("silence.wav");
    testing::make_test_audio(silence, "anullsrc=r=16000:cl=mono", 5,
                             {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"});
    testing::write_file(tmp / "broken.mp3", std::string(3000, 'x'));
    struct Case {
        std::string path;
        std::string failure;
    };
    // Silence decodes well and merely has no pattern, so its expected failure is empty. Error 2 is
    // ENOENT.
    for (const Case& c : {Case{silence, ""},
                          // ffmpeg's last line, and the system's word on a missing file.
                          Case{tmp.file("broken.mp3"), "broken.mp3: "},
                          Case{tmp.file("missing.mp3"), "(os error 2)"}}) {
        AudioPrintReport report = tessil::block_on(audio_fingerprint_report(c.path));
        EXPECT_FALSE(report.print) << c.path;
        if (c.failure.empty()) {
            EXPECT_FALSE(report.failure) << *report.failure;
        } else {
            ASSERT_TRUE(report.failure) << c.path;
            // A part of the message is enough, since the rest of ffmpeg's wording differs between
            // its versions.
            EXPECT_NE(report.failure->find(c.failure), std::string::npos) << *report.failure;
        }
    }
    EXPECT_EQ(decodes_left(), std::vector<std::string>{});
}

TEST_F(AudioFingerprintTest, one_utterance_in_every_format_groups_and_another_does_not) {
    const std::string speech = tmp.file("speech.wav");
    testing::make_speech(speech, "The quick brown fox jumps over the lazy dog, and then the "
                                 "band plays on until the evening bells begin to ring.");
    const std::string other = tmp.file("other.wav");
    testing::make_speech(other, "Seven silver spoons were lying quietly on the kitchen table "
                                "while the children slept upstairs in the old house.");
    std::vector<std::string> copies{speech};
    for (const char* name : {"speech.mp3", "speech.ogg", "speech.flac"}) {
        // ffmpeg picks the codec and container from the extension of the output.
        testing::run_ffmpeg_tool({"-i", speech, tmp.file(name)});
        copies.push_back(tmp.file(name));
    }
    std::vector<std::string> all = copies;
    all.push_back(other);
    // Equality also shows that the other sentence neither joins the copies nor forms a group by
    // itself.
    EXPECT_EQ(groups_of(all), (std::set<std::set<std::string>>{
                                  std::set<std::string>(copies.begin(), copies.end())}));
}

// Debian's oxygen-sounds and sound-theme-freedesktop, unpacked by fetch-sounds.
fs::path debian_sound(const std::string& name) {
    const fs::path path = fs::path(PAIRWICK_BINARY_DIR) / "sounds" / name;
    EXPECT_TRUE(fs::exists(path)) << path << " is missing: run tests/audio_print/fetch-sounds";
    return path;
}

TEST_F(AudioFingerprintTest, debian_sounds_match_their_transcodes_and_keep_their_variants_apart) {
    // Grouping all three files in one call shows a match and a rejection under the same threshold:
    // the two variants differ in about 22 % of their bits, while the lossy copy stays close to its
    // source.
    const std::string log_in = debian_sound("Oxygen-Sys-Log-In.ogg");
    const std::string log_in_long = debian_sound("Oxygen-Sys-Log-In-Long.ogg");
    const std::string transcode = tmp.file("log-in.mp3");
    testing::run_ffmpeg_tool({"-i", log_in, transcode});
    // Of equal length, but about 78 % of their bits agree: beyond the 13 % the pair test allows.
    EXPECT_EQ(groups_of({log_in, log_in_long, transcode}),
              (std::set<std::set<std::string>>{{log_in, transcode}}));

    // The theme's clips under 1.6 s carry no print.
    for (const char* clip :
         {"bell.oga", "camera-shutter.oga", "dialog-warning.oga", "audio-channel-front-center.oga"})
        EXPECT_FALSE(print_of(debian_sound(clip))) << clip;
    EXPECT_EQ(decodes_left(), std::vector<std::string>{});
}

TEST_F(AudioFingerprintTest, rejected_and_killed_decodes_leave_no_file_behind) {
    // Real ffmpeg refusing a file that is not audio.
    testing::write_file(tmp / "notes.mp3", "not audio at all");
    EXPECT_FALSE(print_of(tmp.file("notes.mp3")));
    EXPECT_EQ(decodes_left(), std::vector<std::string>{});

    // A decode that wrote part of its file, then failed, or outlived its deadline.
    const std::string write_part = "for a; do out=$a; done\nout=${out#file:}\n"
                                   "printf 'partial decode' > \"$out\"\n"
                                   "touch '" +
                                   tmp.file("wrote") + "'\n";
    // The content does not matter to the fake ffmpeg, but the file must exist, because a missing
    // input never starts ffmpeg.
    testing::write_file(tmp / "song.mp3", "stand-in");
    struct Case {
        const char* what;
        std::string tail;
        std::chrono::steady_clock::duration timeout;
    };
    // With exec the shell's own process becomes sleep, so killing that pid ends it; a plain sleep
    // would be a separate child that outlives the shell. The 500 ms must still leave the script
    // time to write its part.
    const Case cases[] = {
        {"failed", "exit 1", 60s},
        {"killed at its deadline", "exec sleep 30", 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the marker of the previous case, so finding it later proves that this run wrote a
        // partial file. Without that proof, an empty decode folder could also mean that nothing
        // was ever written.
        fs::remove(tmp / "wrote");
        // The loop in write_part ends with the last argument, the output, in out; its file: prefix
        // is stripped because a shell redirection would take it as part of the name.
        install_fake_ffmpeg(tmp, write_part + c.tail);
        EXPECT_FALSE(print_of(tmp.file("song.mp3"), c.timeout));
        EXPECT_TRUE(fs::exists(tmp / "wrote"));
        EXPECT_EQ(decodes_left(), std::vector<std::string>{});
    }
}

TEST_F(AudioFingerprintTest, ffmpeg_sees_only_regular_files_as_file_arguments) {
    const std::string args_file = tmp.file("args.txt");
    // Records one argument per line, then fails, so the call gives no print however the arguments
    // look.
    install_fake_ffmpeg(tmp, "printf '%s\\n' \"$@\" > '" + args_file + "'\nexit 1");

    // A name ffmpeg would read as a protocol goes as a file.
    const std::string tricky = tmp.file("concat:a.mp3");
    testing::write_file(tricky, "stand-in");
    EXPECT_FALSE(print_of(tricky));
    std::vector<std::string> args;
    {
        std::ifstream lines(args_file);
        for (std::string line; std::getline(lines, line);)
            args.push_back(line);
    }
    // Twelve fixed arguments and the output. Stopping here on a mismatch also keeps back() off an
    // empty vector.
    ASSERT_EQ(args.size(), 13u);
    // The output has a random name, so it is taken off and checked by its parts, and the others
    // can be compared exactly.
    const std::string output = args.back();
    args.pop_back();
    // Standing after the input, -t limits what is written, not what the banner reports as the
    // duration.
    EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-i", "file:" + tricky, "-ac", "1",
                                              "-ar", "16000", "-f", "s16le", "-t", "30", "-y"}));
    const std::string prefix = "file:" + (decode_folder() / "nx_afp_").string();
    ASSERT_TRUE(output.starts_with(prefix)) << output;
    // A version-4 UUID and the extension.
    const std::string rest = output.substr(prefix.size());
    // 32 hex digits and 4 hyphens, then the 4 characters of the extension.
    EXPECT_EQ(rest.size(), 36u + 4u) << rest;
    // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come
    // before index 14.
    EXPECT_EQ(rest[14], '4') << rest;
    EXPECT_TRUE(rest.ends_with(".pcm")) << rest;

    // Paths that never start ffmpeg.
    fs::remove(args_file);
    // The byte 0xff occurs nowhere in valid UTF-8.
    const std::string not_utf8 = tmp.file("song-\xff.mp3");
    testing::write_file(not_utf8, "stand-in");
    fs::create_directory(tmp / "folder.mp3");
    // Opening a pipe that has no writer for reading would block.
    ASSERT_EQ(::mkfifo(tmp.file("pipe.mp3").c_str(), 0600), 0);
    for (const std::string& path : {not_utf8, tmp.file("folder.mp3"), tmp.file("pipe.mp3"),
                                    tmp.file("missing.mp3"), std::string("relative.mp3")}) {
        EXPECT_FALSE(print_of(path)) << path;
        // The fake writes this file whenever it runs, and the earlier one was removed, so its
        // absence shows that ffmpeg was not started.
        EXPECT_FALSE(fs::exists(args_file)) << path;
    }

    // An ffmpeg that cannot be started gives nothing.
    set_sidecar_path_for_testing("ffmpeg", tmp / "no-such-ffmpeg");
    // This path reached the fake ffmpeg above, so here it is the start that fails, not the check
    // of the input.
    EXPECT_FALSE(print_of(tricky));
    EXPECT_EQ(decodes_left(), std::vector<std::string>{});
}

} // namespace
} // namespace pairwick
