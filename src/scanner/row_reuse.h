#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalogue_db.h"
#include "db/catalogue_row.h"
#include "db/catalogue_statements.h"
#include "files/digests.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr char kScanCancelled[] = "SCAN_CANCELLED";
// A file whose analysis or digest failed is tried again this long after the attempt.
inline constexpr double kFailedRetrySeconds = 3600;

// What the scan does with each walked file: reuse its catalogue row or hand it to a stage.
struct ScanStageLists {
    std::vector<CatalogueRow> reused_rows;
    // Reused PDFs without a text fingerprint, as indices into `reused_rows`.
    std::vector<size_t> text_fingerprint_indices;
    std::vector<std::string> photos;
    std::vector<std::string> videos;
    std::vector<std::string> documents; // PDF and CBZ
    std::vector<std::string> others;
};

// The work lists, one per stage.
enum class WorkList : uint8_t { Photos, Videos, Documents, Others };

// Whether this build has the stage that analyses a work list; the one place a new stage is
// switched on.
constexpr bool has_stage(WorkList list) {
    return list == WorkList::Photos || list == WorkList::Documents || list == WorkList::Videos ||
           list == WorkList::Others;
}

// Empties every work list whose stage this build lacks, with one line per list that held files,
// so that nothing is dropped unsaid.
void drop_lists_without_stage(ScanStageLists& lists);

// The reused rows and the files of the work lists: what the scan's progress counts to.
uint64_t files_to_process(ScanStageLists const& lists);

// Whether a catalogue row still stands for the file as it is on disk.
bool is_row_reusable(CatalogueRow const& row, FileSizeAndMtime file,
                     std::string_view lower_extension, double now);

// The per-file pass over the walked files in walk order, looking rows up on the reader;
// `facts` holds each walked file's size and time as the walk read them (`RootWalk::facts`).
// Fails with "SCAN_CANCELLED" when the cancel flag is seen; nothing is written. Blocks: run it
// on the blocking pool.
tessil::ErrorOr<ScanStageLists> build_stage_lists(CatalogueDb& db,
                                                  std::vector<std::string> const& walked,
                                                  std::span<FileSizeAndMtime const> facts,
                                                  std::atomic<bool> const& cancel);

struct TextFingerprintJob {
    size_t index;
    std::string path;
};
using TextFingerprintResult = std::pair<size_t, std::vector<uint64_t>>;

std::vector<TextFingerprintJob>
prepare_text_fingerprint_jobs(std::vector<size_t> const& indices,
                              std::vector<CatalogueRow> const& reused_rows);

// Puts computed fingerprints into the reused rows and writes those rows back with their old
// `last_scan`; a failed write is dropped. The fingerprints come from the document stage's
// text-fingerprint pass (scanner/document_stage.h).
void apply_text_fingerprints(CatalogueDb& db, ScanStageLists& lists,
                             std::vector<TextFingerprintResult> results);

// The set of walked paths the prune keeps.
ExistingPaths existing_paths_from_list(std::vector<std::string> const& walked);

// "[scan] index+cache: ..." summary of the split.
std::string index_summary_line(size_t walked_count, ScanStageLists const& lists, double seconds);

} // namespace pairwick
