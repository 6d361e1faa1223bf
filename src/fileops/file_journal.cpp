#include "fileops/file_journal.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops/safe_move.h"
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

// The source a leftover "<destination>.nx-part" belongs to: the target with the destination's
// final name, or the one it was renamed from ("{stem}_{8 hex}[.ext]").
std::optional<fs::path> source_of_part(const fs::path& destination,
                                       const std::vector<std::string>& targets) {
    const std::string name = destination.filename().string();
    for (const auto& target : targets) {
        fs::path source(target);
        const std::string source_name = source.filename().string();
        if (source_name == name)
            return source;
        fs::path stem = source.stem(), extension = source.extension();
        std::string prefix = (stem.empty() ? std::string("file") : stem.string()) + "_";
        std::string suffix = extension.string();
        if (name.size() == prefix.size() + 8 + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix)) {
            std::string_view digits(name.data() + prefix.size(), 8);
            if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos)
                return source;
        }
    }
    return std::nullopt;
}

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

} // namespace

std::string journal_line(const nlohmann::json& record) {
    // nlohmann::json keeps object keys in std::map order: ascending bytes.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

JournalBatch::~JournalBatch() = default;

void JournalBatch::append_record(const nlohmann::json& record) const {
    auto fd = tessil::open_fd(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd.is_error())
        return;
    (void)tessil::write_all(fd.value().get(), journal_line(record));
}

void JournalBatch::finish() {
    if (!m_lock.owns_lock())
        return;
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
    tessil::OwnedFd fd =
        TRY(tessil::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::fchmod(fd.get(), 0600);
    int const error = tessil::write_all(fd.get(), journal_line(header));
    fd.reset();
    if (error != 0)
        return tessil::os_error(error);
    return JournalBatch(std::move(lock), path);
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
    size_t restored = 0;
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
            // Remove a leftover copy only where it cannot be the last copy of the file: its
            // final name is missing and its source is still there.
            fs::path part_path(part->get<std::string>());
            fs::path destination = part_path;
            const std::string name = destination.filename().string();
            if (name.ends_with(".nx-part")) {
                destination.replace_filename(name.substr(0, name.size() - 8));
                auto source = source_of_part(destination, targets);
                if (!exists_following_links(destination) && source &&
                    exists_following_links(*source))
                    ::unlink(part_path.c_str());
            }
        }
        auto move = record.find("move");
        if (!move_batch || move == record.end() || !move->is_array() || move->size() != 2)
            continue;
        fs::path source(text_or_empty((*move)[0]));
        fs::path destination(text_or_empty((*move)[1]));
        if (!exists_following_links(destination) || exists_following_links(source))
            continue;
        // A move back cut off while copying leaves "<source>.nx-part", which would block every
        // later one. With the destination still there and the source missing it is no file's
        // only copy: a source goes only after its copy has taken its final name.
        const fs::path source_part = part_path_of(source);
        if (is_plain_file(source_part))
            ::unlink(source_part.c_str());
        std::error_code ignored;
        fs::create_directories(source.parent_path(), ignored);
        auto moved = move_file_safely(destination, source);
        if (!moved.is_error() && moved.value() == MoveOutcome::Moved)
            ++restored;
    }
    if (restored > 0)
        tessil::log_output_line(
            fmt::format("TxJournal: restored {} file(s) from an interrupted move batch", restored));
    ::unlink(path.c_str());
}

} // namespace pairwick
