#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "tessil/fd.h"
#include "tessil/runtime.h"

namespace pairwick {

// True when the playlist exists, reads as UTF-8 text and mentions "EXTINF" anywhere (the
// encoder has listed its first segment). Reads on the blocking pool; never fails.
tessil::Task<bool> playlist_has_segment(std::filesystem::path playlist);

// Seconds the playlist lists: the sum of the numbers after "#EXTINF:" up to the first comma;
// a number that does not parse adds nothing; 0 when the file cannot be read as UTF-8 text.
// Reads on the calling thread (the file is small).
double playlist_duration(const std::filesystem::path& playlist);

// The pause between two playlist checks while an encoder's first segment is awaited. It ends
// early once a file in the playlist's folder has been closed after writing or renamed into it
// since the watch began or the last pause, so that the answer follows the segment at once; the
// pause's length stays the bound. Without a watch (the folder missing, inotify refused) a pause
// is a plain sleep.
class PlaylistWatch {
  public:
    explicit PlaylistWatch(const std::filesystem::path& playlist);

    tessil::Task<void> pause(std::chrono::milliseconds length);

  private:
    std::shared_ptr<tessil::OwnedFd> m_fd;
};

} // namespace pairwick
