#pragma once

#include <vector>

#include <sys/types.h>

namespace pairwick {

// Sends SIGKILL to ffmpeg processes left behind by an earlier run: our own user's processes
// whose lower-cased name ends with "ffmpeg" (or "ffmpeg.exe"), whose arguments name one of our
// caches ("nx_hls_", "nx_composite_cache", "nx_mp4_cache") and whose parent has ended (they were
// handed to init or the user's systemd); an encoder of a live instance, or of any other live
// parent, is never touched. Logs
// "[cleanup] kill orphan ffmpeg pid={}" for each and returns the pids signalled.
std::vector<pid_t> kill_orphan_ffmpeg();

} // namespace pairwick
