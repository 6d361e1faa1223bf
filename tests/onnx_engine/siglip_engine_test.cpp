/*
 * Checks how the SigLIP engine judges its model file, sizes its session pool and hands out
 * sessions. Tests of the sizing and the file check go through sized_engine, so the environment and
 * the model folder must be ready before that call. Most tests of loading and checkout use
 * engine_on, which passes the slot count directly and skips the size check. A checkout picks a
 * slot, loads its session on first use and returns a guard that keeps the slot busy until it is
 * destroyed, so the scopes of the guards decide which slot comes next.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "onnx_engine/siglip_engine.h"
#include "onnx_engine/siglip_test_models.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for one test.
class ScopedEnvironment {
  public:
    // Copies the old value before changing anything, because setenv may invalidate the pointer
    // that getenv returned. A null value unsets the variable.
    ScopedEnvironment(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

  private:
    const char* m_name;
    // Empty when the variable was not set, so that the destructor removes it again instead of
    // leaving an empty string.
    std::optional<std::string> m_old;
};

// resize_file needs an existing file, hence the empty one first. Growing it leaves a hole that
// reads as zeros, so these 300 MiB files take almost no disk space where the file system supports
// holes.
void make_sparse_file(const fs::path& path, uint64_t size) {
    testing::write_file(path, "");
    fs::resize_file(path, size);
}

// Captures standard error around the construction alone, since GoogleTest allows one capture at a
// time. Each call replaces log.
std::shared_ptr<SiglipEngine> sized_engine(const fs::path& folder, std::string& log) {
    ::testing::internal::CaptureStderr();
    auto engine = size_siglip_engine(folder);
    log = ::testing::internal::GetCapturedStderr();
    return engine;
}

TEST(SiglipEngine, judges_the_model_file_once_at_construction) {
    // A number in NX_SESSIONS takes precedence over NX_COREML, so this one variable fixes the pool
    // at three slots.
    ScopedEnvironment sessions("NX_SESSIONS", "3");
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    std::string log;

    auto missing = sized_engine(folder.path(), log);
    EXPECT_FALSE(missing->available());
    EXPECT_THAT(log, HasSubstr("[OnnxEngine] SigLIP pool: 3 сессий, intra="));
    EXPECT_THAT(log, HasSubstr("[OnnxEngine] SigLIP weights not found at " + model.string() +
                               " — disabled\n"));
    EXPECT_EQ(missing->slot_count(), 3u);
    auto refused = missing->checkout();
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text(), "SigLIP model not available");

    // One byte short, 314572799 against 314572800, is refused; the exact size passes below, so the
    // limit is inclusive.
    make_sparse_file(model, kSiglipMinModelBytes - 1);
    auto truncated = sized_engine(folder.path(), log);
    EXPECT_FALSE(truncated->available());
    EXPECT_THAT(log,
                HasSubstr("[OnnxEngine] SigLIP weights look truncated (314572799 bytes < 314572800 "
                          "expected) at " +
                          model.string() + " — disabled\n"));

    // The zeros are no valid model, yet the engine counts as available: construction looks at the
    // size and loads nothing, as the session count of 0 confirms.
    make_sparse_file(model, kSiglipMinModelBytes);
    auto complete = sized_engine(folder.path(), log);
    EXPECT_TRUE(complete->available());
    EXPECT_THAT(log, ::testing::Not(HasSubstr("weights")));
    EXPECT_EQ(complete->session_count(), 0u);

    // A file that grows later is not noticed: the judgement was made at construction.
    make_sparse_file(model, kSiglipMinModelBytes + 1);
    EXPECT_FALSE(truncated->available());

    // A folder under the model's name does exist, so it is reported as truncated rather than as
    // not found.
    fs::remove(model);
    fs::create_directory(model);
    auto folder_model = sized_engine(folder.path(), log);
    EXPECT_FALSE(folder_model->available());
    EXPECT_THAT(log, HasSubstr("weights look truncated"));
}

TEST(SiglipEngine, pool_line_reports_the_capped_session_count) {
    ScopedEnvironment sessions("NX_SESSIONS", "100000");
    testing::TempFolder folder;
    std::string log;
    auto engine = sized_engine(folder.path(), log);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // size_siglip_pool does not cut a count as small as 100000, so the cap seen here is applied
    // after it. With at least one session per core, cores / sessions is at most 1, hence intra=1
    // in the line.
    const size_t cap = kMaxSessionsPerCore * static_cast<size_t>(cores > 0 ? cores : 4);
    EXPECT_EQ(engine->slot_count(), cap);
    EXPECT_THAT(log, HasSubstr(fmt::format(
                         "[OnnxEngine] SigLIP pool: {} сессий, intra=1 (0=ORT default, ядер: {})\n",
                         cap, cores > 0 ? cores : 4)));
}

TEST(SiglipEngine, pool_line_shows_the_sized_intra_count_and_sessions_get_the_core_budget) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned cores = online > 0 ? static_cast<unsigned>(online) : 4u;
    struct Case {
        const char* nx_sessions;
        const char* nx_coreml;
        unsigned line_intra;
        // What a session really gets: a lone session has the whole core count, although the pool
        // line prints 0 for it.
        unsigned session_intra;
    };
    // The first three rows each lead to one session. In the last, two sessions share the cores: 8
    // cores give 4 threads each, and a single core gives 1 / 2 = 0, raised to 1.
    const Case cases[] = {
        {"1", nullptr, 0, cores},
        {"0", nullptr, 0, cores},
        {nullptr, "0", 0, cores},
        {"2", nullptr, std::max(cores / 2, 1u), std::max(cores / 2, 1u)},
    };
    testing::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.nx_sessions ? c.nx_sessions : "<unset>") << " "
                                          << (c.nx_coreml ? c.nx_coreml : "<unset>"));
        // Both variables are set or unset in every round, so the surrounding shell cannot decide
        // the size.
        ScopedEnvironment sessions("NX_SESSIONS", c.nx_sessions);
        ScopedEnvironment coreml("NX_COREML", c.nx_coreml);
        std::string log;
        auto engine = sized_engine(folder.path(), log);
        EXPECT_THAT(log, HasSubstr(fmt::format("[OnnxEngine] SigLIP pool: {} сессий, intra={} "
                                               "(0=ORT default, ядер: {})\n",
                                               engine->slot_count(), c.line_intra, cores)));
        EXPECT_EQ(engine->intra_threads(), c.session_intra);
    }
}

TEST(SiglipEngine, padded_model_passes_the_check_and_embeds) {
    ScopedEnvironment sessions("NX_SESSIONS", "2");
    testing::TempFolder folder;
    fs::create_symlink(testing::test_model("thumb768_padded.onnx"), folder / "siglip_vision.onnx");
    std::string log;
    auto engine = sized_engine(folder.path(), log);
    ASSERT_TRUE(engine->available()) << log;
    auto guard = engine->checkout();
    ASSERT_FALSE(guard.is_error()) << guard.error().text();
    EXPECT_NE(guard.value().session(), nullptr);
    EXPECT_EQ(guard.value().input_name(), "pixel_values");
    EXPECT_EQ(guard.value().output_names(),
              (std::vector<std::string>{"last_hidden_state", "pooler_output"}));
}

TEST(SiglipEngine, sessions_are_created_lazily_round_robin_and_bounded) {
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"), 3);
    EXPECT_EQ(engine->session_count(), 0u);
    std::vector<size_t> slots;
    std::vector<size_t> created;
    // Each guard dies at the end of its round, so slot 0 is free again from the second checkout
    // on. The slots still advance 0, 1, 2, 0 because the start moves with every checkout, and the
    // session count stays at 3 once the fourth checkout reuses slot 0.
    for (int i = 0; i < 7; ++i) {
        auto guard = engine->checkout();
        ASSERT_FALSE(guard.is_error()) << guard.error().text();
        EXPECT_NE(guard.value().session(), nullptr);
        slots.push_back(guard.value().slot_index());
        created.push_back(engine->session_count());
    }
    EXPECT_EQ(slots, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(created, (std::vector<size_t>{1, 2, 3, 3, 3, 3, 3}));
}

TEST(SiglipEngine, busy_slots_are_skipped_and_a_full_pool_waits_on_the_start_slot) {
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"), 3);
    auto first = engine->checkout();  // start 0 -> slot 0
    auto second = engine->checkout(); // start 1 -> slot 1
    ASSERT_FALSE(first.is_error());
    ASSERT_FALSE(second.is_error());
    {
        // Start slot 2 is free.
        auto third = engine->checkout();
        // This guard frees slot 2 at the closing brace, but its checkout has used up start 2, so
        // the next one starts at 0.
        ASSERT_FALSE(third.is_error());
        EXPECT_EQ(third.value().slot_index(), 2u);
    }
    // Start slot 0 is busy: the try-lock pass moves on to slot 2.
    auto third = engine->checkout();
    ASSERT_FALSE(third.is_error());
    EXPECT_EQ(third.value().slot_index(), 2u);

    // Every slot busy: the next checkout (start slot 1) waits for slot 1, even when slot 0 is
    // released earlier.
    auto waiting = std::async(std::launch::async, [&] {
        auto guard = engine->checkout();
        return guard.is_error() ? SIZE_MAX : guard.value().slot_index();
    });
    // The pause also lets the thread finish its try-lock pass while all slots are busy; released
    // too early, slot 0 would be taken by that pass. Moving a guard into a local of an inner block
    // then frees its slot at the closing brace.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto released = std::move(first.value()); }
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto released = std::move(second.value()); }
    EXPECT_EQ(waiting.get(), 1u);
    EXPECT_EQ(engine->session_count(), 3u);
}

TEST(SiglipEngine, a_poisoned_slot_is_skipped) {
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"), 2);
    try {
        auto guard = engine->checkout();
        ASSERT_FALSE(guard.is_error());
        EXPECT_EQ(guard.value().slot_index(), 0u);
        // Unwinding destroys the guard while the exception is in flight, and that marks slot 0 as
        // poisoned; a guard that ends normally does not.
        throw std::runtime_error("worker panicked");
    } catch (const std::runtime_error&) {
    }
    // The starts are 1 and then 0, so the second round meets the poisoned slot and has to move on
    // to slot 1.
    for (int i = 0; i < 2; ++i) {
        auto guard = engine->checkout();
        ASSERT_FALSE(guard.is_error());
        EXPECT_EQ(guard.value().slot_index(), 1u);
    }
    // Slot 1 held, then a checkout whose start slot 0 is poisoned while every other slot is busy.
    auto held = engine->checkout();
    ASSERT_FALSE(held.is_error());
    // The fifth checkout starts at 4 % 2 = 0. Slot 0 is poisoned and slot 1 is busy, so the wait
    // falls to the start slot, which gives the error at once instead of blocking on slot 1.
    auto refused = engine->checkout();
    if (refused.is_error()) {
        EXPECT_EQ(refused.error().text(), "SigLIP mutex poisoned");
    } else {
        ADD_FAILURE() << "checkout got slot " << refused.value().slot_index();
    }
}

TEST(SiglipEngine, a_load_failure_is_reported_once_per_scan) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    make_sparse_file(model, kSiglipMinModelBytes);
    auto engine = testing::engine_on(model, 2);

    ::testing::internal::CaptureStderr();
    auto first = engine->checkout();
    auto second = engine->checkout();
    auto third = engine->checkout();
    // The capture ends before the first ASSERT, because a failing one returns from the test and
    // would leave standard error redirected.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.is_error());
    EXPECT_THAT(first.error().text(),
                StartsWith("Failed to load SigLIP ONNX from " + model.string() + ": "));
    ASSERT_TRUE(second.is_error());
    ASSERT_TRUE(third.is_error());
    EXPECT_EQ(second.error().text(), first.error().text());
    EXPECT_EQ(third.error().text(), first.error().text());
    // Comparing the whole log proves that three failed checkouts wrote a single line.
    EXPECT_EQ(log, "[OnnxEngine] " + first.error().text() + "\n");
    EXPECT_TRUE(engine->has_creation_failure());
    EXPECT_EQ(engine->session_count(), 0u);

    // The next scan tries again, and a repaired model then loads.
    fs::remove(model);
    fs::copy_file(testing::test_model("thumb768.onnx"), model);
    engine->begin_scan();
    EXPECT_FALSE(engine->has_creation_failure());
    auto repaired = engine->checkout();
    ASSERT_FALSE(repaired.is_error()) << repaired.error().text();
    EXPECT_EQ(engine->session_count(), 1u);
}

TEST(SiglipEngine, a_slot_that_fails_to_load_gives_way_to_a_working_one) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    fs::copy_file(testing::test_model("thumb768.onnx"), model);
    auto engine = testing::engine_on(model, 2);
    {
        auto first = engine->checkout();
        ASSERT_FALSE(first.is_error()) << first.error().text();
        EXPECT_EQ(first.value().slot_index(), 0u);
    }
    // Slot 1 now loads a broken file (as when memory runs out or the model is being replaced).
    testing::write_file(model, "not a model");

    ::testing::internal::CaptureStderr();
    // The starts alternate between slots 1 and 0, so half of these rounds begin at the slot that
    // cannot load and must still end at slot 0.
    for (int i = 0; i < 6; ++i) {
        auto guard = engine->checkout();
        ASSERT_FALSE(guard.is_error()) << guard.error().text();
        EXPECT_EQ(guard.value().slot_index(), 0u);
        EXPECT_NE(guard.value().session(), nullptr);
    }
    // With the working slot busy, a checkout waits for it instead of failing on the empty one.
    auto held = engine->checkout();
    ASSERT_FALSE(held.is_error());
    auto waiting = std::async(std::launch::async, [&] {
        auto guard = engine->checkout();
        return guard.is_error() ? guard.error().text() : std::to_string(guard.value().slot_index());
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto released = std::move(held.value()); }
    EXPECT_EQ(waiting.get(), "0");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_THAT(log, StartsWith("[OnnxEngine] Failed to load SigLIP ONNX from " + model.string()));
    EXPECT_EQ(engine->session_count(), 1u);
}

// A model path that is a FIFO holds a session creation inside the runtime's read of the model
// until the test writes to it.
class HeldModelFile {
  public:
    // The model path is a link to the FIFO rather than the FIFO itself, so point_to can swap the
    // link while a held creation keeps its FIFO open.
    explicit HeldModelFile(const fs::path& model)
        : m_model(model), m_fifo(model.string() + ".fifo") {
        EXPECT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0);
        fs::create_symlink(m_fifo, m_model);
    }
    ~HeldModelFile() { release(); }

    // Waits until a creation has opened the FIFO; false when none did within a minute.
    bool wait_for_reader() {
        for (int i = 0; i < 60'000 && m_writer < 0; ++i) {
            // A non-blocking open for writing fails while nobody has the FIFO open for reading, so
            // success proves that a creation has arrived. Its read then blocks, because a writer
            // is open and has sent nothing.
            m_writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_writer < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_writer >= 0;
    }
    // The model path now names `target` for every creation that opens it from here on.
    void point_to(const fs::path& target) {
        // Creating a link cannot replace an existing name, while rename does so in one step, so a
        // creation finds either the old target or the new one and never a missing file.
        const fs::path next = m_model.string() + ".next";
        fs::create_symlink(target, next);
        fs::rename(next, m_model);
    }
    // The held creations read a broken model and fail.
    void release() {
        // Closing after the 11 bytes matters as much as writing them: the readers get end of file
        // and stop waiting. Of two readers one may get the bytes and the other nothing, and
        // neither is a valid model.
        if (m_writer < 0)
            return;
        (void)!::write(m_writer, "not a model", 11);
        ::close(m_writer);
        m_writer = -1;
    }
    // How many descriptors of this process have the FIFO open for reading.
    size_t readers() const {
        // Call this after wait_for_reader: until a writer is open, a creation still blocks inside
        // open and has no descriptor to count.
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            // Another thread may close a descriptor between the listing and this read; such an
            // entry is skipped instead of throwing.
            std::error_code error;
            const fs::path target = fs::read_symlink(entry.path(), error);
            if (!error && target == m_fifo)
                ++count;
        }
        // The writer's own descriptor points to the FIFO too: two readers give three matches,
        // minus one.
        return m_writer >= 0 ? count - 1 : count;
    }

  private:
    fs::path m_model;
    fs::path m_fifo;
    int m_writer{-1};
};

TEST(SiglipEngine, a_session_creation_never_waits_for_another_slots_creation) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    HeldModelFile held(model);
    auto engine = testing::engine_on(model, 2);
    ::testing::internal::CaptureStderr();
    auto first = std::async(std::launch::async, [&] {
        auto guard = engine->checkout();
        return guard.is_error() ? guard.error().text() : std::to_string(guard.value().slot_index());
    });
    ASSERT_TRUE(held.wait_for_reader());

    // Slot 0 is still loading; slot 1 loads a working model meanwhile.
    held.point_to(testing::test_model("thumb768.onnx"));
    auto second = std::async(std::launch::async, [&] {
        auto guard = engine->checkout();
        return guard.is_error() ? guard.error().text() : std::to_string(guard.value().slot_index());
    });
    // Taken before the release, since afterwards the second checkout could finish even if it had
    // been waiting for the first. The release precedes the expectations so that both tasks can end
    // in either case.
    const bool second_done_first =
        second.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(second_done_first);
    EXPECT_EQ(second.get(), "1");
    // The first creation failed; its checkout then takes the working slot.
    EXPECT_EQ(first.get(), "1");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine->session_count(), 1u);
}

TEST(SiglipEngine, warm_up_creates_the_sessions_at_the_same_time) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one core: the warm-up creates one session at a time";
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    HeldModelFile held(model);
    auto engine = testing::engine_on(model, 2);
    ::testing::internal::CaptureStderr();
    std::thread warm_up(warm_up_siglip_pool, engine);
    const bool reading = held.wait_for_reader();
    EXPECT_TRUE(reading);
    // Both creations read the model at once; one after another, the second would never start
    // while the first is held.
    size_t readers = 0;
    // Polls for about two minutes at most and keeps the last count, because the descriptors are
    // closed after the release.
    for (int i = 0; reading && i < 120'000 && (readers = held.readers()) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must precede the join, as the warm-up waits for creations that are blocked on the FIFO.
    held.release();
    warm_up.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readers, 2u);
    EXPECT_EQ(engine->session_count(), 0u);
}

TEST(SiglipEngine, a_model_gone_before_loading_names_the_missing_file) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    auto engine = testing::engine_on(model, 1);
    ::testing::internal::CaptureStderr();
    auto guard = engine->checkout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(guard.is_error());
    EXPECT_EQ(guard.error().text(), "Failed to load SigLIP ONNX from " + model.string() +
                                        ": File at `" + model.string() + "` does not exist");
}

TEST(SiglipEngine, warm_up_fills_every_slot_and_does_nothing_when_unavailable) {
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"), 3);
    std::thread warm_up(warm_up_siglip_pool, engine);
    warm_up.join();
    EXPECT_EQ(engine->session_count(), 3u);

    // The model itself loads, as the first half shows, so a count of 0 comes from the warm-up
    // honouring the false passed as the last argument.
    auto unavailable =
        std::make_shared<SiglipEngine>(testing::test_model("thumb768.onnx"), 2, 1, false);
    warm_up_siglip_pool(unavailable);
    EXPECT_EQ(unavailable->session_count(), 0u);
}

} // namespace
} // namespace pairwick
