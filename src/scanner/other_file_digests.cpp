/*
 * Digests files in parallel, with a quick digest for audio and a content digest for the rest. Each
 * index writes only its own slot, so the slots need no lock and the input order survives. A serial
 * pass then drops the slots that a cancel left empty.
 */
#include "scanner/other_file_digests.h"

#include <optional>

#include <tbb/parallel_for.h>

#include "files/digests.h"
#include "files/file_kind.h"
#include "files/path_text.h"

namespace pairwick {

std::vector<OtherFileDigest> hash_other_files(std::vector<std::string> const& paths,
                                              std::atomic<bool> const& cancel,
                                              ItemProgressReporter const& progress) {
    std::vector<std::optional<OtherFileDigest>> slots(paths.size());
    tbb::parallel_for(size_t(0), paths.size(), [&](size_t index) {
        // Files already begun are finished; only later ones are skipped.
        if (cancel.load(std::memory_order_seq_cst))
            return;
        std::string const& path = paths[index];
        auto const facts = file_size_and_mtime(path);
        auto const extension = lower_extension_of(path);
        bool const is_audio = extension && is_audio_extension(*extension);
        OtherFileDigest result{path, facts.size, facts.mtime, is_audio, {}};
        if (is_audio) {
            if (auto digest = quick_file_hash(path); !digest.is_error())
                result.digest = digest.release_value();
        } else if (auto digest = content_hash(path); !digest.is_error()) {
            result.digest = "b3:" + digest.release_value();
        }
        // Audio files with a digest are reported by the audio print step that follows.
        if (!is_audio || result.digest.empty())
            progress.report(path);
        // A file whose digest failed still fills its slot, with an empty digest. The result is
        // therefore shorter than the input only after a cancel, which the caller can test by size.
        slots[index] = std::move(result);
    });
    std::vector<OtherFileDigest> results;
    results.reserve(paths.size());
    for (auto& slot : slots) {
        if (slot)
            results.push_back(std::move(*slot));
    }
    return results;
}

} // namespace pairwick
