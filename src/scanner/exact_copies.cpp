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

enum class FullDigest { Done, Failed, Cancelled };

// One buffer for the whole check; the cancel flag is read before every read.
FullDigest full_digest(std::string const& path, std::vector<std::byte>& buffer,
                       std::atomic<bool> const& cancel, std::string& digest) {
    auto file = FileReader::open(path);
    if (file.is_error())
        return FullDigest::Failed;
    tessil::Blake3Hasher hasher;
    uint64_t offset = 0;
    while (true) {
        if (cancel.load(std::memory_order_seq_cst))
            return FullDigest::Cancelled;
        auto got = file.value().read_at(offset, buffer);
        if (got.is_error())
            return FullDigest::Failed;
        if (got.value() == 0)
            break;
        hasher.update(std::span(buffer.data(), got.value()));
        offset += got.value();
    }
    digest = "b3:" + hasher.finalize_hex();
    return FullDigest::Done;
}

} // namespace

std::vector<CatalogueRow> confirm_exact_copies(std::vector<CatalogueRow> rows,
                                               std::atomic<bool> const& cancel) {
    std::map<std::pair<uint64_t, std::string>, std::vector<size_t>> groups;
    for (size_t index = 0; index < rows.size(); ++index) {
        if (is_partial_digest_candidate(rows[index]))
            groups[{rows[index].size, *rows[index].phash}].push_back(index);
    }
    std::vector<std::byte> buffer;
    for (auto const& [key, members] : groups) {
        if (members.size() < 2)
            continue;
        if (buffer.empty())
            buffer.resize(kSampleBytes);
        for (size_t index : members) {
            if (cancel.load(std::memory_order_seq_cst))
                return rows;
            std::string digest;
            switch (full_digest(rows[index].path, buffer, cancel, digest)) {
            case FullDigest::Done:
                rows[index].phash = std::move(digest);
                break;
            case FullDigest::Failed:
            case FullDigest::Cancelled:
                rows[index].phash = std::string();
                break;
            }
        }
    }
    return rows;
}

} // namespace pairwick
