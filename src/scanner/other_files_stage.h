#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_print/audio_fingerprint.h"
#include "db/catalogue_row.h"
#include "scanner/other_file_digests.h"
#include "scanner/scan_progress.h"
#include "scanner/stage_input.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// Audio prints made at once for this many cores: 2 to 8.
size_t audio_print_permits(size_t cores);

// The audio items of `digests` (indices, in item order) that share one content and so one
// print: equal quick digests, split by the full digest where the quick one does not cover the
// whole file, since two recordings may agree in the three chunks it reads and differ elsewhere.
// An item whose full digest cannot be read is a group of its own; items without a digest are in
// none. Stops early, with what it has, once `cancel` is set. Blocks: run it on the blocking
// pool.
std::vector<std::vector<size_t>> audio_content_groups(const std::vector<OtherFileDigest>& digests,
                                                      const std::atomic<bool>& cancel);

struct AudioPrintOutcome {
    // False when the scan was cancelled before the print's turn.
    bool started{false};
    std::optional<AudioFingerprint> print;
};

// The print of one group (`paths`, at least one): waits for a permit of `permits` and holds it
// to its end; when the scan is cancelled by then it does nothing. Otherwise it prints the first
// path only and reports every path of the group, printed or not.
tessil::Task<AudioPrintOutcome> audio_print_task(std::vector<std::string> paths,
                                                 std::shared_ptr<tessil::AsyncSemaphore> permits,
                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                 ItemProgressReporter progress);

// "[scan] others: {} шт · {:.2}s".
std::string other_files_stage_line(size_t stage_count, double seconds);
// "[audio] print failed for {path}: {reason}": an audio file whose decode failed,
// path and reason escaped onto one line.
std::string audio_print_failure_line(std::string_view path, std::string_view reason);

// Every file that is neither a photo, a video nor a document: "b3:" content digests, and an
// audio print per distinct audio content (an audio file whose print fails keeps its quick
// digest). Rows come in the order of the files and are written in one batch (a failed write is
// ignored). A cancel seen after the digests or after the prints ends the stage with
// "SCAN_CANCELLED" and writes none of its rows; the digest job ending abnormally ends it with
// the runtime's description.
tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>> run_other_files_stage(StageInput input);

} // namespace pairwick
