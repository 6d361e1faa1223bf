#pragma once

// The "stream" URI scheme: stream://{host}/{absolute path as one percent-encoded segment}.
// Every answer is one byte range read into memory (206 always): the first 4 MiB without a Range
// header, at most 16 MiB with one. The page uses it for fetches only; media play from the media
// server.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_server/media_access.h"

namespace pairwick {

struct StreamRequest {
    // The full request URI.
    std::string uri;
    // The Range header, if any.
    std::optional<std::string> range;
};

struct StreamAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<uint8_t> body;
};

// The process-wide bound of four reads at a time, for blocking-pool threads: a fifth waits (in
// steps of 30 s, without end) until a slot is given back.
class StreamReadSlots {
  public:
    static constexpr int kSlots = 4;
    static StreamReadSlots& shared();

    void acquire();
    void release();
    int available() const;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_free = kSlots;
};

// Answers one request; blocks its thread for the slot, the access check and the read, so it
// runs on the blocking pool. Refusals are bare statuses: 400 for a path that does not decode to
// UTF-8 (or holds NUL), 403 for a file the access rule refuses, 404 for a missing or empty
// file, 500 for a failed read. Nothing is logged.
StreamAnswer serve_stream_request(const MediaFolders& folders,
                                  const std::optional<MediaAccess>& access,
                                  const StreamRequest& request);

} // namespace pairwick
