#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "tessil/fd.h"
#include "tessil/result.h"

namespace pairwick {

enum class InstanceRole {
    // Listens for later starts and asks the running instance to come forward.
    Window,
    // A host without a window: neither listens nor asks.
    Headless,
};

// One running instance per user: an exclusive flock on a lock file in the data folder, held for
// the life of the process, plus a unix socket beside it through which a second start asks the
// first to come forward.
class InstanceLock {
  public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The listening socket (non-blocking, close-on-exec); -1 for a headless instance, or when the
    // data folder's path is too long for a socket address.
    int listen_fd() const { return m_listen.get(); }
    // Accepts one pending connection; true when it came from a process of our own user.
    bool accept_raise_request() const;

  private:
    friend struct InstanceClaim;
    friend tessil::ErrorOr<struct InstanceClaim> claim_instance(const std::filesystem::path&,
                                                                InstanceRole);
    InstanceLock() = default;
    tessil::OwnedFd m_lock;
    tessil::OwnedFd m_listen;
    std::filesystem::path m_socket_path;
};

struct InstanceClaim {
    // Set when this process is the first instance; null when another one holds the lock (and,
    // for a window, has been asked to raise its window).
    std::unique_ptr<InstanceLock> lock;
};

// Creates the data folder (0700) when needed and takes the lock; the lock file is 0600.
tessil::ErrorOr<InstanceClaim> claim_instance(const std::filesystem::path& data_dir,
                                              InstanceRole role = InstanceRole::Window);

// Whether this process holds the instance lock now. Only its holder may touch what another
// running instance could own, such as the journal of a file batch.
bool holds_instance_lock();

} // namespace pairwick
