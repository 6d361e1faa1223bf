#include "app/upkeep/exit_cleanup.h"

#include <array>
#include <csignal>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "files/folder_entries.h"
#include "platform/app_folders.h"
#include "video/child_process_registry.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

struct ExitCatalogue {
    std::mutex mutex;
    std::weak_ptr<CatalogueDb> db;
};

ExitCatalogue& exit_catalogue() {
    static ExitCatalogue slot;
    return slot;
}

void checkpoint_exit_catalogue() {
    std::shared_ptr<CatalogueDb> db;
    {
        auto& slot = exit_catalogue();
        std::lock_guard lock(slot.mutex);
        db = slot.db.lock();
    }
    if (db)
        catalogue_checkpoint(*db);
}

void kill_registered_children() {
    ChildMap entries;
    {
        auto registry = child_registry_lock_if_created();
        if (!registry)
            return;
        // Taken out whatever the poison state: a panicked holder must not keep encoders alive.
        entries = std::exchange(**registry, ChildMap());
    }
    // Killed and waited for (the last owner of a child reaps it) outside the lock, so that a
    // child slow to end holds up no other user of the registry.
    for (auto& [key, entry] : entries) {
        // Through the pidfd: a child already reaped is skipped, never a reused pid.
        if (entry.child)
            (void)entry.child->kill(SIGKILL);
    }
    entries.clear();
}

} // namespace

void remove_program_temp_entries(const fs::path& temp_dir) {
    constexpr std::array<std::string_view, 5> kPrefixes = {"nx_poster", "nx_slideshow_",
                                                           "nx_audio_", "nx_sample_", "nx_afp_"};
    for_each_entry(temp_dir, [&](const fs::directory_entry& entry) {
        auto name = entry.path().filename().string();
        bool ours = false;
        for (auto prefix : kPrefixes)
            ours = ours || name.starts_with(prefix);
        if (!ours)
            return;
        std::error_code type_error;
        auto type = entry.symlink_status(type_error).type();
        std::error_code ignored;
        if (!type_error && type == fs::file_type::directory)
            fs::remove_all(entry.path(), ignored);
        else
            fs::remove(entry.path(), ignored);
    });
}

void set_exit_catalogue(std::weak_ptr<CatalogueDb> db) {
    auto& slot = exit_catalogue();
    std::lock_guard lock(slot.mutex);
    slot.db = std::move(db);
}

void exit_cleanup() {
    kill_registered_children();
    if (auto temp = temp_dir(); !temp.is_error())
        remove_program_temp_entries(temp.value());
    checkpoint_exit_catalogue();
}

} // namespace pairwick
