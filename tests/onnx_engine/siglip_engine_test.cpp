#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    std::optional<std::string> m_old;
};

void make_sparse_file(const fs::path& path, uint64_t size) {
    testing::write_file(path, "");
    fs::resize_file(path, size);
}

std::shared_ptr<SiglipEngine> sized_engine(const fs::path& folder, std::string& log) {
    ::testing::internal::CaptureStderr();
    auto engine = size_siglip_engine(folder);
    log = ::testing::internal::GetCapturedStderr();
    return engine;
}

TEST(SiglipEngine, judges_the_model_file_once_at_construction) {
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

    make_sparse_file(model, kSiglipMinModelBytes - 1);
    auto truncated = sized_engine(folder.path(), log);
    EXPECT_FALSE(truncated->available());
    EXPECT_THAT(log,
                HasSubstr("[OnnxEngine] SigLIP weights look truncated (314572799 bytes < 314572800 "
                          "expected) at " +
                          model.string() + " — disabled\n"));

    make_sparse_file(model, kSiglipMinModelBytes);
    auto complete = sized_engine(folder.path(), log);
    EXPECT_TRUE(complete->available());
    EXPECT_THAT(log, ::testing::Not(HasSubstr("weights")));
    EXPECT_EQ(complete->session_count(), 0u);

    // A file that grows later is not noticed: the judgement was made at construction.
    make_sparse_file(model, kSiglipMinModelBytes + 1);
    EXPECT_FALSE(truncated->available());

    fs::remove(model);
    fs::create_directory(model);
    auto folder_model = sized_engine(folder.path(), log);
    EXPECT_FALSE(folder_model->available());
    EXPECT_THAT(log, HasSubstr("weights look truncated"));
}

TEST(SiglipEngine, pool_line_reports_the_requested_session_count) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // More than four sessions per core: still the count asked for.
    const size_t requested = 4 * static_cast<size_t>(cores > 0 ? cores : 4) + 1;
    ScopedEnvironment sessions("NX_SESSIONS", std::to_string(requested).c_str());
    testing::TempFolder folder;
    std::string log;
    auto engine = sized_engine(folder.path(), log);
    EXPECT_EQ(engine->slot_count(), requested);
    EXPECT_THAT(log, HasSubstr(fmt::format(
                         "[OnnxEngine] SigLIP pool: {} сессий, intra=1 (0=ORT default, ядер: {})\n",
                         requested, cores > 0 ? cores : 4)));
}

TEST(SiglipEngine, sessions_get_the_intra_count_that_the_pool_line_shows) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned cores = online > 0 ? static_cast<unsigned>(online) : 4u;
    struct Case {
        const char* nx_sessions;
        const char* nx_coreml;
        unsigned intra;
    };
    // 0: the runtime's default, which gives a session a thread per core.
    const Case cases[] = {
        {"1", nullptr, 0},
        {"0", nullptr, 0},
        {nullptr, "0", 0},
        {"2", nullptr, std::max(cores / 2, 1u)},
    };
    testing::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.nx_sessions ? c.nx_sessions : "<unset>") << " "
                                          << (c.nx_coreml ? c.nx_coreml : "<unset>"));
        ScopedEnvironment sessions("NX_SESSIONS", c.nx_sessions);
        ScopedEnvironment coreml("NX_COREML", c.nx_coreml);
        std::string log;
        auto engine = sized_engine(folder.path(), log);
        EXPECT_THAT(log, HasSubstr(fmt::format("[OnnxEngine] SigLIP pool: {} сессий, intra={} "
                                               "(0=ORT default, ядер: {})\n",
                                               engine->slot_count(), c.intra, cores)));
        EXPECT_EQ(engine->intra_threads(), c.intra);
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
        throw std::runtime_error("worker panicked");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 2; ++i) {
        auto guard = engine->checkout();
        ASSERT_FALSE(guard.is_error());
        EXPECT_EQ(guard.value().slot_index(), 1u);
    }
    // Slot 1 held, then a checkout whose start slot 0 is poisoned while every other slot is busy.
    auto held = engine->checkout();
    ASSERT_FALSE(held.is_error());
    auto refused = engine->checkout();
    if (refused.is_error()) {
        EXPECT_EQ(refused.error().text(), "SigLIP mutex poisoned");
    } else {
        ADD_FAILURE() << "checkout got slot " << refused.value().slot_index();
    }
}

TEST(SiglipEngine, a_failed_creation_is_tried_again_at_the_next_checkout) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    make_sparse_file(model, kSiglipMinModelBytes);
    auto engine = testing::engine_on(model, 1);

    ::testing::internal::CaptureStderr();
    auto first = engine->checkout();
    auto second = engine->checkout();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.is_error());
    EXPECT_THAT(first.error().text(),
                StartsWith("Failed to load SigLIP ONNX from " + model.string() + ": "));
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().text(), first.error().text());
    // The callers report the failure; the engine writes nothing of its own.
    EXPECT_EQ(log, "");
    EXPECT_EQ(engine->session_count(), 0u);

    // The model is repaired: the very next checkout loads it, within the same scan.
    fs::remove(model);
    fs::copy_file(testing::test_model("thumb768.onnx"), model);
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
    EXPECT_EQ(log, "");
    EXPECT_EQ(engine->session_count(), 1u);

    // The broken slot is tried again: once the model is repaired it gets its session.
    fs::remove(model);
    fs::copy_file(testing::test_model("thumb768.onnx"), model);
    auto first = engine->checkout();
    auto second = engine->checkout();
    ASSERT_FALSE(first.is_error());
    ASSERT_FALSE(second.is_error());
    EXPECT_EQ(engine->session_count(), 2u);
}

// A model path that is a FIFO holds a session creation inside the runtime's read of the model
// until the test writes to it.
class HeldModelFile {
  public:
    explicit HeldModelFile(const fs::path& model)
        : m_model(model), m_fifo(model.string() + ".fifo") {
        EXPECT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0);
        fs::create_symlink(m_fifo, m_model);
    }
    ~HeldModelFile() { release(); }

    // Waits until a creation has opened the FIFO; false when none did within a minute.
    bool wait_for_reader() {
        for (int i = 0; i < 60'000 && m_writer < 0; ++i) {
            m_writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_writer < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_writer >= 0;
    }
    // The model path now names `target` for every creation that opens it from here on.
    void point_to(const fs::path& target) {
        const fs::path next = m_model.string() + ".next";
        fs::create_symlink(target, next);
        fs::rename(next, m_model);
    }
    // The held creations read a broken model and fail.
    void release() {
        if (m_writer < 0)
            return;
        (void)!::write(m_writer, "not a model", 11);
        ::close(m_writer);
        m_writer = -1;
    }
    // How many descriptors of this process have the FIFO open for reading.
    size_t readers() const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const fs::path target = fs::read_symlink(entry.path(), error);
            if (!error && target == m_fifo)
                ++count;
        }
        return m_writer >= 0 ? count - 1 : count;
    }

  private:
    fs::path m_model;
    fs::path m_fifo;
    int m_writer{-1};
};

// The system call a thread of this process is blocked in (its number), or -1 while it runs.
long blocked_syscall(pid_t tid) {
    std::ifstream file(fmt::format("/proc/self/task/{}/syscall", tid));
    std::string first;
    file >> first;
    if (first.empty() || first == "running")
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// A checkout of a free empty slot waits while another slot's session is being created: it
// blocks on the creation lock and opens no model file until the first creation has ended.
TEST(SiglipEngine, sessions_are_created_one_at_a_time) {
    testing::TempFolder folder;
    const fs::path model = folder / "siglip_vision.onnx";
    HeldModelFile held(model);
    auto engine = testing::engine_on(model, 2);
    ::testing::internal::CaptureStderr();
    auto first = std::async(std::launch::async, [&] { return engine->checkout().is_error(); });
    ASSERT_TRUE(held.wait_for_reader());

    // Creations from here on read a second held file.
    HeldModelFile next(folder / "next.onnx");
    held.point_to(folder / "next.onnx");
    std::atomic<pid_t> second_tid{0};
    auto second = std::async(std::launch::async, [&] {
        second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return engine->checkout().is_error();
    });
    // Until the second checkout either waits on a lock or starts reading the model.
    while (second_tid == 0)
        std::this_thread::yield();
    while (blocked_syscall(second_tid) != SYS_futex && next.readers() == 0 &&
           second.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(next.readers(), 0u);
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // The first creation ends (it fails); only then does the second read its model. Later
    // creations read a broken file and fail at once.
    held.release();
    ASSERT_TRUE(next.wait_for_reader());
    testing::write_file(folder / "broken.onnx", "not a model");
    held.point_to(folder / "broken.onnx");
    next.release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    ::testing::internal::GetCapturedStderr();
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

    auto unavailable =
        std::make_shared<SiglipEngine>(testing::test_model("thumb768.onnx"), 2, 1, false);
    warm_up_siglip_pool(unavailable);
    EXPECT_EQ(unavailable->session_count(), 0u);
}

} // namespace
} // namespace pairwick
