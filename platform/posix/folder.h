// The open folder of the seam on Linux, shared by its two halves: the
// walk's calls (files.cpp, descriptor_lending.cpp) and the guard's (file_events.cpp).
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

struct Folder {
    std::atomic<int> fd;  // -1 while the descriptor is lent back (descriptor_lending.cpp)
    long used;      // bytes of `entries` filled by the last getdents64
    long position;  // offset of the next record in `entries`

    // A folder opened inside another may give its descriptor back while
    // descriptors run short, and is opened again from `parent` as `name`
    // when next used, checked to be the same folder, at the same place in
    // its listing. One opened by its path or made elsewhere (parent null)
    // always keeps its descriptor. The rest is under the lending lock,
    // but for a pin taken while nobody lends (descriptor_lending.cpp).
    Folder* parent = nullptr;
    std::string name;
    std::uint64_t device = 0, inode = 0;  // recorded as the descriptor goes
    long long offset = 0;
    std::atomic<int> pins = 0;  // calls using the descriptor right now
    int children = 0;      // subfolders that may need it to be opened again
    bool closed = false;   // its owner is done; kept for its children
    Folder* older = nullptr;  // the folders holding a descriptor they may lend,
    Folder* newer = nullptr;  // oldest first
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
