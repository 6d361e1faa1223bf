#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessil/fd.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr std::string_view kJournalFileName = "fs_transactions.journal";

// One running file-operation batch: holds the process-wide batch lock from its journal header
// until the journal is gone, so two batches never share the one journal.
class JournalBatch {
  public:
    JournalBatch(JournalBatch&&) noexcept = default;
    JournalBatch& operator=(JournalBatch&&) noexcept = default;
    ~JournalBatch();

    const std::filesystem::path& path() const { return m_path; }

    // Appends one record (keys in ascending order, compact, one line) after the queued ones, in
    // one write to the journal held open for the batch; failures are ignored.
    void append_record(const nlohmann::json& record);
    // The two records of a move, built without a JSON value: the lines of {"part": part} and
    // {"move": [source, destination]}. A move record is queued for the next append or flush, so
    // that each file of a batch costs one write: until it is written the file's part record
    // stands for it, and the replay puts back a file whose part record has no move record too.
    void append_part_record(std::string_view part);
    void queue_move_record(std::string_view source, std::string_view destination);
    // Writes the queued records.
    void flush();
    // Ends the batch: removes the journal, or empties it when it cannot be removed, so that a
    // finished batch is never rolled back at the next start.
    void finish();

  private:
    friend tessil::ErrorOr<JournalBatch> journal_begin_batch(std::string_view,
                                                             const std::vector<std::string>&,
                                                             const std::filesystem::path&);
    JournalBatch(std::unique_lock<std::mutex> lock, std::filesystem::path path, tessil::OwnedFd fd)
        : m_lock(std::move(lock)), m_path(std::move(path)), m_fd(std::move(fd)) {}

    std::unique_lock<std::mutex> m_lock;
    std::filesystem::path m_path;
    // Opened for appending with the header; a journal removed meanwhile takes the records with it.
    tessil::OwnedFd m_fd;
    std::string m_queued;
};

// Waits for any running batch, then writes the header {"op","status","targets"} as the whole
// journal (created 0600). Fails with the I/O error's display text.
tessil::ErrorOr<JournalBatch> journal_begin_batch(std::string_view kind,
                                                  const std::vector<std::string>& targets,
                                                  const std::filesystem::path& data_dir);

// Puts back the files of an interrupted move batch, the one it was moving when it stopped too,
// so that each ends once, at its source; removes the batch's leftover temporary copies and then
// the journal. Runs at start, before the catalogue opens, in the holder of the instance lock;
// never fails.
void replay_file_journal(const std::filesystem::path& data_dir);

// One journal line as written: compact JSON, keys in ascending byte order, then "\n".
std::string journal_line(const nlohmann::json& record);

} // namespace pairwick
