#include "scanner/exact_copies.h"

#include <map>
#include <string>
#include <utility>

#include "files/digests.h"
#include "files/file_kind.h"
#include "files/file_reader.h"
#include "files/media_kind.h"
#include "files/path_text.h"

namespace pairwick {

namespace {

bool is_partial_digest_candidate(CatalogueRow const& row) {
    if (!row.phash || row.phash->empty() || row.phash->starts_with("afp:") ||
        row.size < kSmallestRehashedBytes)
        return false;
    if (row.size > kSampleAboveBytes)
        return true;
    if (media_kind_of_path(row.path) != MediaKind::Other)
        return true;
    auto const extension = lower_extension_of(row.path);
    return extension && is_audio_extension(*extension);
}

// "b3:" and the digest of every byte; empty when the file cannot be read or the check is
// cancelled between reads.
std::string full_digest(std::string const& path, std::atomic<bool> const& cancel) {
    auto file = FileReader::open(path);
    if (file.is_error())
        return std::string();
    auto digest = whole_file_hash(file.value(), &cancel);
    return digest.is_error() ? std::string() : "b3:" + digest.release_value();
}

} // namespace

std::vector<CatalogueRow> confirm_exact_copies(std::vector<CatalogueRow> rows,
                                               std::atomic<bool> const& cancel) {
    std::map<std::pair<uint64_t, std::string>, std::vector<size_t>> groups;
    for (size_t index = 0; index < rows.size(); ++index) {
        if (is_partial_digest_candidate(rows[index]))
            groups[{rows[index].size, *rows[index].phash}].push_back(index);
    }
    for (auto const& [key, members] : groups) {
        if (members.size() < 2)
            continue;
        for (size_t index : members) {
            if (cancel.load(std::memory_order_seq_cst))
                return rows;
            rows[index].phash = full_digest(rows[index].path, cancel);
        }
    }
    return rows;
}

} // namespace pairwick
