#include "fileops/file_journal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops/safe_move.h"
#include "files/digests.h"
#include "files/path_text.h"
#include "tessil/fd.h"
#include "tessil/log.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::ErrorOr;

namespace {

std::mutex& batch_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string text_or_empty(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Whether `name` is a destination name the move job gives `source`: its own final name, or the
// one it takes when that is taken ("{stem}_{8 hex}[.ext]").
enum class NameMatch { None, Plain, Renamed };

NameMatch destination_name_match(const std::string& name, const fs::path& source) {
    if (source.filename().string() == name)
        return NameMatch::Plain;
    fs::path stem = source.stem(), extension = source.extension();
    std::string prefix = (stem.empty() ? std::string("file") : stem.string()) + "_";
    std::string suffix = extension.string();
    if (name.size() == prefix.size() + 8 + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
        std::string_view digits(name.data() + prefix.size(), 8);
        if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos)
            return NameMatch::Renamed;
    }
    return NameMatch::None;
}

// `copy` is a second, whole copy of `original`: two plain files of the same bytes. One file under
// two names is not, nor is anything that is not a plain file.
bool is_duplicate_of(const fs::path& copy, const fs::path& original) {
    struct stat a {};
    struct stat b {};
    if (::lstat(copy.c_str(), &a) != 0 || ::lstat(original.c_str(), &b) != 0)
        return false;
    if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size ||
        (a.st_dev == b.st_dev && a.st_ino == b.st_ino))
        return false;
    auto copy_hash = full_content_hash(copy.string());
    auto original_hash = full_content_hash(original.string());
    return !copy_hash.is_error() && !original_hash.is_error() &&
           copy_hash.value() == original_hash.value();
}

// A move killed between placing its copy and removing the source, in either direction, leaves
// the file whole at both places: the copy at `destination` goes, so that the file ends once.
void drop_duplicate_copy(const fs::path& source, const fs::path& destination) {
    if (is_duplicate_of(destination, source))
        ::unlink(destination.c_str());
}

// Brings a file that a move record names back to its source: a file found only at its
// destination moves back. True when it moved.
bool put_back(const fs::path& source, const fs::path& destination) {
    if (!exists_following_links(destination))
        return false;
    if (exists_following_links(source)) {
        drop_duplicate_copy(source, destination);
        return false;
    }
    // A move back cut off while copying leaves "<source>.nx-part", which would block every
    // later one. With the destination still there and the source missing it is no file's
    // only copy: a source goes only after its copy has taken its final name.
    const fs::path source_part = part_path_of(source);
    if (is_plain_file(source_part))
        ::unlink(source_part.c_str());
    std::error_code ignored;
    fs::create_directories(source.parent_path(), ignored);
    auto moved = move_file_safely(destination, source);
    return !moved.is_error() && moved.value() == MoveOutcome::Moved;
}

// The file a move batch was working on when its part record was written: the job goes through
// its targets in order and writes a part record before each attempt and a move record after the
// file moved, so a part record belongs to the target of the attempt before it (another name
// after a taken one) or to a later target. A part record without its move record is a move that
// did not complete: nothing is restored for it; only a whole second copy of the file goes.
struct InFlight {
    size_t target;
    fs::path destination;
};

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// `text` as a JSON string, as journal_line writes it: printable ASCII without a quotation mark
// or reverse solidus stands as it is; anything else goes through the JSON library.
void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

} // namespace

std::string journal_line(const nlohmann::json& record) {
    // nlohmann::json keeps object keys in std::map order: ascending bytes.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

JournalBatch::~JournalBatch() = default;

void JournalBatch::append_record(const nlohmann::json& record) {
    m_queued += journal_line(record);
    flush();
}

void JournalBatch::append_part_record(std::string_view part) {
    m_queued += "{\"part\":";
    append_json_string(m_queued, part);
    m_queued += "}\n";
    flush();
}

void JournalBatch::queue_move_record(std::string_view source, std::string_view destination) {
    m_queued += "{\"move\":[";
    append_json_string(m_queued, source);
    m_queued += ',';
    append_json_string(m_queued, destination);
    m_queued += "]}\n";
}

void JournalBatch::flush() {
    if (m_fd.get() >= 0 && !m_queued.empty())
        (void)tessil::write_all(m_fd.get(), m_queued);
    m_queued.clear();
}

void JournalBatch::finish() {
    if (!m_lock.owns_lock())
        return;
    m_queued.clear();
    m_fd.reset();
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        (void)tessil::open_fd(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    m_lock.unlock();
}

ErrorOr<JournalBatch> journal_begin_batch(std::string_view kind,
                                          const std::vector<std::string>& targets,
                                          const fs::path& data_dir) {
    std::unique_lock lock(batch_mutex());
    const fs::path path = data_dir / kJournalFileName;
    std::error_code ignored;
    fs::create_directories(data_dir, ignored);

    nlohmann::json header = {{"op", kind}, {"status", "pending"}, {"targets", targets}};
    tessil::OwnedFd fd = TRY(
        tessil::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    ::fchmod(fd.get(), 0600);
    int const error = tessil::write_all(fd.get(), journal_line(header));
    if (error != 0)
        return tessil::os_error(error);
    return JournalBatch(std::move(lock), path, std::move(fd));
}

void replay_file_journal(const fs::path& data_dir) {
    const fs::path path = data_dir / kJournalFileName;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return;
    const std::string text = buffer.str();
    if (!is_valid_utf8(text))
        return;

    bool move_batch = false;
    std::vector<std::string> targets;
    // The first target the next file's records can belong to.
    size_t next_target = 0;
    std::optional<InFlight> in_flight;
    size_t restored = 0;
    auto settle_in_flight = [&] {
        if (in_flight) {
            drop_duplicate_copy(targets[in_flight->target], in_flight->destination);
            next_target = in_flight->target + 1;
        }
        in_flight.reset();
    };
    for (std::string_view line : split_lines(text)) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object())
            continue;
        if (auto op = record.find("op"); op != record.end() && *op == "move") {
            move_batch = true;
            if (auto list = record.find("targets"); list != record.end() && list->is_array())
                for (const auto& target : *list)
                    targets.push_back(text_or_empty(target));
        }
        if (auto part = record.find("part"); part != record.end() && part->is_string()) {
            fs::path part_path(part->get<std::string>());
            fs::path destination = part_path;
            const std::string name = destination.filename().string();
            std::optional<size_t> target;
            if (move_batch && name.ends_with(".nx-part")) {
                destination.replace_filename(name.substr(0, name.size() - 8));
                const std::string final_name = destination.filename().string();
                // Another name for the same file follows only a name that was taken.
                if (in_flight && exists_following_links(in_flight->destination) &&
                    destination_name_match(final_name, targets[in_flight->target]) ==
                        NameMatch::Renamed) {
                    target = in_flight->target;
                } else {
                    settle_in_flight();
                    for (size_t i = next_target; i < targets.size() && !target; ++i)
                        if (destination_name_match(final_name, targets[i]) != NameMatch::None)
                            target = i;
                }
            }
            // Every part the journal names goes, but one that may be the last copy of its file:
            // a copy of a target whose source and final name are both missing.
            const bool may_be_last_copy = target && !exists_following_links(destination) &&
                                          !exists_following_links(targets[*target]);
            if (!may_be_last_copy)
                ::unlink(part_path.c_str());
            if (target)
                in_flight = InFlight{*target, destination};
        }
        auto move = record.find("move");
        if (!move_batch || move == record.end() || !move->is_array() || move->size() != 2)
            continue;
        fs::path source(text_or_empty((*move)[0]));
        fs::path destination(text_or_empty((*move)[1]));
        if (in_flight && in_flight->destination == destination &&
            fs::path(targets[in_flight->target]) == source) {
            next_target = in_flight->target + 1;
            in_flight.reset();
        } else {
            settle_in_flight();
        }
        if (put_back(source, destination))
            ++restored;
    }
    settle_in_flight();
    if (restored > 0)
        tessil::log_output_line(
            fmt::format("TxJournal: restored {} file(s) from an interrupted move batch", restored));
    ::unlink(path.c_str());
}

} // namespace pairwick
