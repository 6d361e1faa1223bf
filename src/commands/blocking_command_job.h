#pragma once

#include <utility>

#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// Runs a command's blocking work (files, SQLite, dialogs) on the blocking pool and awaits it
// without holding a runtime worker. A job that ends abnormally answers the runtime's text.
template <typename F> tessil::Task<tessil::ErrorOr<tessil::Json>> run_blocking_command_job(F job) {
    auto handle = tessil::spawn_blocking(std::move(job));
    auto joined = co_await handle.join();
    if (joined.is_error())
        co_return joined.release_error();
    co_return joined.release_value();
}

} // namespace pairwick
