// Descriptors running short. A deep tree, or many workers at once, can
// use every descriptor the process may hold. Then a folder that no call is
// using right now gives its descriptor back, oldest first (in a walk, the
// folders far above), and a call that still finds none waits for one of
// ours to be closed. A folder or file is never reported unreadable, nor
// skipped, for want of the scan's own descriptors.
#include "platform/posix/descriptor_lending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <new>

namespace platform {

namespace {

constexpr auto kRoomPoll = std::chrono::milliseconds(10);
// Past this, nothing of ours has come back: the shortage is someone else's.
constexpr auto kRoomPatience = std::chrono::seconds(30);

std::mutex g_lending;
std::condition_variable g_descriptorClosed;
Folder* g_oldestLendable = nullptr;  // under g_lending
Folder* g_newestLendable = nullptr;
// Descriptors that calls in progress hold and will soon close, and
// folders pinned by a call: both come back without anyone's help.
std::atomic<int> g_inFlight{0};
std::atomic<int> g_pinned{0};
std::atomic<int> g_waiting{0};
// Calls lending a folder's descriptor right now. While there are none, a
// call pins its folder without the lock: each file's calls would otherwise
// queue on it. A pin and a lender that meet each write first and read the
// other's after, so that at least one of them sees the other.
std::atomic<int> g_lendersNow{0};
// Counts every descriptor of ours given back, so that a call that ran
// short can tell whether one came back since it tried.
std::atomic<unsigned> g_givenBack{0};

bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

void AddLendable(Folder* folder) {
    folder->older = g_newestLendable;
    folder->newer = nullptr;
    (g_newestLendable != nullptr ? g_newestLendable->newer : g_oldestLendable) = folder;
    g_newestLendable = folder;
}

void RemoveLendable(Folder* folder) {
    (folder->older != nullptr ? folder->older->newer : g_oldestLendable) = folder->newer;
    (folder->newer != nullptr ? folder->newer->older : g_newestLendable) = folder->older;
    folder->older = folder->newer = nullptr;
}

// Says that a descriptor (or a pin on a folder, which can then be lent)
// came back, before `holders` stops counting it: a call that sees the
// holder gone sees the count moved as well.
void GiveBack(std::atomic<int>* holders) {
    g_givenBack.fetch_add(1);
    if (holders != nullptr) holders->fetch_sub(1);
    // One descriptor lets one waiting call on.
    if (g_waiting.load() > 0) g_descriptorClosed.notify_one();
}

// Gives back the descriptor of `folder`, remembering where it was and
// which folder it was, so that it can be opened again exactly there.
bool LendLocked(Folder* folder) {
    g_lendersNow.fetch_add(1);
    struct stat info;
    off_t offset = -1;
    const bool lent = folder->pins.load() == 0 && (offset = lseek(folder->fd, 0, SEEK_CUR)) >= 0 &&
                      fstat(folder->fd, &info) == 0;
    if (lent) {
        folder->device = info.st_dev;
        folder->inode = info.st_ino;
        folder->offset = offset;
        RemoveLendable(folder);
        ::close(folder->fd);
        folder->fd = -1;
    }
    g_lendersNow.fetch_sub(1);
    if (lent) GiveBack(nullptr);
    return lent;
}

bool LendOneLocked() {
    for (Folder* folder = g_oldestLendable; folder != nullptr; folder = folder->newer)
        if (folder->pins == 0 && LendLocked(folder)) return true;
    return false;
}

int PinLocked(Folder* folder, std::unique_lock<std::mutex>& lock);

void UnpinLocked(Folder* folder) {
    if (folder->parent == nullptr) return;
    --folder->pins;
    GiveBack(&g_pinned);
}

// Opens a lent folder again from its parent, where its listing had come to.
// The parent is let go while waiting for a descriptor, so that it can be
// lent in turn: a call that waits holds nothing.
bool ReopenLocked(Folder* folder, std::unique_lock<std::mutex>& lock) {
    Folder* parent = folder->parent;
    int fd;
    Room room;
    for (;;) {
        const int parentFd = PinLocked(parent, lock);
        if (parentFd < 0) return false;
        fd = openat(parentFd, folder->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int error = errno;
        UnpinLocked(parent);
        if (fd >= 0) break;
        if (!room.MakeLocked(error, lock)) return false;
        if (folder->fd >= 0) return true;  // another call opened it meanwhile
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_dev != folder->device || info.st_ino != folder->inode ||
        lseek(fd, folder->offset, SEEK_SET) != folder->offset) {
        ::close(fd);
        errno = ESTALE;  // replaced by another folder while it was lent
        return false;
    }
    folder->fd = fd;
    AddLendable(folder);
    return true;
}

// The descriptor of `folder`, held for the caller: -1, with errno, when it
// could not be opened again.
int PinLocked(Folder* folder, std::unique_lock<std::mutex>& lock) {
    if (folder->parent == nullptr) return folder->fd;
    if (folder->fd < 0 && !ReopenLocked(folder, lock)) return -1;
    ++folder->pins;
    g_pinned.fetch_add(1);
    return folder->fd;
}

}  // namespace

Room::Room()
    : m_giveUp(std::chrono::steady_clock::now() + kRoomPatience), m_givenBackBefore(g_givenBack.load()) {}

bool Room::Make(int error) {
    std::unique_lock<std::mutex> lock(g_lending);
    return MakeLocked(error, lock);
}

bool Room::MakeLocked(int error, std::unique_lock<std::mutex>& lock) {
    if (!OutOfDescriptors(error)) {
        errno = error;
        return false;
    }
    if (LendOneLocked()) return Tried();
    // Holders first: one that let go has moved the count already.
    const bool comesBack = g_inFlight.load() > 0 || g_pinned.load() > 0;
    if (g_givenBack.load() != m_givenBackBefore) return Tried();
    if (!comesBack || std::chrono::steady_clock::now() > m_giveUp) {
        errno = error;
        return false;
    }
    g_waiting.fetch_add(1);
    g_descriptorClosed.wait_for(lock, kRoomPoll);
    g_waiting.fetch_sub(1);
    return Tried();
}

bool Room::Tried() {
    m_givenBackBefore = g_givenBack.load();
    return true;
}

FolderUse::FolderUse(Folder* folder) : m_folder(folder) {
    if (folder == nullptr) {
        m_fd = AT_FDCWD;
    } else if (folder->parent == nullptr) {
        m_fd = folder->fd;
    } else {
        folder->pins.fetch_add(1);
        m_fd = g_lendersNow.load() == 0 ? folder->fd.load() : -1;
        if (m_fd >= 0) {
            g_pinned.fetch_add(1);
            return;
        }
        std::unique_lock<std::mutex> lock(g_lending);
        --folder->pins;  // counted again once it is open
        m_fd = PinLocked(folder, lock);
    }
}

void FolderUse::Release() {
    if (m_folder == nullptr || m_folder->parent == nullptr || m_fd == -1) return;
    --m_folder->pins;
    m_fd = -1;
    GiveBack(&g_pinned);
}

void CountOwn() {
    g_inFlight.fetch_add(1);
}

void CloseOwn(int fd) {
    ::close(fd);
    GiveBack(&g_inFlight);
}

Folder* WrapFolder(int fd) {
    auto* folder = new (std::nothrow) Folder;
    if (folder == nullptr) {
        ::close(fd);
        return nullptr;
    }
    folder->fd = fd;
    folder->used = 0;
    folder->position = 0;
    return folder;
}

Folder* AdoptFolder(int fd, Folder* parent, const char* name) {
    g_inFlight.fetch_sub(1);  // the folder holds it from here
    Folder* folder = WrapFolder(fd);
    if (folder == nullptr || parent == nullptr) return folder;
    folder->parent = parent;
    folder->name = name;
    std::lock_guard<std::mutex> lock(g_lending);
    ++parent->children;
    AddLendable(folder);
    return folder;
}

// The last to go takes its parent along.
void CloseFolder(Folder* folder) {
    std::lock_guard<std::mutex> lock(g_lending);
    folder->closed = true;
    while (folder != nullptr && folder->closed && folder->children == 0) {
        if (folder->fd >= 0) {
            if (folder->parent != nullptr) RemoveLendable(folder);
            ::close(folder->fd);
        }
        Folder* parent = folder->parent;
        delete folder;
        folder = parent != nullptr && --parent->children == 0 ? parent : nullptr;
    }
    // Kept for its subfolders: a folder that can be opened again need not
    // hold its descriptor meanwhile.
    if (folder != nullptr && folder->closed && folder->parent != nullptr && folder->fd >= 0 && folder->pins == 0)
        LendLocked(folder);
    GiveBack(nullptr);
}

}  // namespace platform
