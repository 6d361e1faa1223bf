/*
 * Keeps a pool of ONNX Runtime sessions on one model file, each in a slot with its own lock. The
 * pool is sized and the model file checked when the engine is built, but sessions are created
 * later, by a warm-up or by a checkout that meets an empty slot. A checkout returns a guard that
 * owns the slot's lock, and the slot is free again when the guard goes. An engine whose model file
 * was missing or too small still exists, but its checkouts fail.
 */
#include "onnx_engine/siglip_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "onnx_engine/ort_environment.h"
#include "tessil/log.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

// The view points into the process environment, so use it before that variable is changed.
std::optional<std::string_view> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string_view(value);
}

std::optional<unsigned> online_cores() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count <= 0)
        return std::nullopt;
    return static_cast<unsigned>(count);
}

bool coreml_switched_off(std::optional<std::string_view> nx_coreml) {
    return nx_coreml && *nx_coreml == "0";
}

// Linux has no CoreML: the provider step adds nothing and writes nothing.
void append_platform_execution_provider(OrtSessionOptions*) {}

// Copies each name out of the runtime's allocator and frees the original at once. An empty result
// stands for failure as well as for a model without names, and create_session rejects both.
std::vector<std::string> session_names(const OrtApi& api, OrtSession* session, bool inputs) {
    OrtAllocator* allocator = nullptr;
    std::vector<std::string> names;
    if (!take_ort_status_text(api.GetAllocatorWithDefaultOptions(&allocator)).empty())
        return names;
    size_t count = 0;
    OrtStatus* status = inputs ? api.SessionGetInputCount(session, &count)
                               : api.SessionGetOutputCount(session, &count);
    if (!take_ort_status_text(status).empty())
        return names;
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        status = inputs ? api.SessionGetInputName(session, i, allocator, &name)
                        : api.SessionGetOutputName(session, i, allocator, &name);
        if (!take_ort_status_text(status).empty() || !name) {
            names.clear();
            return names;
        }
        names.emplace_back(name);
        (void)take_ort_status_text(api.AllocatorFree(allocator, name));
    }
    return names;
}

} // namespace

std::optional<uint64_t> parse_session_count(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return tessil::parse_decimal<uint64_t>(text);
}

// NX_SESSIONS comes first when it parses; text that does not parse counts as unset and leaves the
// choice to NX_COREML and the cores. Where a thread count is set, it is the core budget divided by
// the sessions, at least 1.
SiglipPoolSize size_siglip_pool(std::optional<std::string_view> nx_sessions,
                                std::optional<std::string_view> nx_coreml,
                                std::optional<unsigned> cores) {
    if (cores && *cores == 0)
        cores.reset();
    const uint64_t core_budget = cores.value_or(4);
    std::optional<uint64_t> requested =
        nx_sessions ? parse_session_count(*nx_sessions) : std::nullopt;
    uint64_t sessions = 0;
    uint64_t intra = 0;
    if (requested) {
        sessions = std::clamp<uint64_t>(*requested, 1, kMaxSessions);
        // A request of 0 or 1 gives one session with the runtime's default threads. With 8 cores,
        // a request of 3 gives 8 / 3 = 2 threads each, and 12 gives 0, raised to 1 because 0 would
        // mean the default.
        intra = *requested >= 2 ? std::max<uint64_t>(core_budget / sessions, 1) : 0;
    } else if (coreml_switched_off(nx_coreml)) {
        sessions = 1;
        intra = 0;
    } else {
        // With 16 cores, 16 / 3 = 5 is cut to 4 sessions of 4 threads; with 4 cores, 1 is raised
        // to 2 sessions of 2.
        sessions = cores ? std::clamp<uint64_t>(*cores / 3, 2, 4) : 2;
        intra = std::max<uint64_t>(core_budget / sessions, 1);
    }
    return SiglipPoolSize{.sessions = static_cast<size_t>(sessions),
                          .intra_threads = static_cast<unsigned>(intra),
                          .cores = static_cast<unsigned>(core_budget)};
}

SlotSession::~SlotSession() {
    if (session)
        ort_api()->ReleaseSession(session);
}

// At least one slot is made even for 0, because checkout takes a remainder by the slot count.
// Slots are held by pointer since their atomic flag cannot be moved.
SiglipEngine::SiglipEngine(std::filesystem::path model_path, size_t sessions,
                           unsigned intra_threads, bool available)
    : m_model_path(std::move(model_path)), m_intra_threads(intra_threads), m_available(available) {
    sessions = std::max<size_t>(sessions, 1);
    m_slots.reserve(sessions);
    for (size_t i = 0; i < sessions; ++i)
        m_slots.push_back(std::make_unique<PoolSlot>());
}

// One pass tries each slot without waiting, beginning at the round-robin slot; only when that pass
// yields nothing may the call block on a single slot. With 3 slots and a counter of 7 it tries 1,
// 2, 0.
tessil::ErrorOr<SessionGuard> SiglipEngine::checkout() {
    if (!m_available)
        return tessil::Error::formatted("{} model not available", kSiglipLabel);
    const size_t count = m_slots.size();
    const size_t start = m_next_slot.fetch_add(1, std::memory_order_relaxed) % count;
    std::optional<size_t> first_busy;
    bool creation_failed = false;
    std::optional<tessil::Error> failure;
    for (size_t step = 0; step < count; ++step) {
        size_t index = (start + step) % count;
        auto locked = m_slots[index]->slot.try_lock();
        if (!locked) {
            if (!first_busy)
                first_busy = index;
            continue;
        }
        SessionGuard guard(std::move(*locked), index);
        if (guard.was_poisoned())
            continue; // the guard unlocks it
        // The guard is given up here, so a failed creation also unlocks the slot before the next
        // is tried.
        auto ensured = ensure_session(std::move(guard));
        if (!ensured.is_error())
            return ensured;
        // Another slot may hold a working session: a slot that failed to load must not fail
        // every checkout that lands on it.
        creation_failed = true;
        if (!failure)
            failure = ensured.release_error();
    }
    const size_t index = slot_to_wait_for(start, first_busy, creation_failed);
    // Every free slot failed to load and none holds a session: that failure is the answer.
    if (failure && !m_slots[index]->filled.load(std::memory_order_acquire) &&
        (!first_busy || index != *first_busy))
        return std::move(*failure);
    // Waits for the current holder. Poison is checked again, since that holder may have unwound
    // meanwhile, and the slot may still need its session created.
    SessionGuard guard(m_slots[index]->slot.lock(), index);
    if (guard.was_poisoned())
        return tessil::Error::formatted("{} mutex poisoned", kSiglipLabel);
    return ensure_session(std::move(guard));
}

// Reads the filled flags without slot locks, so the answer is a hint: checkout locks the slot and
// calls ensure_session anyway. A filled slot is preferred because it needs no further load.
size_t SiglipEngine::slot_to_wait_for(size_t start, std::optional<size_t> first_busy,
                                      bool creation_failed) const {
    const size_t count = m_slots.size();
    for (size_t step = 0; step < count; ++step) {
        size_t index = (start + step) % count;
        if (m_slots[index]->filled.load(std::memory_order_acquire))
            return index;
    }
    // No session yet: a creation still running may succeed where the free slots failed.
    if (creation_failed && first_busy)
        return *first_busy;
    return start;
}

// The guard is moved in and back out, so the slot stays locked throughout and no other thread can
// fill it. On an error the guard is dropped.
tessil::ErrorOr<SessionGuard> SiglipEngine::ensure_session(SessionGuard guard) {
    if (guard.session())
        return guard;
    {
        std::lock_guard creating(m_creation_lock);
        TRY(create_session(*guard.m_lock));
    }
    // The release pairs with the acquire loads made during a checkout. It follows creation, so the
    // flag is never true for an empty slot.
    m_slots[guard.m_index]->filled.store(true, std::memory_order_release);
    m_session_count.fetch_add(1, std::memory_order_relaxed);
    return guard;
}

// The caller must hold the slot's lock. The slot is written only at the very end, so each error
// return leaves it empty and ready for another try.
tessil::ErrorOr<void> SiglipEngine::create_session(SlotSession& slot) {
    auto environment = shared_ort_environment();
    if (environment.is_error())
        return environment.error().with_prefix(
            fmt::format("Failed to create {} session builder", kSiglipLabel));
    // Not null here: shared_ort_environment has already failed if the runtime lacks the API
    // version.
    const OrtApi& api = *ort_api();
    OrtSessionOptions* options = nullptr;
    std::string error = take_ort_status_text(api.CreateSessionOptions(&options));
    if (!error.empty())
        return tessil::Error::formatted("Failed to create {} session builder: {}", kSiglipLabel,
                                        error);
    // Frees the options on each return below; the runtime does not need them once CreateSession is
    // done.
    struct OptionsRelease {
        const OrtApi& api;
        OrtSessionOptions* options;
        ~OptionsRelease() { api.ReleaseSessionOptions(options); }
    } release_options{api, options};

    (void)take_ort_status_text(api.SessionOptionsSetEpSelectionPolicy(
        options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
    append_platform_execution_provider(options);
    // With 0 the runtime's own thread count stands. A failure to set the count is logged and the
    // load goes on.
    if (m_intra_threads != 0 &&
        !take_ort_status_text(api.SetIntraOpNumThreads(options, static_cast<int>(m_intra_threads)))
             .empty())
        tessil::log_error_line(fmt::format(
            "[OnnxEngine] with_intra_threads failed for {} (используем дефолт)", kSiglipLabel));

    // Idle intra-op threads sleep instead of spinning: the sessions share the cores with each
    // other and with the photo decoding, and a spinning thread takes a core they need.
    (void)take_ort_status_text(api.AddSessionConfigEntry(options, kIntraOpSpinningKey.data(), "0"));
    struct stat status {};
    if (::stat(m_model_path.c_str(), &status) != 0)
        return tessil::Error::formatted(
            "Failed to load {} ONNX from {}: File at `{}` does not exist", kSiglipLabel,
            m_model_path.string(), m_model_path.string());
    OrtSession* session = nullptr;
    error = take_ort_status_text(
        api.CreateSession(environment.value(), m_model_path.c_str(), options, &session));
    if (!error.empty())
        return tessil::Error::formatted("Failed to load {} ONNX from {}: {}", kSiglipLabel,
                                        m_model_path.string(), error);
    std::vector<std::string> inputs = session_names(api, session, true);
    std::vector<std::string> outputs = session_names(api, session, false);
    if (inputs.empty() || outputs.empty()) {
        // The slot does not own the session yet, so its destructor would not release it.
        api.ReleaseSession(session);
        return tessil::Error::formatted(
            "Failed to load {} ONNX from {}: the model has no inputs or outputs", kSiglipLabel,
            m_model_path.string());
    }
    slot.session = session;
    slot.input_name = std::move(inputs.front());
    slot.output_names = std::move(outputs);
    return {};
}

// Waits for each slot in turn. A failed load is dropped here, and a later checkout that reaches
// the slot tries again.
void SiglipEngine::warm_up() {
    if (!m_available)
        return;
    for (size_t index = 0; index < m_slots.size(); ++index) {
        SessionGuard guard(m_slots[index]->slot.lock(), index);
        if (guard.was_poisoned())
            continue;
        (void)ensure_session(std::move(guard));
    }
}

// The model file is judged only here, so a file put in place later does not enable this engine.
// Its content is first read when a session is created.
std::shared_ptr<SiglipEngine> size_siglip_engine(const std::filesystem::path& models_folder) {
    SiglipPoolSize size = size_siglip_pool(environment_text("NX_SESSIONS"),
                                           environment_text("NX_COREML"), online_cores());
    tessil::log_error_line(
        fmt::format("[OnnxEngine] SigLIP pool: {} сессий, intra={} (0=ORT default, ядер: {})",
                    size.sessions, size.intra_threads, size.cores));
    std::filesystem::path model_path = models_folder / kSiglipModelFileName;
    bool available = false;
    struct stat status {};
    if (::stat(model_path.c_str(), &status) != 0) {
        tessil::log_error_line(fmt::format("[OnnxEngine] {} weights not found at {} — disabled",
                                           kSiglipLabel, model_path.string()));
    } else if (static_cast<uint64_t>(status.st_size) < kSiglipMinModelBytes) {
        tessil::log_error_line(fmt::format(
            "[OnnxEngine] {} weights look truncated ({} bytes < {} expected) at {} — disabled",
            kSiglipLabel, status.st_size, kSiglipMinModelBytes, model_path.string()));
    } else {
        available = true;
    }
    return std::make_shared<SiglipEngine>(std::move(model_path), size.sessions, size.intra_threads,
                                          available);
}

tessil::ErrorOr<SessionGuard> checkout_siglip_session(SiglipEngine& engine) {
    return engine.checkout();
}

tessil::ErrorOr<SessionGuard> ensure_siglip_session(SiglipEngine& engine, SessionGuard guard) {
    return engine.ensure_session(std::move(guard));
}

// Holds its own reference, so the engine outlives the warm-up; if it is the last one, the sessions
// are released here.
void warm_up_siglip_pool(std::shared_ptr<SiglipEngine> engine) {
    engine->warm_up();
    engine.reset();
}

} // namespace pairwick
