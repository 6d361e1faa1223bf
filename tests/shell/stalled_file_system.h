#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessil/result.h"

// A slow disk for the endpoint's tests: a FUSE file system, served by this process, holding
// one file whose reads wait until the test releases them. Mounting needs CAP_SYS_ADMIN; do it
// in a private mount namespace (unshare(CLONE_NEWNS) in a single-threaded child).
class StalledFileSystem {
  public:
    // Mounts the file system on `mount_point` (an empty folder) with the file `name` holding
    // `content`.
    static tessil::ErrorOr<std::unique_ptr<StalledFileSystem>>
    mount(const std::filesystem::path& mount_point, std::string name, std::string content);
    // Releases the held reads, unmounts and stops serving.
    ~StalledFileSystem();

    // Reads that arrived and wait for release().
    size_t held_reads() const;
    // Answers every held read, and every later one at once.
    void release();

  private:
    StalledFileSystem(std::filesystem::path mount_point, int fd, std::string name,
                      std::string content);
    struct HeldRead {
        uint64_t unique;
        uint64_t offset;
        uint32_t size;
    };
    void serve();
    void reply(uint64_t unique, int error, const void* data, size_t size) const;
    void reply_read(const HeldRead& read) const;

    std::filesystem::path m_mount_point;
    int m_fd;
    std::string m_name;
    std::string m_content;
    mutable std::mutex m_mutex;
    std::vector<HeldRead> m_held;
    bool m_released = false;
    std::thread m_thread;
};
