#include "scanner/row_reuse.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "files/file_kind.h"
#include "files/media_kind.h"
#include "files/path_text.h"
#include "tessil/log.h"
#include "tessil/panic.h"

namespace pairwick {

namespace {

bool is_failure_marker(std::string_view resolution) {
    return resolution.empty() || resolution == "-" || resolution == "0x0" ||
           resolution == "Unknown";
}

bool is_visual_extension(std::string_view lower_extension) {
    FileKind const kind = file_kind_of_extension(lower_extension);
    return kind == FileKind::Photo || kind == FileKind::Video || lower_extension == "pdf" ||
           lower_extension == "cbz";
}

} // namespace

bool is_row_reusable(CatalogueRow const& row, FileSizeAndMtime file,
                     std::string_view lower_extension, double now) {
    if (row.size != file.size || !is_same_mtime(row.mtime, file.mtime))
        return false;
    bool const recently_tried = now - row.last_scan < kFailedRetrySeconds;
    if (is_visual_extension(lower_extension))
        return row.vectors.has_value() || (is_failure_marker(row.resolution) && recently_tried);
    if (row.vectors)
        return true;
    // Also a failed digest (empty text) is kept: it never matches, and other files are not
    // retried on a clock.
    return !has_plain_digest(lower_extension, row.phash);
}

namespace {

// What the pass found for one walked file before its row is looked up.
struct WalkedFile {
    FileSizeAndMtime file;
    std::string extension;
    bool skipped{false};
};

WalkedFile look_at(std::string const& path, FileSizeAndMtime facts) {
    WalkedFile walked;
    // Catalogue keys are exact texts: a name that is not UTF-8 is never keyed lossily.
    if (!is_valid_utf8(path)) {
        walked.skipped = true;
        return walked;
    }
    walked.file = facts;
    walked.extension = lower_extension_of(path).value_or(std::string());
    return walked;
}

} // namespace

tessil::ErrorOr<ScanStageLists> build_stage_lists(CatalogueDb& db,
                                                  std::vector<std::string> const& walked,
                                                  std::span<FileSizeAndMtime const> facts,
                                                  std::atomic<bool> const& cancel) {
    if (facts.size() != walked.size())
        tessil::panic(
            fmt::format("{} walked files with the facts of {}", walked.size(), facts.size()));
    double const now = now_unix_seconds();
    // Extensions on the data-parallel pool; the walk has read the sizes and times already.
    std::vector<WalkedFile> files(walked.size());
    std::atomic<bool> saw_cancel{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, walked.size(), 64),
                      [&](tbb::blocked_range<size_t> const& range) {
                          for (size_t i = range.begin(); i != range.end(); ++i) {
                              if (cancel.load(std::memory_order_seq_cst)) {
                                  saw_cancel = true;
                                  return;
                              }
                              files[i] = look_at(walked[i], facts[i]);
                          }
                      });
    if (saw_cancel)
        return tessil::Error(kScanCancelled);

    // The rows are read in key order, merged with the sorted walk, rather than looked up one
    // by one; a path walked twice is read once.
    std::vector<size_t> order;
    order.reserve(walked.size());
    for (size_t i = 0; i < walked.size(); ++i) {
        if (files[i].skipped)
            tessil::log_error_line(
                fmt::format("[scan] skip name that is not UTF-8: {}", lossy_utf8(walked[i])));
        else
            order.push_back(i);
    }
    // Equal paths share one key whatever their order, so the sort need not be stable.
    tbb::parallel_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return walked[a] < walked[b]; });
    // `order[key_start[k]]` up to `order[key_start[k + 1]]` are the walked files of key k.
    std::vector<std::string_view> keys;
    std::vector<size_t> key_start;
    keys.reserve(order.size());
    for (size_t position = 0; position < order.size(); ++position) {
        std::string const& path = walked[order[position]];
        if (keys.empty() || keys.back() != path) {
            keys.push_back(path);
            key_start.push_back(position);
        }
    }
    key_start.push_back(order.size());
    if (cancel.load(std::memory_order_seq_cst))
        return tessil::Error(kScanCancelled);

    // Each row goes straight to the slot of its walked file when the file keeps it, so that
    // every row is held once; a path walked twice gets a copy for each but the last. Rows of
    // different keys arrive on several threads and touch different slots.
    std::vector<CatalogueRow> kept(walked.size());
    std::vector<uint8_t> reused(walked.size(), 0);
    catalogue_read_sorted(db, keys, [&](size_t key, CatalogueRow&& row) {
        size_t const last = key_start[key + 1] - 1;
        for (size_t position = key_start[key]; position <= last; ++position) {
            size_t const i = order[position];
            if (!is_row_reusable(row, files[i].file, files[i].extension, now))
                continue;
            reused[i] = 1;
            if (position == last)
                kept[i] = std::move(row);
            else
                kept[i] = row;
        }
    });
    if (cancel.load(std::memory_order_seq_cst))
        return tessil::Error(kScanCancelled);

    // The kept rows close up in walk order within the same list.
    ScanStageLists lists;
    size_t reused_count = 0;
    for (size_t i = 0; i < walked.size(); ++i) {
        WalkedFile const& file = files[i];
        if (file.skipped)
            continue;
        std::string const& extension = file.extension;
        if (reused[i]) {
            if (extension == "pdf" && !kept[i].text_fp)
                lists.text_fingerprint_indices.push_back(reused_count);
            if (reused_count != i)
                kept[reused_count] = std::move(kept[i]);
            ++reused_count;
            continue;
        }
        std::string const& path = walked[i];
        FileKind const kind = file_kind_of_extension(extension);
        if (kind == FileKind::Photo)
            lists.photos.push_back(path);
        else if (kind == FileKind::Video)
            lists.videos.push_back(path);
        else if (extension == "pdf" || extension == "cbz")
            lists.documents.push_back(path);
        else
            lists.others.push_back(path);
    }
    kept.resize(reused_count);
    lists.reused_rows = std::move(kept);
    return lists;
}

namespace {

struct NamedList {
    WorkList list;
    char const* name;
    std::vector<std::string> ScanStageLists::*files;
};

constexpr NamedList kWorkLists[] = {
    {WorkList::Photos, "photos", &ScanStageLists::photos},
    {WorkList::Videos, "videos", &ScanStageLists::videos},
    {WorkList::Documents, "documents", &ScanStageLists::documents},
    {WorkList::Others, "others", &ScanStageLists::others},
};

} // namespace

void drop_lists_without_stage(ScanStageLists& lists) {
    for (NamedList const& named : kWorkLists) {
        std::vector<std::string>& files = lists.*named.files;
        if (has_stage(named.list) || files.empty())
            continue;
        tessil::log_error_line(fmt::format(
            "[scan] {}: {} file(s) skipped, not analysed in this build", named.name, files.size()));
        files.clear();
    }
}

uint64_t files_to_process(ScanStageLists const& lists) {
    uint64_t count = lists.reused_rows.size();
    for (NamedList const& named : kWorkLists)
        count += (lists.*named.files).size();
    return count;
}

std::vector<TextFingerprintJob>
prepare_text_fingerprint_jobs(std::vector<size_t> const& indices,
                              std::vector<CatalogueRow> const& reused_rows) {
    std::vector<TextFingerprintJob> jobs;
    jobs.reserve(indices.size());
    for (size_t index : indices)
        jobs.push_back({index, reused_rows.at(index).path});
    return jobs;
}

void apply_text_fingerprints(CatalogueDb& db, ScanStageLists& lists,
                             std::vector<TextFingerprintResult> results) {
    std::vector<CatalogueRow> updates;
    updates.reserve(results.size());
    for (auto& [index, fingerprint] : results) {
        auto& row = lists.reused_rows.at(index);
        row.text_fp = std::move(fingerprint);
        updates.push_back(row);
    }
    (void)catalogue_upsert_batch(db, updates);
}

ExistingPaths existing_paths_from_list(std::vector<std::string> const& walked) {
    ExistingPaths existing;
    existing.reserve(walked.size());
    for (auto const& path : walked)
        existing.insert(path);
    return existing;
}

std::string index_summary_line(size_t walked_count, ScanStageLists const& lists, double seconds) {
    return fmt::format("[scan] index+cache: {} файлов всего · {} из кэша · к обработке "
                       "{}ф/{}в/{}док/{}др · {:.2f}s",
                       walked_count, lists.reused_rows.size(), lists.photos.size(),
                       lists.videos.size(), lists.documents.size(), lists.others.size(), seconds);
}

} // namespace pairwick
