#include "fileops/file_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fileops/safe_move.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

std::string capture_replay(const fs::path& data_dir) {
    ::testing::internal::CaptureStdout();
    replay_file_journal(data_dir);
    return ::testing::internal::GetCapturedStdout();
}

std::string quoted(const fs::path& path) {
    return nlohmann::json(path.string()).dump();
}

// Writes `journal` with {S}, {D} and {P} standing for the quoted source, destination and part.
void write_journal(const fs::path& data_dir, std::string journal, const fs::path& source,
                   const fs::path& destination, const fs::path& part) {
    for (auto [key, value] :
         {std::pair{"{S}", quoted(source)}, std::pair{"{D}", quoted(destination)},
          std::pair{"{P}", quoted(part)}})
        for (size_t at; (at = journal.find(key)) != std::string::npos;)
            journal.replace(at, 3, value);
    write_file(data_dir / kJournalFileName, journal);
}

} // namespace

TEST(FileJournal, writes_the_batch_and_its_records_as_sorted_compact_lines) {
    TempFolder data;
    auto batch = journal_begin_batch("move", {"/p/a \"1\".jpg", "/p/ж\\b.png"}, data / "nested");
    ASSERT_FALSE(batch.is_error()) << batch.error().text();
    JournalBatch journal = batch.release_value();
    journal.append_record({{"part", "/d/a \"1\".jpg.nx-part"}});
    journal.append_record({{"move", {"/p/a \"1\".jpg", "/d/a \"1\".jpg"}}});

    EXPECT_EQ(read_file(journal.path()),
              "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[\"/p/a \\\"1\\\".jpg\","
              "\"/p/ж\\\\b.png\"]}\n"
              "{\"part\":\"/d/a \\\"1\\\".jpg.nx-part\"}\n"
              "{\"move\":[\"/p/a \\\"1\\\".jpg\",\"/d/a \\\"1\\\".jpg\"]}\n");
    struct stat st {};
    stat(journal.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    journal.finish();
    EXPECT_FALSE(fs::exists(data / "nested" / kJournalFileName));
}

// The records of a move written from texts are the lines of the same records as JSON values,
// whatever the paths hold; a queued move record reaches the file with the next record.
TEST(FileJournal, move_records_from_texts_are_the_json_lines) {
    const std::string paths[] = {
        "/d/plain name-1.jpg",    "/d/a \"1\".jpg",       "/d/back\\slash", "/d/ж/фото.jpg",
        "/d/tab\tand\x01control", "/d/bad \xff\xfe utf8", "/d/del\x7f",     ""};
    for (const std::string& path : paths) {
        TempFolder data;
        auto batch = journal_begin_batch("move", {path}, data.path());
        ASSERT_FALSE(batch.is_error()) << batch.error().text();
        JournalBatch journal = batch.release_value();
        const std::string header = read_file(journal.path());
        journal.queue_move_record(path, "/d/x.jpg");
        EXPECT_EQ(read_file(journal.path()), header) << path;
        journal.append_part_record(path);
        journal.queue_move_record("/s/x.jpg", path);
        journal.flush();
        EXPECT_EQ(read_file(journal.path()), header + journal_line({{"move", {path, "/d/x.jpg"}}}) +
                                                 journal_line({{"part", path}}) +
                                                 journal_line({{"move", {"/s/x.jpg", path}}}))
            << path;
        journal.finish();
    }
}

TEST(FileJournal, the_next_batch_waits_for_the_running_one) {
    TempFolder data;
    auto first = journal_begin_batch("delete", {"/x"}, data.path());
    ASSERT_FALSE(first.is_error());
    std::atomic<bool> second_began{false};
    std::thread other([&] {
        auto second = journal_begin_batch("move", {"/y"}, data.path());
        second_began = true;
        ASSERT_FALSE(second.is_error());
        second.value().finish();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_began);
    EXPECT_NE(read_file(data / kJournalFileName).find("\"delete\""), std::string::npos);
    first.value().finish();
    other.join();
    EXPECT_TRUE(second_began);
}

struct ReplayCase {
    const char* name;
    // The journal; {S} and {D} stand for the source and destination, {P} for the part path.
    std::string journal;
    bool source_before, destination_before, part_before;
    bool source_after, destination_after, part_after;
    std::string printed;
    // The destination holds the source's bytes (a copy in place) rather than other ones.
    bool destination_is_copy = false;
};

class JournalReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(JournalReplay, puts_moved_files_back_and_discards_the_journal) {
    const ReplayCase& c = GetParam();
    TempFolder data;
    const fs::path source = data / "photos/deep/a.jpg";
    const fs::path destination = data / "picked/a.jpg";
    const fs::path part = data / "picked/a.jpg.nx-part";
    fs::create_directories(data / "picked");
    if (c.source_before)
        write_file(source, "original");
    if (c.destination_before)
        write_file(destination, c.destination_is_copy ? "original" : "moved");
    if (c.part_before)
        write_file(part, "half");
    write_journal(data.path(), c.journal, source, destination, part);

    EXPECT_EQ(capture_replay(data.path()), c.printed);
    EXPECT_EQ(fs::exists(source), c.source_after);
    EXPECT_EQ(fs::exists(destination), c.destination_after);
    EXPECT_EQ(fs::exists(part), c.part_after);
    if (c.source_after && !c.source_before) {
        EXPECT_EQ(read_file(source), "moved");
    }
    if (c.source_after && c.source_before) {
        EXPECT_EQ(read_file(source), "original");
    }
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

const std::string kMoveHeader = "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[{S}]}\n";
const std::string kRestored = "TxJournal: restored 1 file(s) from an interrupted move batch\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReplay,
    ::testing::Values(
        ReplayCase{"moved_file_goes_back_with_its_folder",
                   kMoveHeader + "{\"part\":{P}}\n{\"move\":[{S},{D}]}\n", false, true, false, true,
                   false, false, kRestored},
        ReplayCase{"windows_line_ends", "{\"op\":\"move\"}\r\n{\"move\":[{S},{D}]}\r\n", false,
                   true, false, true, false, false, kRestored},
        ReplayCase{"copy_cut_short_removes_the_part", kMoveHeader + "{\"part\":{P}}\n", true, false,
                   true, true, false, false, ""},
        ReplayCase{"copy_in_place_before_source_removed_keeps_both",
                   kMoveHeader + "{\"part\":{P}}\n", true, true, false, true, true, false, ""},
        // Killed between the move and its move record: the move did not complete as far as the
        // journal knows, so nothing is restored; the file stands once, at its destination.
        ReplayCase{"moved_without_its_move_record_stays_moved", kMoveHeader + "{\"part\":{P}}\n",
                   false, true, false, false, true, false, ""},
        ReplayCase{"moved_without_its_move_record_windows_line_ends",
                   "{\"op\":\"move\",\"targets\":[{S}]}\r\n{\"part\":{P}}\r\n", false, true, false,
                   false, true, false, ""},
        // Killed between placing the copy and removing the source: the file ends once, at its
        // source.
        ReplayCase{"copy_in_place_of_a_kept_source_goes", kMoveHeader + "{\"part\":{P}}\n", true,
                   true, false, true, false, false, "", true},
        ReplayCase{"moved_file_and_its_copy_back_end_once",
                   kMoveHeader + "{\"part\":{P}}\n{\"move\":[{S},{D}]}\n", true, true, false, true,
                   false, false, "", true},
        ReplayCase{"part_that_may_be_the_only_copy_stays", kMoveHeader + "{\"part\":{P}}\n", false,
                   false, true, false, false, true, ""},
        // A part of no target of the batch, of a delete batch, or before any header: removed.
        ReplayCase{"part_outside_the_targets_is_removed",
                   "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[]}\n{\"part\":{P}}\n",
                   false, false, true, false, false, false, ""},
        ReplayCase{"part_of_a_delete_batch_is_removed",
                   "{\"op\":\"delete\",\"status\":\"pending\",\"targets\":[{S}]}\n"
                   "{\"part\":{P}}\n",
                   false, false, true, false, false, false, ""},
        ReplayCase{"part_before_any_header_is_removed", "{\"part\":{P}}\n" + kMoveHeader, false,
                   false, true, false, false, false, ""},
        // The path a part line names goes whatever its name.
        ReplayCase{"part_line_with_an_unrelated_name_removes_that_file",
                   kMoveHeader + "{\"part\":{D}}\n", true, true, false, true, false, false, ""},
        ReplayCase{"source_back_again_is_left_alone", kMoveHeader + "{\"move\":[{S},{D}]}\n", true,
                   true, false, true, true, false, ""},
        ReplayCase{"missing_destination_is_skipped", kMoveHeader + "{\"move\":[{S},{D}]}\n", false,
                   false, false, false, false, false, ""},
        ReplayCase{"move_before_any_header_is_skipped", "{\"move\":[{S},{D}]}\n" + kMoveHeader,
                   false, true, false, false, true, false, ""},
        ReplayCase{
            "delete_batch_ignores_moves",
            "{\"op\":\"delete\",\"status\":\"pending\",\"targets\":[]}\n{\"move\":[{S},{D}]}\n",
            false, true, false, false, true, false, ""},
        ReplayCase{"wrong_arity_and_garbage_lines",
                   kMoveHeader + "{\"move\":[{S}]}\n{\"move\":[{S},{D},{S}]}\n{\"move\":[1,2]}\n"
                                 "not json\n{\"move\":[{S},{D}]} trailing\n\n[1]\n",
                   false, true, false, false, true, false, ""},
        ReplayCase{"last_line_without_line_end", kMoveHeader + "{\"move\":[{S},{D}]}", false, true,
                   false, true, false, false, kRestored},
        ReplayCase{"empty_journal", "", false, true, false, false, true, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What an interrupted replay left of one move back across volumes, from the destination in
// /dev/shm (a tmpfs) to the source on the disk: the next replay finishes it.
struct MoveBackCase {
    const char* name;
    // Content before and after; nullptr where the file is missing.
    const char *source_before, *source_part_before;
    bool destination_before;
    const char *source_after, *source_part_after;
    bool destination_after;
    std::string printed;
};

class InterruptedMoveBack : public ::testing::TestWithParam<MoveBackCase> {};

TEST_P(InterruptedMoveBack, is_finished_by_the_next_replay) {
    const MoveBackCase& c = GetParam();
    TempFolder data, memory("/dev/shm");
    const fs::path source = data / "photos/a.jpg";
    const fs::path source_part = data / "photos/a.jpg.nx-part";
    const fs::path destination = memory / "a.jpg";
    fs::create_directories(data / "photos");
    if (c.source_before)
        write_file(source, c.source_before);
    if (c.source_part_before)
        write_file(source_part, c.source_part_before);
    if (c.destination_before)
        write_file(destination, "moved file");
    write_journal(data.path(), kMoveHeader + "{\"part\":{P}}\n{\"move\":[{S},{D}]}\n", source,
                  destination, part_path_of(destination));

    EXPECT_EQ(capture_replay(data.path()), c.printed);
    EXPECT_EQ(fs::exists(source), c.source_after != nullptr);
    if (c.source_after) {
        EXPECT_EQ(read_file(source), c.source_after);
    }
    EXPECT_EQ(fs::exists(source_part), c.source_part_after != nullptr);
    if (c.source_part_after) {
        EXPECT_EQ(read_file(source_part), c.source_part_after);
    }
    EXPECT_EQ(fs::exists(destination), c.destination_after);
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedMoveBack,
    ::testing::Values(
        MoveBackCase{"copy_cut_short_at_the_source", nullptr, "moved f", true, "moved file",
                     nullptr, false, kRestored},
        // Cut off between the copy's rename and the destination's removal: the file ends once,
        // at its source.
        MoveBackCase{"copy_in_place_before_the_destination_went", "moved file", nullptr, true,
                     "moved file", nullptr, false, ""},
        // Not ours to remove: the part may be the only copy, or the source is another file.
        MoveBackCase{"part_without_the_destination_stays", nullptr, "moved f", false, nullptr,
                     "moved f", false, ""},
        MoveBackCase{"part_beside_another_source_stays", "other file", "moved f", true,
                     "other file", "moved f", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Files of one batch that share a final name: each part record belongs to its own file, also
// after the name it first tried was taken; the one without its move record stays moved.
TEST(FileJournalReplay, part_records_belong_to_their_own_files) {
    TempFolder data, memory("/dev/shm");
    const fs::path first = data / "a/x.jpg", second = data / "b/x.jpg", third = data / "c/x.jpg";
    const fs::path dest = memory.path();
    // First and second moved and recorded, the second under another name; third moved under a
    // second name after a foreign file took its first one, cut off before its record.
    write_file(dest / "x.jpg", "first");
    write_file(dest / "x_0123abcd.jpg", "second");
    write_file(dest / "x_89abcdef.jpg", "theirs");
    write_file(dest / "x_fedcba98.jpg", "third");
    fs::create_directories(data / "c");
    const auto quote = [](const fs::path& path) { return quoted(path); };
    write_file(data / kJournalFileName,
               "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[" + quote(first) + "," +
                   quote(second) + "," + quote(third) +
                   "]}\n{\"part\":" + quote(dest / "x.jpg.nx-part") + "}\n{\"move\":[" +
                   quote(first) + "," + quote(dest / "x.jpg") +
                   "]}\n{\"part\":" + quote(dest / "x_0123abcd.jpg.nx-part") + "}\n{\"move\":[" +
                   quote(second) + "," + quote(dest / "x_0123abcd.jpg") +
                   "]}\n{\"part\":" + quote(dest / "x_89abcdef.jpg.nx-part") +
                   "}\n{\"part\":" + quote(dest / "x_fedcba98.jpg.nx-part") + "}\n");

    EXPECT_EQ(capture_replay(data.path()),
              "TxJournal: restored 2 file(s) from an interrupted move batch\n");
    EXPECT_EQ(read_file(first), "first");
    EXPECT_EQ(read_file(second), "second");
    EXPECT_FALSE(fs::exists(third));
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"x_89abcdef.jpg", "x_fedcba98.jpg"}));
    EXPECT_EQ(read_file(dest / "x_89abcdef.jpg"), "theirs");
    EXPECT_EQ(read_file(dest / "x_fedcba98.jpg"), "third");
}

// Killed while copying the third of three files: the two moved ones go back, the third never
// left its source and loses its half copy.
TEST(FileJournalReplay, two_of_three_moves_done) {
    TempFolder data, memory("/dev/shm");
    const fs::path sources[] = {data / "a/1.jpg", data / "b/2.jpg", data / "c/3.jpg"};
    const fs::path dest = memory.path();
    write_file(dest / "1.jpg", "one");
    write_file(dest / "2.jpg", "two");
    write_file(sources[2], "three");
    write_file(dest / "3.jpg.nx-part", "thr");
    std::string journal = "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[" +
                          quoted(sources[0]) + "," + quoted(sources[1]) + "," + quoted(sources[2]) +
                          "]}\r\n";
    for (int i = 0; i < 2; ++i)
        journal += "{\"part\":" + quoted(dest / (sources[i].filename().string() + ".nx-part")) +
                   "}\r\n{\"move\":[" + quoted(sources[i]) + "," +
                   quoted(dest / sources[i].filename()) + "]}\r\nnot a record\r\n";
    journal += "{\"part\":" + quoted(dest / "3.jpg.nx-part") + "}\r\n";
    write_file(data / kJournalFileName, journal);

    EXPECT_EQ(capture_replay(data.path()),
              "TxJournal: restored 2 file(s) from an interrupted move batch\n");
    EXPECT_EQ(read_file(sources[0]), "one");
    EXPECT_EQ(read_file(sources[1]), "two");
    EXPECT_EQ(read_file(sources[2]), "three");
    EXPECT_EQ(names_in(dest), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

TEST(FileJournalReplay, an_unreadable_journal_stays_for_the_next_start) {
    TempFolder data;
    write_file(data / kJournalFileName, "{\"op\":\"move\"}\n\xff\xfe\n");
    EXPECT_EQ(capture_replay(data.path()), "");
    EXPECT_TRUE(fs::exists(data / kJournalFileName));
    EXPECT_EQ(capture_replay(data / "no-such-folder"), "");
}
