/*
 * Serves the item count and the single items of paged or animated files. Both commands pass a
 * small lambda to guarded_discrete_job, which checks the path and runs the lambda on the blocking
 * pool, so file work stays off the runtime's workers. A rendered item comes back as JPEG bytes and
 * passes through base64_encode, since a JSON reply can carry only text.
 */
#include "commands/document_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/media_commands.h"
#include "commands/path_scope_guard.h"
#include "documents/discrete_pages.h"
#include "scanner/last_scan.h"
#include "video/ffmpeg_runner.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

namespace {

// The guard, then `work` as one blocking job: its own error passes unchanged, an abnormal end
// of the job is "{command} failed: {description}".
template <typename Work>
tessil::Task<ErrorOr<Json>> guarded_discrete_job(std::shared_ptr<AppState> state,
                                                 std::string_view command, std::string path,
                                                 Work work) {
    VERIFY(state->db && state->last_scan);
    // The job owns its path and work and takes its own handles to the catalogue and the last scan,
    // so it borrows nothing from the coroutine frame.
    auto job =
        tessil::spawn_blocking([db = state->db, last_scan = state->last_scan,
                                path = std::move(path), work = std::move(work)]() -> ErrorOr<Json> {
            // The checks run inside the job because they may block too, and before work, so a
            // refused path is never opened by it.
            TRY(check_paths_in_scope(*db, *last_scan, {path}));
            TRY(check_regular_file_path(path));
            return work(path);
        });
    auto joined = co_await job.join();
    // The command name is a view read after the await, so the text behind it must outlive the
    // task.
    if (joined.is_error())
        co_return joined.error().with_prefix(fmt::format("{} failed", command));
    co_return joined.release_value();
}

} // namespace

std::string base64_encode(std::span<const std::byte> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every started group of three bytes gives four characters: for 5 bytes, (5 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indices. "Man" is 0x4D616E,
        // which gives 19, 22, 5 and 46, so "TWFu".
        const uint32_t word = std::to_integer<uint32_t>(bytes[i]) << 16 |
                              std::to_integer<uint32_t>(bytes[i + 1]) << 8 |
                              std::to_integer<uint32_t>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            text += kAlphabet[(word >> shift) & 63];
    }
    const size_t rest = bytes.size() - i;
    // One or two bytes are left, and the missing ones count as zero bits. "M" gives indices 19 and
    // 16, so "TQ=="; "Ma" gives "TWE=". With no rest, no padding is added.
    if (rest > 0) {
        uint32_t word = std::to_integer<uint32_t>(bytes[i]) << 16;
        if (rest == 2)
            word |= std::to_integer<uint32_t>(bytes[i + 1]) << 8;
        text += kAlphabet[(word >> 18) & 63];
        text += kAlphabet[(word >> 12) & 63];
        text += rest == 2 ? kAlphabet[(word >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

namespace commands {

// Not a coroutine itself: the arguments move into the frame of guarded_discrete_job, so nothing
// refers to this function's parameters after it returns.
tessil::Task<ErrorOr<Json>> get_discrete_metadata(std::shared_ptr<AppState> state, PathArgs args,
                                                  std::string_view command) {
    return guarded_discrete_job(std::move(state), command, std::move(args.path),
                                [](const std::string& path) -> ErrorOr<Json> {
                                    return Json(TRY(discrete_item_count(path)));
                                });
}

tessil::Task<ErrorOr<Json>> get_discrete_frame(std::shared_ptr<AppState> state,
                                               DiscreteFrameArgs args, std::string_view command) {
    return guarded_discrete_job(std::move(state), command, std::move(args.path),
                                [index = args.index](const std::string& path) -> ErrorOr<Json> {
                                    auto jpeg =
                                        TRY(render_discrete_item(path, index, RenderBox::FullSize));
                                    return Json(base64_encode(jpeg));
                                });
}

} // namespace commands

} // namespace pairwick
