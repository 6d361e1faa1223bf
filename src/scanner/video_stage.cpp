/*
 * Analyses the videos of a scan in parallel and collects their catalogue rows. The stage first
 * sizes its worker count from the memory and cores it may use, then spawns one task per video,
 * with a shared semaphore deciding how many work at once. Each task passes its row to the batching
 * writer and then to a result guarded by a mutex. The stage joins them all before it flushes the
 * writer and hands the result back.
 */
#include "scanner/video_stage.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "scanner/photo_stage.h"
#include "scanner/scan_progress.h"
#include "tessil/cores.h"
#include "tessil/log.h"
#include "tessil/text.h"
#include "video/sample_frames.h"

namespace pairwick {

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(const std::string& text, std::string_view name) {
    std::istringstream lines(text);
    std::string line;
    // The character after the name must be the colon, so a longer field that merely starts with
    // the same name does not match. "MemTotal:  2048 kB" gives 2048 * 1024 = 2097152.
    while (std::getline(lines, line)) {
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':')
            continue;
        std::istringstream fields(line.substr(name.size() + 1));
        uint64_t kib = 0;
        if (fields >> kib)
            return kib * 1024;
    }
    return std::nullopt;
}

// Reads to the end of the stream instead of asking for the size, which files under /proc report as
// 0. A file that cannot be opened gives an empty text.
std::string read_small_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<uint64_t> cgroup_figure(const char* path) {
    std::string text = read_small_file(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return tessil::parse_decimal<uint64_t>(text); // "max" gives none
}

} // namespace

// Both limits are inclusive: exactly 6 GiB with 32 cores gives 6 workers, while 8 GiB with 2 cores
// gives 4. An available figure of 0, as when meminfo could not be read, falls in the lowest band.
size_t video_worker_count(uint64_t available_bytes, size_t cores) {
    if (available_bytes <= 6 * kGiB)
        return std::clamp<size_t>(cores, 2, 6);
    if (available_bytes <= 12 * kGiB)
        return std::clamp<size_t>(cores, 4, 10);
    return std::clamp<size_t>(cores, 6, 16);
}

MemoryFigures read_memory_figures() {
    const std::string meminfo = read_small_file("/proc/meminfo");
    MemoryFigures figures{meminfo_bytes(meminfo, "MemAvailable").value_or(0),
                          meminfo_bytes(meminfo, "MemTotal").value_or(0)};
    if (auto limit = cgroup_figure("/sys/fs/cgroup/memory.max")) {
        const uint64_t used = cgroup_figure("/sys/fs/cgroup/memory.current").value_or(0);
        // The figures are unsigned, so usage above the limit must become 0 here and not wrap to a
        // huge number. With a limit of 8 GiB and 3 GiB used, the room is 5 GiB, even if the host
        // has more available.
        const uint64_t room = *limit > used ? *limit - used : 0;
        figures.available_bytes = std::min(figures.available_bytes, room);
        figures.total_bytes = std::min(figures.total_bytes, *limit);
    }
    return figures;
}

size_t available_core_count() {
    return tessil::available_cores().value_or(kFallbackCoreCount);
}

std::string video_concurrency_line(const MemoryFigures& memory, size_t cores, size_t workers) {
    return fmt::format("[scan] Dynamic video scan: Free RAM: {} MB, Total RAM: {} MB, Cores: {}. "
                       "Concurrency: {} video workers",
                       memory.available_bytes >> 20, memory.total_bytes >> 20, cores, workers);
}

std::string video_stage_line(size_t stage_count, double seconds) {
    // The lower bound keeps the division finite when the stage took no measurable time.
    return fmt::format("[scan] videos: {} шт · {:.2f}s · {:.2f} файл/с", stage_count, seconds,
                       static_cast<double>(stage_count) / std::max(seconds, 0.000001));
}

tessil::Task<std::optional<CatalogueRow>>
sample_video_frames(std::string path, std::shared_ptr<tessil::AsyncSemaphore> slots,
                    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<SiglipEngine> engine,
                    EventSink* window, std::shared_ptr<std::atomic<uint64_t>> counter,
                    uint64_t total) {
    auto acquiring = slots->acquire();
    // The permit is a local of the coroutine, so it is held through the whole analysis.
    tessil::SemaphorePermit permit = co_await std::move(acquiring);
    // Read once: a video whose work has begun finishes it.
    if (cancel->load())
        co_return std::nullopt;
    auto analysing = analyse_video(path, std::move(engine));
    CatalogueRow row = co_await std::move(analysing);
    // Counted only after the analysis; a cancelled video returns earlier and never moves the
    // counter.
    report_item_progress(*window, *counter, total, row.path);
    co_return row;
}

tessil::Task<VideoStageResult> run_video_stage(StageInput input, std::optional<size_t> workers) {
    const auto started = std::chrono::steady_clock::now();
    // Taken now because the spawn loop moves the paths out of `input.files`.
    const size_t stage_count = input.files.size();
    const MemoryFigures memory = read_memory_figures();
    const size_t cores = available_core_count();
    const size_t worker_count = workers.value_or(video_worker_count(memory.available_bytes, cores));
    tessil::log_error_line(video_concurrency_line(memory, cores, worker_count));

    struct Collected {
        std::mutex mutex;
        VideoStageResult result;
    };
    auto collected = std::make_shared<Collected>();
    auto writer = std::make_shared<StageRowWriter>(input.db);
    auto slots = std::make_shared<tessil::AsyncSemaphore>(worker_count);
    // Captures nothing: parameters are copied into the coroutine's frame, whereas captures would
    // live in the lambda object and could be gone when the task resumes.
    auto one_video = [](tessil::Task<std::optional<CatalogueRow>> task,
                        std::shared_ptr<Collected> collected,
                        std::shared_ptr<StageRowWriter> writer) -> tessil::Task<void> {
        std::optional<CatalogueRow> row = co_await std::move(task);
        // Must come before the row is moved into the result below. It runs outside the lock, so a
        // write does not hold up tasks that are storing theirs.
        if (row)
            writer->add(*row);
        std::lock_guard lock(collected->mutex);
        if (row)
            collected->result.rows.push_back(std::move(*row));
        else
            ++collected->result.cancelled;
    };
    std::vector<tessil::JoinHandle<void>> tasks;
    tasks.reserve(stage_count);
    // Every task is spawned at once, and those beyond the worker count wait for a permit.
    for (std::string& path : input.files)
        tasks.push_back(tessil::spawn(
            one_video(sample_video_frames(std::move(path), slots, input.cancel, input.engine,
                                          input.window, input.counter, input.total),
                      collected, writer)));
    // Joins in spawn order, whatever order the tasks finish in. A video lost here is in neither
    // `rows` nor `cancelled`, so the two may add up to less than the stage count.
    for (auto& task : tasks) {
        auto joined = co_await task.join();
        (void)joined; // an abnormal end loses that video only
    }
    // Only after the last join, since until then a task may still add a row.
    writer->flush();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tessil::log_error_line(video_stage_line(stage_count, seconds));
    std::lock_guard lock(collected->mutex);
    co_return std::move(collected->result);
}

} // namespace pairwick
