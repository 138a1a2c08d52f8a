// The guard's side of the seam on Linux: fanotify marks on the file systems
// that hold the watched folders, each event reported as the file handle of
// its folder and the name in it (FAN_REPORT_DFID_NAME).
//
// A file system mark sees the whole file system, so each event's folder is
// placed before anything is opened in it: the kernel names its current
// path, that path is opened again from the watched folder down without
// following a link or leaving the mount, and the event counts only when
// both are the very same folder. A folder moved out, or swapped for a link,
// is then never entered.
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/folder.h"

namespace platform {

namespace {

constexpr std::uint64_t kWatchedEvents = FAN_CLOSE_WRITE | FAN_MOVED_TO | FAN_ONDIR;
// Room for a thousand events or so per read: a burst costs few system calls.
constexpr std::size_t kEventBufferBytes = 64 * 1024;
// How long events of a burst gather before the guard reads on. A guard
// that wakes for every few events costs the writer a wake-up each time,
// and a queue left to grow costs it more in the kernel's search for an
// event to merge with: a millisecond keeps both small.
constexpr struct timespec kGatherTime = {0, 1000000};
// Folders placed in one batch; a burst mostly writes into a few at a time.
constexpr std::size_t kPlacedFolders = 16;
// The largest file handle the kernel hands out (MAX_HANDLE_SZ).
constexpr std::size_t kMaxHandleBytes = 128;

struct WatchedFolder {
    std::string path;        // as given: the start of every path handed on
    std::string kernelPath;  // as the kernel names it
    int fd = -1;             // where its events' folders are opened from
    __kernel_fsid_t fsid{};
};

// An event's folder as placed in the batch in hand, by its file handle.
struct PlacedFolder {
    __kernel_fsid_t fsid{};
    int handleType = 0;
    unsigned handleBytes = 0;
    unsigned char handle[kMaxHandleBytes];
    bool inside = false;  // under a watched folder, and open in `folder`
    std::size_t root = 0;
    std::string path;  // as handed on: the watched folder's path and below
    Folder folder{};
};

}  // namespace

struct FileWatch {
    int fanotify = -1;
    std::vector<WatchedFolder> roots;
    std::array<PlacedFolder, kPlacedFolders> placed;
    std::size_t placedCount = 0;
    std::size_t nextToReplace = 0;
    std::string path;  // of the file in hand
    bool burst = false;  // the last read brought more than one event and no backlog
    struct timespec readDelay = {};  // for tests: writers exit before their events are read
    alignas(fanotify_event_metadata) char events[kEventBufferBytes];
};

namespace {

bool SameFsid(const __kernel_fsid_t& a, const __kernel_fsid_t& b) {
    return a.val[0] == b.val[0] && a.val[1] == b.val[1];
}

// The kernel's path of an open folder; false when it has none that fits.
bool KernelPathOf(int fd, std::string& path) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
    path.assign(target, static_cast<std::size_t>(length));
    return true;
}

// What follows `root` in `path` ("" for the root itself); null when `path`
// is not below it.
const char* PathBelow(const std::string& root, const std::string& path) {
    if (root == "/") return path.c_str() + 1;
    if (path.compare(0, root.size(), root) != 0) return nullptr;
    if (path.size() == root.size()) return "";
    return path[root.size()] == '/' ? path.c_str() + root.size() + 1 : nullptr;
}

bool SameFolder(int a, int b) {
    struct stat first, second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Opens `below` under the watched folder `root` only through folders,
// never through a link, never across a mount; -1 where that fails.
int OpenBeneath(int root, const char* below) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, root, *below != '\0' ? below : ".", &how, sizeof how));
}

void JoinName(std::string& path, const char* name) {
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
}

// Places the folder with `handle` under the watched folder `index` if it
// lies there now; the decoded folder is closed again.
bool PlaceUnder(FileWatch& watch, std::size_t index, file_handle* handle, PlacedFolder& placed) {
    const WatchedFolder& root = watch.roots[index];
    const int decoded = open_by_handle_at(root.fd, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (decoded < 0) return false;  // gone since, or not a folder of ours
    const char* below = nullptr;
    if (KernelPathOf(decoded, watch.path)) below = PathBelow(root.kernelPath, watch.path);
    const int reopened = below != nullptr ? OpenBeneath(root.fd, below) : -1;
    const bool same = reopened >= 0 && SameFolder(decoded, reopened);
    ::close(decoded);
    if (!same) {
        if (reopened >= 0) ::close(reopened);
        return false;
    }
    placed.root = index;
    placed.path.assign(root.path);
    if (*below != '\0') JoinName(placed.path, below);
    placed.folder.fd = reopened;
    placed.folder.used = 0;
    placed.folder.position = 0;
    return true;
}

// The folder of an event as placed in this batch, placing it on first sight.
PlacedFolder& Place(FileWatch& watch, const __kernel_fsid_t& fsid, file_handle* handle) {
    for (std::size_t i = 0; i < watch.placedCount; ++i) {
        PlacedFolder& known = watch.placed[i];
        if (SameFsid(known.fsid, fsid) && known.handleType == handle->handle_type &&
            known.handleBytes == handle->handle_bytes &&
            std::memcmp(known.handle, handle->f_handle, handle->handle_bytes) == 0)
            return known;
    }
    std::size_t slot = watch.placedCount;
    if (slot < kPlacedFolders) {
        ++watch.placedCount;
    } else {
        slot = watch.nextToReplace;
        watch.nextToReplace = (slot + 1) % kPlacedFolders;
        if (watch.placed[slot].inside) ::close(watch.placed[slot].folder.fd);
    }
    PlacedFolder& placed = watch.placed[slot];
    placed.fsid = fsid;
    placed.handleType = handle->handle_type;
    placed.handleBytes = handle->handle_bytes;
    std::memcpy(placed.handle, handle->f_handle, handle->handle_bytes);
    placed.inside = false;
    for (std::size_t i = 0; i < watch.roots.size() && !placed.inside; ++i)
        placed.inside = SameFsid(watch.roots[i].fsid, fsid) && PlaceUnder(watch, i, handle, placed);
    return placed;
}

// Folders are placed again in every batch: one may have moved since.
void ForgetPlaces(FileWatch& watch) {
    for (std::size_t i = 0; i < watch.placedCount; ++i)
        if (watch.placed[i].inside) ::close(watch.placed[i].folder.fd);
    watch.placedCount = 0;
    watch.nextToReplace = 0;
}

bool IsPlainName(const char* name) {
    return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

// Hands on what one event names, if it lies under a watched folder.
void HandOn(FileWatch& watch, const fanotify_event_metadata& event, const fanotify_event_info_fid& info,
            EventWriter& writer, const FileArrivals& arrivals) {
    auto* handle = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info.handle));
    if (handle->handle_bytes > kMaxHandleBytes) return;
    const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
    if (!IsPlainName(name)) return;
    PlacedFolder& placed = Place(watch, info.fsid, handle);
    if (!placed.inside) return;
    watch.path.assign(placed.path);
    JoinName(watch.path, name);
    Folder* folder = &placed.folder;

    if ((event.mask & FAN_ONDIR) != 0) {
        const int fd = openat(folder->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        Folder* movedIn = fd >= 0 ? WrapFolder(fd) : nullptr;
        if (movedIn != nullptr) arrivals.folder(arrivals.context, placed.root, movedIn, watch.path.c_str());
        return;
    }
    // Only regular files are opened, as in the walk: a device node moved
    // in must not be opened, and a name already gone is nothing to judge.
    struct stat status;
    if (fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
    FileRef file;
    file.path = watch.path.c_str();
    file.folder = folder;
    file.name = name;
    writer.fileOwner = status.st_uid;
    arrivals.file(arrivals.context, placed.root, file, static_cast<std::uint64_t>(status.st_size), writer);
}

// The record naming the folder and the name of an event, if it has one,
// and the pidfd of its writer, which the caller closes.
const fanotify_event_info_fid* FolderAndName(const fanotify_event_metadata& event, int& pidfd) {
    const fanotify_event_info_fid* found = nullptr;
    pidfd = kNoWriterPidfd;
    const char* record = reinterpret_cast<const char*>(&event) + event.metadata_len;
    const char* end = reinterpret_cast<const char*>(&event) + event.event_len;
    while (record + sizeof(fanotify_event_info_header) <= end) {
        const auto* header = reinterpret_cast<const fanotify_event_info_header*>(record);
        if (header->len < sizeof *header || record + header->len > end) break;
        if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME &&
            header->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle))
            found = reinterpret_cast<const fanotify_event_info_fid*>(record);
        if (header->info_type == FAN_EVENT_INFO_TYPE_PIDFD && header->len >= sizeof(fanotify_event_info_pidfd)) {
            // FAN_NOPIDFD: the writer had exited; any other failure tells nothing.
            const int given = reinterpret_cast<const fanotify_event_info_pidfd*>(record)->pidfd;
            pidfd = given >= 0 ? given : given == FAN_NOPIDFD ? kWriterExited : kNoWriterPidfd;
        }
        record += header->len;
    }
    return found;
}

// Opens a watched folder, finds its file system and marks it.
bool WatchFolder(FileWatch& watch, const char* path) {
    WatchedFolder root;
    root.path = path;
    // The folder named may be a link, as for a scan; nothing below it is followed.
    root.fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (root.fd < 0) return false;
    watch.roots.push_back(root);
    struct statfs info;
    if (fstatfs(root.fd, &info) != 0) return false;
    std::memcpy(&watch.roots.back().fsid, &info.f_fsid, sizeof info.f_fsid);
    if (!KernelPathOf(root.fd, watch.roots.back().kernelPath)) return false;
    // Handles of its folders must open again: that takes CAP_DAC_READ_SEARCH
    // and a file system that gives handles at all.
    alignas(file_handle) unsigned char own[sizeof(file_handle) + kMaxHandleBytes];
    auto* handle = reinterpret_cast<file_handle*>(own);
    handle->handle_bytes = kMaxHandleBytes;
    int mountId;
    if (name_to_handle_at(root.fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) return false;
    const int decoded = open_by_handle_at(root.fd, handle, O_PATH | O_CLOEXEC);
    if (decoded < 0) return false;
    ::close(decoded);
    return fanotify_mark(watch.fanotify, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchedEvents, root.fd, nullptr) == 0;
}

}  // namespace

FileWatch* StartWatching(const char* const* paths, std::size_t count, std::size_t* failed) {
    *failed = count;
    auto* watch = new (std::nothrow) FileWatch;
    if (watch == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Each event holds its writer by a pidfd (Linux 5.15 on), so that the
    // writer can be named without mistaking a later process of that pid.
    constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME;
    watch->fanotify = fanotify_init(kFlags | FAN_REPORT_PIDFD, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (watch->fanotify < 0 && errno == EINVAL) watch->fanotify = fanotify_init(kFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    bool started = watch->fanotify >= 0;
    for (std::size_t i = 0; started && i < count; ++i) {
        started = WatchFolder(*watch, paths[i]);
        if (!started) *failed = i;
    }
    if (!started) {
        const int reason = errno;
        StopWatching(watch);
        errno = reason;
        return nullptr;
    }
    if (const char* delay = std::getenv("FIXTARNEL_TEST_READ_DELAY_MS")) {
        const long milliseconds = std::strtol(delay, nullptr, 10);
        watch->readDelay = {milliseconds / 1000, milliseconds % 1000 * 1000000};
    }
    watch->path.reserve(4096);
    for (PlacedFolder& placed : watch->placed) placed.path.reserve(4096);
    return watch;
}

WatchWait WaitForFileEvents(FileWatch* watch, const FileArrivals& arrivals) {
    // The stop signals are let through only while asleep, so that one that
    // comes between the question and the sleep still wakes it.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    sigset_t asleep = before;
    sigdelset(&asleep, SIGINT);
    sigdelset(&asleep, SIGTERM);
    for (;;) {
        if (arrivals.shouldStop(arrivals.context)) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return WatchWait::Stopped;
        }
        if (watch->burst) {
            // Asleep, but not on the queue's wait list: the writer wakes no one.
            watch->burst = false;
            ppoll(nullptr, 0, &kGatherTime, &asleep);
            continue;
        }
        pollfd kernel = {watch->fanotify, POLLIN, 0};
        const int ready = ppoll(&kernel, 1, nullptr, &asleep);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
            const int reason = errno;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            errno = reason;
            return WatchWait::Failed;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    if (watch->readDelay.tv_sec != 0 || watch->readDelay.tv_nsec != 0) nanosleep(&watch->readDelay, nullptr);
    const ssize_t got = read(watch->fanotify, watch->events, sizeof watch->events);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? WatchWait::Handled : WatchWait::Failed;
    bool overflowed = false;
    int count = 0;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(watch->events);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left), ++count) {
        if (event->vers != FANOTIFY_METADATA_VERSION) {
            ForgetPlaces(*watch);
            errno = EPROTO;
            return WatchWait::Failed;
        }
        if ((event->mask & FAN_Q_OVERFLOW) != 0) {
            overflowed = true;
            continue;
        }
        EventWriter writer;
        writer.pid = event->pid;
        const fanotify_event_info_fid* info = FolderAndName(*event, writer.pidfd);
        if (info != nullptr) HandOn(*watch, *event, *info, writer, arrivals);
        if (writer.pidfd >= 0) ::close(writer.pidfd);
    }
    ForgetPlaces(*watch);
    watch->burst = count > 1 && static_cast<std::size_t>(got) < sizeof watch->events / 2;
    return overflowed ? WatchWait::Overflowed : WatchWait::Handled;
}

void StopWatching(FileWatch* watch) {
    ForgetPlaces(*watch);
    for (const WatchedFolder& root : watch->roots) ::close(root.fd);
    if (watch->fanotify >= 0) ::close(watch->fanotify);
    delete watch;
}

}  // namespace platform
