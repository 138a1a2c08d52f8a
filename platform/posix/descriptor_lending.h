// Descriptors running short, the seam's own business on Linux: folders
// below a walk's top may lend their descriptors back and be opened again
// where they were, and a call that finds no descriptor waits for one of
// ours rather than failing (descriptor_lending.cpp). What the seam's file
// and folder calls need of it.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/posix/folder.h"

namespace platform {

// One call's patience with a shortage of descriptors.
class Room {
public:
    Room();
    // After a call failed with `error`: true when it is worth trying again
    // (a folder lent its descriptor back, or one of ours was given back
    // or is about to be); false, errno restored, when the failure is
    // another or will last.
    bool Make(int error);
    // The same, for a caller that holds the lending lock already.
    bool MakeLocked(int error, std::unique_lock<std::mutex>& lock);

private:
    bool Tried();

    const std::chrono::steady_clock::time_point m_giveUp;
    unsigned m_givenBackBefore;  // as the call last tried
};

// Holds a folder's descriptor for one call. A folder that never lends its
// descriptor, or one found open while nobody lends, costs no lock.
class FolderUse {
public:
    explicit FolderUse(Folder* folder);
    ~FolderUse() { Release(); }
    FolderUse(const FolderUse&) = delete;
    FolderUse& operator=(const FolderUse&) = delete;

    // False, with errno, when the folder could not be opened again.
    bool held() const { return m_fd != -1; }
    int fd() const { return m_fd; }

    void Release();

private:
    Folder* m_folder;
    int m_fd;
};

// A descriptor a call took for a moment, counted until CloseOwn: a call
// short of descriptors waits for these to come back.
void CountOwn();
void CloseOwn(int fd);

// A descriptor handed to a caller, who gives it back through Close: counted
// now, so that the count of descriptors in flight never goes below zero.
inline int Counted(int fd) {
    if (fd >= 0) CountOwn();
    return fd;
}

// Runs `call` on the descriptor of `folder` (AT_FDCWD for none) until it
// gives a descriptor or fails for another reason than a shortage of them.
// The folder is let go while waiting, so that it can be lent too. The
// descriptor is counted as the caller's own until CloseOwn.
template <typename Call>
int OpenRetrying(Folder* folder, Call call) {
    Room room;
    for (;;) {
        int fd;
        {
            FolderUse use(folder);
            if (!use.held()) return -1;
            fd = call(use.fd());
        }
        if (fd >= 0) {
            CountOwn();
            return fd;
        }
        if (!room.Make(errno)) return -1;
    }
}

// A folder just opened from its own descriptor `fd`, which it now holds:
// inside `parent` as `name` it may lend that descriptor back (parent null:
// it never does). Null, and the descriptor closed, when there is no memory.
Folder* AdoptFolder(int fd, Folder* parent, const char* name);

// A folder goes once its owner and every subfolder that may need it to be
// opened again are done with it.
void CloseFolder(Folder* folder);

}  // namespace platform
