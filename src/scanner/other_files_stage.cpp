/*
 * Turns the remaining files of a scan into catalogue rows: it digests them, groups audio of equal
 * content, prints each group once, then builds and writes the rows. The steps depend on this
 * order, because groups hold indices into the digest list and prints run parallel to the groups.
 * The digest list is shared read-only between the blocking jobs. A cancel seen between the steps
 * ends the stage with an error before a row is written.
 */
#include "scanner/other_files_stage.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "files/digests.h"
#include "files/file_reader.h"
#include "files/path_text.h"
#include "scanner/exact_copies.h"
#include "scanner/row_reuse.h"
#include "scanner/video_stage.h"
#include "tessil/log.h"
#include "tessil/parallel.h"
#include "tessil/text.h"

namespace pairwick {

using tessil::Error;

namespace {

constexpr size_t kMinAudioPrintPermits = 2;
constexpr size_t kMaxAudioPrintPermits = 8;

// Gives nothing both when the file cannot be opened and when its digest fails; the grouping then
// keeps that file apart.
std::optional<std::string> full_digest_of(const std::string& path,
                                          const std::atomic<bool>& cancel) {
    auto file = FileReader::open(path);
    if (file.is_error())
        return std::nullopt;
    auto digest = whole_file_hash(file.value(), &cancel);
    if (digest.is_error())
        return std::nullopt;
    return digest.release_value();
}

// `print`: the print of the item's audio content, when it has one.
CatalogueRow other_file_row(const OtherFileDigest& item, const AudioFingerprint* print) {
    CatalogueRow row;
    row.path = lossy_utf8(item.path);
    row.resolution = "-";
    row.codec = "";
    // A print takes the place of the digest and brings the duration with it. Other files, and
    // audio whose print failed, keep the digest and a duration of 0.
    row.phash = print ? print->print : item.digest;
    row.size = item.size;
    row.mtime = item.mtime;
    row.duration = print ? print->duration : 0;
    row.sharpness = 0;
    row.fps = 0;
    row.last_scan = now_unix_seconds();
    row.similarity = 0;
    return row;
}

} // namespace

// One core gives 2 permits, six give 6 and thirty-two give 8.
size_t audio_print_permits(size_t cores) {
    return std::clamp(cores, kMinAudioPrintPermits, kMaxAudioPrintPermits);
}

// Groups by quick digest first and splits by full digest only where the quick one may not be
// enough. Each audio item with a digest lands in exactly one group, and no group is empty; other
// items are in none.
std::vector<std::vector<size_t>> audio_content_groups(const std::vector<OtherFileDigest>& digests,
                                                      const std::atomic<bool>& cancel) {
    // By quick digest, in the order each was first seen.
    std::vector<std::vector<size_t>> by_quick;
    // The keys are views into the strings of `digests`, which must stay unchanged while this map
    // lives.
    std::unordered_map<std::string_view, size_t> quick_slot;
    for (size_t index = 0; index < digests.size(); ++index) {
        const OtherFileDigest& item = digests[index];
        if (!item.is_audio || item.digest.empty())
            continue;
        // The current size is the slot a new digest will get; for a known digest it is ignored and
        // the old slot is kept.
        auto [at, added] = quick_slot.try_emplace(item.digest, by_quick.size());
        if (added)
            by_quick.emplace_back();
        by_quick[at->second].push_back(index);
    }

    // A quick digest covers files up to three chunks completely; larger ones that share it are
    // read in full.
    std::vector<size_t> to_read;
    // Two files of 196,608 bytes with one quick digest count as equal at once, while two of
    // 196,609 are read in full.
    for (const auto& members : by_quick)
        if (members.size() > 1 && digests[members.front()].size >= kSmallestRehashedBytes)
            to_read.insert(to_read.end(), members.begin(), members.end());
    // An index missing here was not meant to be read; an index with an empty value was, but gave
    // no digest.
    std::unordered_map<size_t, std::optional<std::string>> full;
    if (!to_read.empty()) {
        std::vector<std::optional<std::string>> read =
            tessil::parallel_map(to_read, [&](size_t index) -> std::optional<std::string> {
                if (cancel.load(std::memory_order_seq_cst))
                    return std::nullopt;
                return full_digest_of(digests[index].path, cancel);
            });
        for (size_t i = 0; i < to_read.size(); ++i)
            full.emplace(to_read[i], std::move(read[i]));
    }

    std::vector<std::vector<size_t>> groups;
    for (auto& members : by_quick) {
        // The members of a quick group were queued for reading together, so the first one answers
        // for the whole group.
        if (members.size() == 1 || !full.contains(members.front())) {
            groups.push_back(std::move(members));
            continue;
        }
        // Slots point into `groups`, which already holds earlier results. With 4 groups there and
        // members 3, 5 and 8, of which 3 and 8 are equal, group 4 becomes {3, 8} and group 5
        // becomes {5}.
        std::map<std::string, size_t> full_slot;
        for (size_t index : members) {
            const std::optional<std::string>& digest = full.at(index);
            // Nothing proves this file equal to another, so it gets a print of its own.
            if (!digest) {
                groups.push_back({index});
                continue;
            }
            auto [at, added] = full_slot.try_emplace(*digest, groups.size());
            if (added)
                groups.emplace_back();
            groups[at->second].push_back(index);
        }
    }
    return groups;
}

// Takes everything by value, since the task runs on after the loop that spawned it has moved to
// the next group. `paths` must not be empty.
tessil::Task<AudioPrintOutcome> audio_print_task(std::vector<std::string> paths,
                                                 std::shared_ptr<tessil::AsyncSemaphore> permits,
                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                 ItemProgressReporter progress) {
    auto acquiring = permits->acquire();
    // The permit is held until the task ends, which is what limits the prints running at once.
    tessil::SemaphorePermit permit = co_await std::move(acquiring);
    // Read after the wait, because a cancel may arrive while the task is queued.
    if (cancel->load())
        co_return AudioPrintOutcome{};
    // The paths share one content, so the first file is printed for all of them.
    auto printing = audio_fingerprint_report(paths.front());
    AudioPrintReport report = co_await std::move(printing);
    for (const std::string& path : paths) {
        // Files of one content fail together; each says so.
        if (report.failure)
            tessil::log_error_line(audio_print_failure_line(path, *report.failure));
        progress.report(path);
    }
    co_return AudioPrintOutcome{true, std::move(report.print)};
}

std::string audio_print_failure_line(std::string_view path, std::string_view reason) {
    return fmt::format("[audio] print failed for {}: {}", tessil::escape_text(lossy_utf8(path)),
                       tessil::escape_text(reason));
}

std::string other_files_stage_line(size_t stage_count, double seconds) {
    return fmt::format("[scan] others: {} шт · {:.2f}s", stage_count, seconds);
}

tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>> run_other_files_stage(StageInput input) {
    const auto started = std::chrono::steady_clock::now();
    // Counted before the list is moved into the digest job; the cancel test below needs it.
    const size_t stage_count = input.files.size();
    const ItemProgressReporter progress{input.window, input.counter, input.total};

    auto hashing =
        tessil::run_blocking([files = std::move(input.files), cancel = input.cancel, progress] {
            return std::make_shared<const std::vector<OtherFileDigest>>(
                hash_other_files(files, *cancel, progress));
        });
    auto hashed = co_await std::move(hashing);
    const std::shared_ptr<const std::vector<OtherFileDigest>> items = CO_TRY(std::move(hashed));
    // Files skipped by the digest job count as a cancel even when another scan has cleared the
    // flag since: their rows would be missing.
    if (input.cancel->load() || items->size() < stage_count)
        co_return Error(kScanCancelled);

    auto grouping = tessil::run_blocking(
        [items, cancel = input.cancel] { return audio_content_groups(*items, *cancel); });
    auto grouped = co_await std::move(grouping);
    const std::vector<std::vector<size_t>> groups = CO_TRY(std::move(grouped));
    // A cancel during grouping leaves files unread and so split apart, which makes these groups
    // unfit for use.
    if (input.cancel->load())
        co_return Error(kScanCancelled);

    // prints[i] belongs to groups[i] and stays empty when its task failed or gave no print.
    std::vector<std::optional<AudioFingerprint>> prints(groups.size());
    bool cut_short = false;
    if (!groups.empty()) {
        auto permits =
            std::make_shared<tessil::AsyncSemaphore>(audio_print_permits(available_core_count()));
        std::vector<tessil::JoinHandle<AudioPrintOutcome>> tasks;
        tasks.reserve(groups.size());
        for (const std::vector<size_t>& group : groups) {
            std::vector<std::string> paths;
            paths.reserve(group.size());
            for (size_t index : group)
                paths.push_back((*items)[index].path);
            // Every group gets its task at once; the semaphore decides how many proceed.
            tasks.push_back(
                tessil::spawn(audio_print_task(std::move(paths), permits, input.cancel, progress)));
        }
        // The loop goes on after a cancelled task, so each task has ended before the stage
        // returns.
        for (size_t i = 0; i < tasks.size(); ++i) {
            auto joined = co_await tasks[i].join();
            if (joined.is_error())
                continue; // an abnormal end loses that print only
            cut_short = cut_short || !joined.value().started;
            prints[i] = std::move(joined.value().print);
        }
    }
    if (cut_short || input.cancel->load())
        co_return Error(kScanCancelled);

    // The number of groups serves as the mark for "in no group": with 3 groups the valid values
    // are 0 to 2, and 3 means a file without a group.
    std::vector<size_t> group_of(items->size(), groups.size());
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t index : groups[g])
            group_of[index] = g;
    auto rows = std::make_shared<std::vector<CatalogueRow>>();
    rows->reserve(items->size());
    for (size_t index = 0; index < items->size(); ++index) {
        const size_t g = group_of[index];
        // Members of one group point at the same print. The pointer stays valid because `prints`
        // no longer changes here.
        const AudioFingerprint* print = g < groups.size() && prints[g] ? &*prints[g] : nullptr;
        rows->push_back(other_file_row((*items)[index], print));
    }
    // The result of the write is ignored, so a failed write does not cost the scan its rows.
    auto writing =
        tessil::run_blocking([db = input.db, rows] { (void)catalogue_upsert_batch(*db, *rows); });
    auto written = co_await std::move(writing);
    (void)written;

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tessil::log_error_line(other_files_stage_line(stage_count, seconds));
    // The rows can be moved out only now: until the await above ended, the writing job was reading
    // them.
    co_return std::move(*rows);
}

} // namespace pairwick
