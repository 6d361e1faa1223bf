/*
 * Exercises the debug log from the text of one record up to the file on disk: the echo on standard
 * error, the file's mode and the rotation into a backup. Each test works in its own temporary
 * folder, and the echo is caught by pointing the standard error descriptor at a file while the
 * call runs.
 */
#include "app/diagnostics/frontend_log.h"

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_folder.h"
namespace pairwick {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// What one call writes on standard error.
std::string stderr_of(const std::function<void()>& action) {
    const testing::TempFolder folder;
    const fs::path capture = folder / "stderr";
    int file = ::open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The duplicate keeps the original standard error open while its descriptor points at the
    // capture file, so it can be put back before the capture is read.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    action();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    return read_file(capture);
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

class FrontendLog : public ::testing::Test {
  protected:
    const testing::TempFolder m_dir;
    fs::path log() const { return m_dir / "video_debug.log"; }
    fs::path backup() const { return m_dir / "video_debug.log.bak"; }
};

TEST_F(FrontendLog, record_format) {
    EXPECT_EQ(frontend_log_record(1700000000123, "hello"), "[1700000000123] hello\n");
    // Only the first line of a text carries the time; later lines stand as they are, and one
    // newline closes the record.
    EXPECT_EQ(frontend_log_record(5, "a\nb\nc"), "[5] a\nb\nc\n");
    EXPECT_EQ(frontend_log_record(0, ""), "[0] \n");
    // A time before the epoch gives 0 instead of wrapping to a huge unsigned number, and a part of
    // a millisecond is dropped: 1,234,567 microseconds give 1234.
    EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::seconds(-3))), 0u);
    EXPECT_EQ(
        unix_millis(std::chrono::system_clock::time_point(std::chrono::microseconds(1'234'567))),
        1234u);
}

TEST_F(FrontendLog, outside_debug_mode_nothing_is_written) {
    std::string echoed = stderr_of([&] { append_frontend_log(m_dir, "quiet", false); });
    EXPECT_EQ(echoed, "");
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(FrontendLog, debug_mode_echoes_and_appends_records) {
    std::string echoed = stderr_of([&] {
        append_frontend_log(m_dir, "line one\nline two\nline three", true);
        append_frontend_log(m_dir, "", true);
    });
    std::string text = read_file(log());
    EXPECT_TRUE(std::regex_match(text, std::regex("\\[\\d{13}\\] line one\nline two\nline three\n"
                                                  "\\[\\d{13}\\] \n")))
        << text;
    // The echo is the file's text with "[FE] " before each record, not before each line. "three\n"
    // has six characters, so + 6 cuts the text right where the second record begins.
    EXPECT_EQ(echoed, "[FE] " + text.substr(0, text.find("three\n") + 6) + "[FE] " +
                          text.substr(text.find("three\n") + 6));
    EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(FrontendLog, existing_log_keeps_its_mode) {
    std::ofstream(log()) << "old\n";
    ::chmod(log().c_str(), 0644);
    stderr_of([&] { append_frontend_log(m_dir, "more", true); });
    EXPECT_EQ(mode_of(log()), 0644u);
    EXPECT_TRUE(read_file(log()).starts_with("old\n["));
}

TEST_F(FrontendLog, rotates_only_above_one_mebibyte) {
    std::ofstream(backup()) << "previous backup";
    // truncate does not create a file, so its failure proves that the log is missing; the next
    // line then creates an empty one that can be grown.
    ASSERT_EQ(::truncate(log().c_str(), 0), -1); // no log yet
    std::ofstream(log()).close();
    ASSERT_EQ(::truncate(log().c_str(), 1'048'576), 0);
    // The size is judged before the record is added: at exactly 1,048,576 bytes the log is not yet
    // too big, so it grows past the limit and the backup stays as it was.
    stderr_of([&] { append_frontend_log(m_dir, "stays", true); });
    EXPECT_GT(fs::file_size(log()), 1'048'576u);
    EXPECT_EQ(read_file(backup()), "previous backup");

    // One byte above the limit is enough: the next append moves the whole log over the previous
    // backup and starts a new one with just its own record.
    ASSERT_EQ(::truncate(log().c_str(), 1'048'577), 0);
    stderr_of([&] { append_frontend_log(m_dir, "fresh", true); });
    EXPECT_EQ(fs::file_size(backup()), 1'048'577u);
    EXPECT_TRUE(std::regex_match(read_file(log()), std::regex("\\[\\d+\\] fresh\n")));
}

TEST_F(FrontendLog, unwritable_folder_still_echoes_and_replies_null) {
    fs::path missing = m_dir / "missing";
    // Starting from an error shows that the null reply further down really came from the command.
    tessil::ErrorOr<tessil::Json> reply = tessil::Error("unset");
    std::string echoed = stderr_of([&] {
        append_frontend_log(missing, "lost", true);
        reply = frontend_log_command(missing, "via command");
    });
    // Only the start is matched, because the command takes no debug argument and may or may not
    // add an echo of its own.
    EXPECT_TRUE(std::regex_search(echoed, std::regex("^\\[FE\\] \\[\\d+\\] lost\n")));
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_FALSE(reply.is_error());
    EXPECT_TRUE(reply.value().is_null());
}

} // namespace
} // namespace pairwick
