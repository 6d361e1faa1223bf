/*
 * Turns a source file into a converted copy on disk and hands out the copy's path. The key made
 * from the source's path and status names the copy and also marks a conversion in progress, so
 * callers wanting the same key wait while others go on. The mutex guards the set of running keys
 * and is not held during a conversion.
 */
#include "shell/converted_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/app_folders.h"
#include "tessil/blake3.h"
#include "tessil/fd.h"
#include "tessil/random.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

std::string copy_key(const fs::path& source, const struct stat& info) {
    // Nanoseconds are padded to nine digits, so 5 s and 7 ns reads 5.000000007; two edits within
    // one second still get different keys.
    return tessil::blake3_hex(fmt::format(
        "{}\n{}\n{}.{:09}", source.string(), static_cast<long long>(info.st_size),
        static_cast<long long>(info.st_mtim.tv_sec), static_cast<long>(info.st_mtim.tv_nsec)));
}

bool is_regular_entry(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Creates `path` with `bytes`; a file it could not finish is removed again.
tessil::ErrorOr<void> write_new_file(const fs::path& path, const std::vector<std::byte>& bytes) {
    tessil::OwnedFd file =
        TRY(tessil::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    tessil::ErrorOr<void> result;
    if (int error = tessil::write_all(file.get(), bytes.data(), bytes.size()); error != 0)
        result = tessil::os_error(error);
    else
        result = file.close();
    if (result.is_error())
        ::unlink(path.c_str());
    return result;
}

} // namespace

ConvertedAssets::ConvertedAssets(AssetConverter converter, fs::path folder)
    : m_converter(std::move(converter)), m_folder(std::move(folder)) {}

bool ConvertedAssets::converts(const fs::path& path) const {
    return m_converter.converts && m_converter.converts(path);
}

tessil::ErrorOr<fs::path> ConvertedAssets::copy_of(const fs::path& source,
                                                   const struct stat& info) {
    const std::string key = copy_key(source, info);
    const fs::path copy = m_folder / (key + m_converter.extension);
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&] { return !m_converting.contains(key); });
        // Looked at again after the wait: if the other caller failed, there is no copy and this
        // one converts.
        if (is_regular_entry(copy))
            return copy;
        m_converting.insert(key);
    }
    // Clears the key on each way out, early error returns included; otherwise callers waiting for
    // it would never wake.
    struct Finish {
        ConvertedAssets& owner;
        const std::string& key;
        ~Finish() {
            {
                std::lock_guard lock(owner.m_mutex);
                owner.m_converting.erase(key);
            }
            owner.m_finished.notify_all();
        }
    } finish{*this, key};

    const std::vector<std::byte> bytes = TRY(m_converter.convert(source));
    TRY(create_private_dirs(m_folder));
    // A reader never sees a copy half written.
    const fs::path part = m_folder / fmt::format("{}.{}.part", key, tessil::random_hex(4));
    if (auto written = write_new_file(part, bytes); written.is_error())
        return written.error().with_prefix(part.string());
    // Within one folder the rename is atomic and replaces an existing copy.
    if (::rename(part.c_str(), copy.c_str()) != 0) {
        // Saved at once, since unlink may overwrite errno.
        const int error = errno;
        ::unlink(part.c_str());
        return tessil::Error::formatted("{}: {}", copy.string(), tessil::os_error_text(error));
    }
    return copy;
}

} // namespace pairwick
