/*
 * Turns the host's folder pickers into commands: each shows the picker inside a blocking job,
 * drops what JSON cannot carry, and awaits the job. The job borrows `host`, which must stay alive
 * until then.
 */
#include "commands/folder_pickers.h"

#include "commands/blocking_command_job.h"
#include "files/path_text.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

tessil::Task<ErrorOr<Json>> select_folder_command(const CommandCall&, CommandHost& host) {
    auto task = run_blocking_command_job([&host]() -> ErrorOr<Json> {
        auto chosen = TRY(host.pick_folder());
        // A POSIX path may hold bytes that are not UTF-8, which a JSON string cannot; such a
        // choice is answered like a cancel.
        if (!chosen || !chosen->is_absolute() || !is_valid_utf8(chosen->native()))
            return Json(nullptr);
        return Json(chosen->native());
    });
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> select_folders_command(const CommandCall&, CommandHost& host) {
    auto task = run_blocking_command_job([&host]() -> ErrorOr<Json> {
        auto chosen = TRY(host.pick_folders());
        Json out = Json::array();
        for (const auto& folder : chosen) {
            // An unusable folder is skipped alone, so the reply can be shorter than the selection.
            if (folder.is_absolute() && is_valid_utf8(folder.native()))
                out.push_back(folder.native());
        }
        return out;
    });
    co_return co_await std::move(task);
}

} // namespace pairwick
