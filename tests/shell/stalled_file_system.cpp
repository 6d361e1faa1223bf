/*
 * Serves a one-file FUSE file system from a thread of this process and can hold back the answers
 * to its reads. mount() opens the device, mounts it and starts the thread on serve(), which takes
 * one kernel request after another and answers through reply(). A read that comes before release()
 * is queued in m_held; release() sets m_released and answers the queue, and from then on the
 * serving thread answers reads itself. Both members are shared between threads under m_mutex.
 */
#include "stalled_file_system.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tessil/fd.h"

namespace {

constexpr uint64_t kRootNode = FUSE_ROOT_ID;
constexpr uint64_t kFileNode = 2;

fuse_attr attributes(uint64_t node, size_t size) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == kRootNode ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr.nlink = node == kRootNode ? 2 : 1;
    attr.size = node == kRootNode ? 0 : size;
    // Blocks are units of 512 bytes, rounded up: 10 bytes give (10 + 511) / 512 = 1, an empty file
    // gives 0.
    attr.blocks = (attr.size + 511) / 512;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    attr.blksize = 4096;
    return attr;
}

} // namespace

tessil::ErrorOr<std::unique_ptr<StalledFileSystem>>
StalledFileSystem::mount(const std::filesystem::path& mount_point, std::string name,
                         std::string content) {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return tessil::Error::formatted("/dev/fuse: {}", std::strerror(errno));
    // The kernel reads rootmode as octal, so 40000 is S_IFDIR, the type attributes() reports for
    // the root.
    auto options =
        fmt::format("fd={},rootmode=40000,user_id={},group_id={}", fd, ::getuid(), ::getgid());
    if (::mount("pairwick-stalled", mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(fd);
        return tessil::Error::formatted("mounting FUSE: {}", std::strerror(error));
    }
    auto system = std::unique_ptr<StalledFileSystem>(
        new StalledFileSystem(mount_point, fd, std::move(name), std::move(content)));
    // Started only when the object is complete. The raw pointer stays valid while the unique_ptr
    // moves to the caller, and the destructor joins the thread before the members go.
    system->m_thread = std::thread([raw = system.get()] { raw->serve(); });
    return system;
}

StalledFileSystem::StalledFileSystem(std::filesystem::path mount_point, int fd, std::string name,
                                     std::string content)
    : m_mount_point(std::move(mount_point)), m_fd(fd), m_name(std::move(name)),
      m_content(std::move(content)) {}

StalledFileSystem::~StalledFileSystem() {
    release();
    ::umount2(m_mount_point.c_str(), MNT_DETACH);
    // Aborts the connection: the serving thread's read fails and it ends.
    ::close(m_fd);
    m_thread.join();
}

size_t StalledFileSystem::held_reads() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void StalledFileSystem::release() {
    std::vector<HeldRead> held;
    {
        // Flag and swap share one critical section. serve() tests the flag and queues under the
        // same lock, so a read either is in the swapped list or sees m_released; none falls in
        // between.
        std::lock_guard lock(m_mutex);
        m_released = true;
        held.swap(m_held);
    }
    for (const auto& read : held)
        reply_read(read);
}

void StalledFileSystem::reply(uint64_t unique, int error, const void* data, size_t size) const {
    fuse_out_header header{};
    // The length must cover the header and the payload exactly; an error reply is the header
    // alone, with a negative errno.
    header.len = static_cast<uint32_t>(sizeof header + (error == 0 ? size : 0));
    header.error = error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), error == 0 ? size : 0}};
    (void)::writev(m_fd, parts, 2);
}

void StalledFileSystem::reply_read(const HeldRead& read) const {
    // Clamped to the content: of 10 bytes, a read of 4096 at offset 8 gets 2 bytes, and one at
    // offset 20 gets 0, which is end of file.
    size_t offset = std::min<uint64_t>(read.offset, m_content.size());
    size_t size = std::min<size_t>(read.size, m_content.size() - offset);
    reply(read.unique, 0, m_content.data() + offset, size);
}

void StalledFileSystem::serve() {
    // Must hold the largest request, headers and the max_write of 65536 announced below included,
    // since the kernel fails a read into a buffer that is too small.
    std::vector<char> buffer(1024 * 1024 + 4096);
    for (;;) {
        ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == ENOENT))
            continue; // ENOENT: a request interrupted before it was read
        // The cast keeps the comparison signed; against an unsigned size, -1 would count as a huge
        // length and pass.
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return; // unmounted
        const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
        const char* body = buffer.data() + sizeof(fuse_in_header);
        switch (in->opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init->max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 65536;
            out.time_gran = 1;
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            // The looked-up name follows the header as a NUL-terminated string, so it compares
            // directly.
            if (in->nodeid != kRootNode || m_name != body) {
                reply(in->unique, -ENOENT, nullptr, 0);
                break;
            }
            fuse_entry_out out{};
            out.nodeid = kFileNode;
            out.generation = 1;
            out.entry_valid = 60;
            out.attr_valid = 60;
            out.attr = attributes(kFileNode, m_content.size());
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr_valid = 60;
            out.attr = attributes(in->nodeid, m_content.size());
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            fuse_open_out out{};
            out.fh = 1;
            // Every read reaches this server, none is answered from the page cache.
            out.open_flags = FOPEN_DIRECT_IO;
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_READ: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            HeldRead held{in->unique, read->offset, read->size};
            std::unique_lock lock(m_mutex);
            if (!m_released) {
                // Copied out of `buffer`, which the next request overwrites. With no reply sent,
                // the reading process stays blocked.
                m_held.push_back(held);
                break;
            }
            lock.unlock();
            reply_read(held);
            break;
        }
        case FUSE_RELEASE:
        case FUSE_FLUSH:
            reply(in->unique, 0, nullptr, 0);
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break; // never answered
        default:
            // Still answered, as the caller would otherwise wait for a reply that never comes.
            reply(in->unique, -ENOSYS, nullptr, 0);
            break;
        }
    }
}
