#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_c_api.h>

#include "tessil/poison_mutex.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr std::string_view kSiglipModelFileName = "siglip_vision.onnx";
inline constexpr uint64_t kSiglipMinModelBytes = 314'572'800;
inline constexpr std::string_view kSiglipLabel = "SigLIP";
// The session setting that lets idle intra-op threads spin; the engine's sessions set it to "0".
inline constexpr std::string_view kIntraOpSpinningKey = "session.intra_op.allow_spinning";
// A pool size no machine has the memory to fill (each session holds the whole model, about
// 0.8 GB for SigLIP base); only a larger NX_SESSIONS is cut to it, as its slot list alone would
// not fit in memory.
inline constexpr size_t kMaxSessions = 65536;

// The pool size decided from the environment and the core count.
struct SiglipPoolSize {
    size_t sessions{1};
    // Intra-op threads per session; 0 leaves the runtime's default (a thread per core).
    unsigned intra_threads{1};
    // The core count as the pool line prints it (4 when unknown).
    unsigned cores{4};
};

// `cores` is the online processor count, empty when unknown (a count of 0 is unknown too).
SiglipPoolSize size_siglip_pool(std::optional<std::string_view> nx_sessions,
                                std::optional<std::string_view> nx_coreml,
                                std::optional<unsigned> cores);

// A non-negative decimal with an optional leading "+", nothing else; empty otherwise.
std::optional<uint64_t> parse_session_count(std::string_view text);

class SiglipEngine;

// Whether a run of several images gives each the vector that a run of one gives it. The
// sessions' kernels decide it (their sums may be split by the run's size and the thread count),
// so it is learnt from the engine's first such run. `Refused`: the model failed a run of several
// images that then embedded one at a time.
enum class BatchAgreement : uint8_t { Unknown, Same, Differs, Refused };

// What one slot of the pool holds: a session, null until it is created, and its names.
struct SlotSession {
    SlotSession() = default;
    SlotSession(const SlotSession&) = delete;
    SlotSession& operator=(const SlotSession&) = delete;
    ~SlotSession();

    OrtSession* session{nullptr};
    std::string input_name;
    std::vector<std::string> output_names;
};

// One slot of the pool, poisoned when a holder unwinds.
using SessionSlot = tessil::PoisonMutex<SlotSession>;

// The lock of one slot; while it is held, the slot's session belongs to its holder alone.
class SessionGuard {
  public:
    SessionGuard(SessionGuard&& other) noexcept = default;
    SessionGuard& operator=(SessionGuard&&) = delete;

    // Null while the slot holds no session.
    OrtSession* session() const { return m_lock->session; }
    const std::string& input_name() const { return m_lock->input_name; }
    const std::vector<std::string>& output_names() const { return m_lock->output_names; }
    size_t slot_index() const { return m_index; }
    bool was_poisoned() const { return m_lock.was_poisoned(); }

  private:
    friend class SiglipEngine;
    SessionGuard(SessionSlot::Guard lock, size_t index) : m_lock(std::move(lock)), m_index(index) {}

    SessionSlot::Guard m_lock;
    size_t m_index;
};

class SiglipEngine {
  public:
    SiglipEngine(std::filesystem::path model_path, size_t sessions, unsigned intra_threads,
                 bool available);
    SiglipEngine(const SiglipEngine&) = delete;
    SiglipEngine& operator=(const SiglipEngine&) = delete;

    const std::filesystem::path& model_path() const { return m_model_path; }
    size_t slot_count() const { return m_slots.size(); }
    unsigned intra_threads() const { return m_intra_threads; }
    bool available() const { return m_available; }
    // Sessions created so far (never more than the slot count).
    size_t session_count() const { return m_session_count.load(std::memory_order_relaxed); }

    BatchAgreement batch_agreement() const {
        return m_batch_agreement.load(std::memory_order_relaxed);
    }
    void set_batch_agreement(BatchAgreement agreement) {
        m_batch_agreement.store(agreement, std::memory_order_relaxed);
    }

    // A slot holding a session, preferring the round-robin start slot; an empty slot gets its
    // session first. A slot whose creation failed stays empty, so that a later checkout tries
    // again, and gives way to one that holds a session.
    tessil::ErrorOr<SessionGuard> checkout();
    // Creates the session of the locked slot when it has none, one creation at a time across
    // the engine.
    tessil::ErrorOr<SessionGuard> ensure_session(SessionGuard guard);
    // Fills every slot in index order and returns when each has been tried.
    void warm_up();

  private:
    struct PoolSlot {
        SessionSlot slot;
        // Set once the slot holds a session (it keeps it); read without the slot's lock.
        std::atomic<bool> filled{false};
    };

    tessil::ErrorOr<void> create_session(SlotSession& slot);
    // Where a checkout waits when the try-lock pass found no slot.
    size_t slot_to_wait_for(size_t start, std::optional<size_t> first_busy,
                            bool creation_failed) const;

    std::filesystem::path m_model_path;
    std::vector<std::unique_ptr<PoolSlot>> m_slots;
    unsigned m_intra_threads;
    std::atomic<uint64_t> m_next_slot{0};
    // Held while a session is created, so that sessions are created one at a time; always
    // taken after the slot's own lock.
    std::mutex m_creation_lock;
    std::atomic<size_t> m_session_count{0};
    std::atomic<BatchAgreement> m_batch_agreement{BatchAgreement::Unknown};
    bool m_available;
};

// Sizes the pool from NX_SESSIONS, NX_COREML and the core count, prints the pool line, judges
// the model file in `models_folder` and builds the engine with empty slots. Never fails.
std::shared_ptr<SiglipEngine> size_siglip_engine(const std::filesystem::path& models_folder);
inline std::shared_ptr<SiglipEngine>
create_siglip_engine(const std::filesystem::path& models_folder) {
    return size_siglip_engine(models_folder);
}

tessil::ErrorOr<SessionGuard> checkout_siglip_session(SiglipEngine& engine);
tessil::ErrorOr<SessionGuard> ensure_siglip_session(SiglipEngine& engine, SessionGuard guard);
// Fills every slot in index order; run on a dedicated thread that holds its own reference.
void warm_up_siglip_pool(std::shared_ptr<SiglipEngine> engine);

} // namespace pairwick
