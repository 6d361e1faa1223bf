#include "scanner/exact_copies.h"

#include <map>
#include <string>
#include <utility>

#include "files/digests.h"
#include "files/file_kind.h"
#include "files/file_reader.h"
#include "files/media_kind.h"
#include "files/path_text.h"
#include "tessil/blake3.h"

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
// cancelled between reads, which sets `cut_short`.
std::string full_digest(std::string const& path, std::atomic<bool> const& cancel, bool& cut_short) {
    auto file = FileReader::open(path);
    if (file.is_error())
        return std::string();
    // The flag is read here rather than by the digest loop, so that a cancel is told apart
    // from a read error.
    uint64_t offset = 0;
    auto digest =
        tessil::blake3_reads_hex([&](std::span<std::byte> buffer) -> tessil::ErrorOr<size_t> {
            if (cancel.load(std::memory_order_seq_cst)) {
                cut_short = true;
                return tessil::Error("cancelled");
            }
            size_t const got = TRY(file.value().read_at(offset, buffer));
            offset += got;
            return got;
        });
    return digest.is_error() ? std::string() : "b3:" + digest.release_value();
}

} // namespace

ExactCopyCheck confirm_exact_copies(std::vector<CatalogueRow> rows,
                                    std::atomic<bool> const& cancel) {
    std::map<std::pair<uint64_t, std::string>, std::vector<size_t>> groups;
    for (size_t index = 0; index < rows.size(); ++index) {
        if (is_partial_digest_candidate(rows[index]))
            groups[{rows[index].size, *rows[index].phash}].push_back(index);
    }
    ExactCopyCheck check;
    for (auto const& [key, members] : groups) {
        if (members.size() < 2)
            continue;
        for (size_t index : members) {
            if (check.cut_short || cancel.load(std::memory_order_seq_cst)) {
                check.cut_short = true;
                break;
            }
            rows[index].phash = full_digest(rows[index].path, cancel, check.cut_short);
        }
        if (check.cut_short)
            break;
    }
    check.rows = std::move(rows);
    return check;
}

} // namespace pairwick
