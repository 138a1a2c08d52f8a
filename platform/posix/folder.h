// The open folder of the seam on Linux, shared by its two halves: the
// walk's calls (platform_posix.cpp) and the guard's (file_events.cpp).
#pragma once

#include <dirent.h>

#include "platform/platform.h"

namespace platform {

struct Folder {
    int fd;
    long used;      // bytes of `entries` filled by the last getdents64
    long position;  // offset of the next record in `entries`
    // Small enough that a deep tree stays cheap, large enough that a folder
    // of a few dozen entries is read in one call.
    alignas(dirent64) char entries[4096];
};

// Takes over the descriptor of an open folder; null, and the descriptor
// closed, when there is no memory for it.
Folder* WrapFolder(int fd);

// The guard's calls, filled into the table beside the others.
FileWatch* StartWatching(const char* const* paths, std::size_t count, std::size_t* failed, const char** whyNot);
WatchWait WaitForFileEvents(FileWatch* watch, const FileArrivals& arrivals);
Folder* OpenWatchedFolder(FileWatch* watch, std::size_t root);
bool InWatchedFolder(FileWatch* watch, std::size_t root, Folder* folder);
void StopWatching(FileWatch* watch);

}  // namespace platform
