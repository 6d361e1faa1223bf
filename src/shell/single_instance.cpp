/*
 * Lets one process per data folder act as the running instance. claim_instance tries a
 * non-blocking flock first: the winner, if it has a window, then opens a unix socket, while a
 * later start with a window connects to that socket and gets an empty claim. The connection alone
 * is the message. The kernel drops the flock once its descriptor is closed, so an instance that
 * crashed leaves only files behind, which the next winner reuses or replaces.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/app_folders.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".instance.lock";
constexpr const char* kSocketName = ".instance.sock";

// True from a successful claim until its InstanceLock is destroyed; atomic, so any thread can read
// it.
std::atomic<bool> g_lock_held{false};

bool socket_address(const fs::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
    // and one of 108 does not.
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Asks the first instance to raise its window; best effort.
void send_raise_request(const fs::path& socket_path) {
    sockaddr_un address;
    if (!socket_address(socket_path, address))
        return;
    tessil::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        (void)tessil::write_all(fd.get(), "r");
}

} // namespace

InstanceLock::~InstanceLock() {
    if (m_lock.valid())
        g_lock_held = false;
    // m_lock closes only after this body, so the socket file goes while the lock is still held and
    // no later instance can have bound its own socket at this path.
    if (m_listen.valid()) {
        m_listen.reset();
        ::unlink(m_socket_path.c_str());
    }
}

// The byte sent is not read; the uid the kernel reports for the peer decides.
bool InstanceLock::accept_raise_request() const {
    tessil::OwnedFd fd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid())
        return false;
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == ::getuid();
}

bool holds_instance_lock() {
    return g_lock_held;
}

tessil::ErrorOr<InstanceClaim> claim_instance(const fs::path& data_dir, InstanceRole role) {
    TRY(create_private_dirs(data_dir));
    auto lock_path = data_dir / kLockName;
    tessil::OwnedFd lock_fd(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd.valid())
        return tessil::Error::formatted("cannot open {}: {}", lock_path.string(),
                                        std::strerror(errno));
    auto socket_path = data_dir / kSocketName;
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Closing the descriptor can change errno, so it is kept first. EWOULDBLOCK alone means
        // another holder.
        int error = errno;
        lock_fd.reset();
        if (error != EWOULDBLOCK)
            return tessil::Error::formatted("cannot lock {}: {}", lock_path.string(),
                                            std::strerror(error));
        if (role == InstanceRole::Window)
            send_raise_request(socket_path);
        return InstanceClaim{};
    }
    std::unique_ptr<InstanceLock> lock(new InstanceLock());
    lock->m_lock = std::move(lock_fd);
    g_lock_held = true;
    lock->m_socket_path = socket_path;
    sockaddr_un address;
    // A failure in here leaves listen_fd() at -1 but keeps the claim, since the lock alone decides
    // who is first.
    if (role == InstanceRole::Window && socket_address(socket_path, address)) {
        // We hold the lock, so a socket file left here is from an instance that has ended.
        ::unlink(socket_path.c_str());
        tessil::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.valid() &&
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd.get(), 4) == 0) {
            ::chmod(socket_path.c_str(), 0600);
            lock->m_listen = std::move(fd);
        }
    }
    return InstanceClaim{std::move(lock)};
}

} // namespace pairwick
