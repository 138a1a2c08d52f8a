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
//
// The watched folders themselves are held open and never looked up by
// their paths again: one that is moved is guarded where it went, and one
// that is removed ends the watch.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/posix/folder.h"

namespace platform {

namespace {

// A name that appears by link(2), or by linkat(2) of a file made with
// O_TMPFILE, brings no close after writing under that name: its creation
// is watched too. FAN_ONDIR adds folders moved in (and created, which are
// empty and left to their files' own events).
constexpr std::uint64_t kWatchedEvents = FAN_CLOSE_WRITE | FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR;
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
// How often an idle guard looks whether a watched folder was removed,
// which no event on the file system tells: a removal ends it within this.
constexpr long kRootCheckNanoseconds = 500000000;
// A climb from a folder to its watched folder gives up this far up: a
// folder deeper than that below any watched folder counts as outside.
constexpr int kMaxClimb = 100000;
// Folders moved away from one watched path and still followed, at most:
// beyond that, the longest gone is given up for the newest folder there.
constexpr std::size_t kMovedFollowed = 64;
// Folders known to lie outside every watched folder, remembered at most.
constexpr std::size_t kOutsideRemembered = 1 << 16;

struct WatchedFolder {
    std::string path;        // as given, or where it was found moved: the start of every path handed on
    std::string kernelPath;  // as the kernel names it; empty when too long to be named
    int fd = -1;             // where its events' folders are opened from
    __kernel_fsid_t fsid{};
    dev_t device = 0;
    ino_t inode = 0;
    // The path it was given as, and whether it is the last folder opened
    // there: that one is looked for there again once it has moved away.
    std::string named;
    std::string namedBase;                  // its last name
    std::pair<dev_t, ino_t> namedParent{};  // the folder that held it there
    bool holdsNamed = true;
    std::pair<dev_t, ino_t> refusedLink{};  // a link at `named` told of already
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
    // Folders known to lie outside every watched folder, by file handle
    // (which a new folder given a freed inode does not share), and told to
    // the kernel as ignored, so that their events stop coming. A folder
    // moved into a watched folder, or lost events, clear both.
    std::unordered_set<std::string> outside;
    unsigned ignoreFlags = FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE;  // 0 once the kernel takes none
    // The folders above the watched folders: never ignored, as their events
    // tell of a watched folder moved or made anew.
    std::vector<std::pair<dev_t, ino_t>> above;
    PlacedFolder outsidePlace;  // what an event in a folder known outside is placed as
    std::string key;            // of the folder in hand
    std::array<PlacedFolder, kPlacedFolders> placed;
    std::size_t placedCount = 0;
    std::size_t nextToReplace = 0;
    std::string path;   // of the file in hand
    std::string below;  // of the folder in hand, below its watched folder
    bool burst = false;  // the last read brought more than one event and no backlog
    struct timespec nextRootCheck{};
    alignas(fanotify_event_metadata) char events[kEventBufferBytes];
};

namespace {

bool SameFsid(const __kernel_fsid_t& a, const __kernel_fsid_t& b) {
    return a.val[0] == b.val[0] && a.val[1] == b.val[1];
}

// The kernel's path of an open folder, its length or -1. A path longer
// than a page it cannot name (ENAMETOOLONG): such folders are placed by
// climbing instead.
ssize_t ReadKernelPath(int fd, char (&target)[PATH_MAX]) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target);
    if (length >= static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return length > 0 ? length : -1;
}

bool KernelPathOf(int fd, std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = ReadKernelPath(fd, target);
    if (length < 0) return false;
    path.assign(target, static_cast<std::size_t>(length));
    return true;
}

// What follows `root` in `path` ("" for the root itself); null when `path`
// is not below it.
const char* PathBelow(std::string_view root, std::string_view path) {
    if (root == "/") return path.data() + 1;
    if (root.empty() || path.compare(0, root.size(), root) != 0) return nullptr;
    if (path.size() == root.size()) return "";
    return path[root.size()] == '/' ? path.data() + root.size() + 1 : nullptr;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFolderAs(int fd, const struct stat& folder) {
    struct stat status;
    return fstat(fd, &status) == 0 && SameFile(status, folder);
}

bool SameFolder(int a, int b) {
    struct stat first;
    return fstat(a, &first) == 0 && SameFolderAs(b, first);
}

// Adds the name under which `child` stands in the open folder `parent`.
bool AddNameIn(int parent, const struct stat& child, std::vector<std::string>& names) {
    const int listing = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
    if (folder == nullptr) {
        if (listing >= 0) ::close(listing);
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(folder)) {
        struct stat status;
        if (entry->d_ino == child.st_ino && std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0 &&
            fstatat(parent, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(status, child)) {
            names.emplace_back(entry->d_name);
            found = true;
            break;
        }
    }
    closedir(folder);
    return found;
}

// Climbs from `folder` through its parents on the same file system; true
// when it meets the watched folder `root`. With `below`, the names on the
// way become its path below `root`. Only folders too deep for the kernel
// to name are placed so: each step looks a name up in a whole folder.
bool ClimbsTo(int root, int folder, std::string* below) {
    struct stat top;
    if (fstat(root, &top) != 0) return false;
    std::vector<std::string> names;
    int current = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool met = false;
    for (int step = 0; current >= 0 && step < kMaxClimb; ++step) {
        struct stat status;
        if (fstat(current, &status) != 0 || status.st_dev != top.st_dev) break;
        if (status.st_ino == top.st_ino) {
            met = true;
            break;
        }
        const int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        current = parent;
        // At the top of the file system ".." is the folder itself.
        if (parent < 0 || SameFolderAs(parent, status) || (below != nullptr && !AddNameIn(parent, status, names)))
            break;
    }
    if (current >= 0) ::close(current);
    if (!met || below == nullptr) return met;
    below->clear();
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!below->empty()) *below += '/';
        *below += *name;
    }
    return true;
}

// Opens `below` under the watched folder `root` only through folders,
// never through a link, never across a mount; -1 where that fails. The
// kernel takes a path of up to PATH_MAX at once: a longer one is opened a
// stretch at a time, each from the folder the last one reached.
int OpenBeneath(int root, const char* below) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    std::size_t left = std::strlen(below);
    if (left < PATH_MAX) return static_cast<int>(syscall(SYS_openat2, root, left > 0 ? below : ".", &how, sizeof how));
    int reached = -1;
    std::string stretch;
    while (left > 0) {
        std::size_t length = left;
        if (length >= PATH_MAX) {
            length = PATH_MAX - 1;
            while (length > 0 && below[length] != '/') --length;
        }
        if (length == 0) {
            errno = ENAMETOOLONG;
            break;
        }
        stretch.assign(below, length);
        const int next = static_cast<int>(syscall(SYS_openat2, reached >= 0 ? reached : root, stretch.c_str(), &how, sizeof how));
        if (reached >= 0) ::close(reached);
        reached = next;
        if (reached < 0) return -1;
        below += length;
        left -= length;
        while (*below == '/') ++below, --left;
    }
    return reached;
}

void JoinName(std::string& path, const char* name) {
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
}

// The path of the open `folder` below the watched folder `root` into
// `below`; false when it does not lie there.
bool FindBelow(const WatchedFolder& root, int folder, std::string& scratch, std::string& below) {
    if (!root.kernelPath.empty() && KernelPathOf(folder, scratch)) {
        const char* found = PathBelow(root.kernelPath, scratch);
        if (found == nullptr) return false;
        below.assign(found);
        return true;
    }
    return (root.kernelPath.empty() || errno == ENAMETOOLONG) && ClimbsTo(root.fd, folder, &below);
}

// What tells a folder from every other: its file system and file handle.
void KeyOf(const __kernel_fsid_t& fsid, const file_handle* handle, std::string& key) {
    key.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    key.append(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
    key.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
}

bool KeyOfOpen(int fd, const __kernel_fsid_t& fsid, std::string& key) {
    alignas(file_handle) unsigned char bytes[sizeof(file_handle) + kMaxHandleBytes];
    auto* handle = reinterpret_cast<file_handle*>(bytes);
    handle->handle_bytes = kMaxHandleBytes;
    int mountId;
    if (name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) return false;
    KeyOf(fsid, handle, key);
    return true;
}

void RememberOutside(FileWatch& watch, const std::string& key) {
    if (watch.outside.size() >= kOutsideRemembered) watch.outside.clear();
    watch.outside.insert(key);
}

// Tells the kernel to report nothing more of what happens in `folder`.
void IgnoreFolder(FileWatch& watch, int folder) {
    if (watch.ignoreFlags == 0) return;
    constexpr std::uint64_t kIgnored = kWatchedEvents | FAN_EVENT_ON_CHILD;
    if (fanotify_mark(watch.fanotify, FAN_MARK_ADD | watch.ignoreFlags, kIgnored, folder, ".") == 0) return;
    // Before Linux 5.19 marks cannot be evicted, and before 6.0 there is
    // only the older ignored mask; without either, the memory alone serves.
    if (errno == EINVAL && (watch.ignoreFlags & FAN_MARK_EVICTABLE) != 0) {
        watch.ignoreFlags &= ~FAN_MARK_EVICTABLE;
    } else if (errno == EINVAL && (watch.ignoreFlags & FAN_MARK_IGNORE) != 0) {
        watch.ignoreFlags = FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY;
    } else {
        if (errno == EINVAL) watch.ignoreFlags = 0;
        return;
    }
    IgnoreFolder(watch, folder);
}

// A folder may have come into a watched folder: nothing is known to be
// outside any longer, and the kernel reports every folder again.
void ForgetOutside(FileWatch& watch) {
    watch.outside.clear();
    if (watch.ignoreFlags != 0) fanotify_mark(watch.fanotify, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    for (std::size_t i = 0; i < watch.placedCount; ++i)
        if (!watch.placed[i].inside) watch.placed[i].handleBytes = ~0U;  // matches no handle
}

// The folder that holds `path` (opened as at the start: links followed)
// and its last name; -1 when there is none.
int OpenParent(const std::string& path, std::string& name) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    name = parent.substr(slash == std::string::npos ? 0 : slash + 1);
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    return open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Notes the folders above each watched folder.
void NoteAbove(FileWatch& watch) {
    watch.above.clear();
    for (const WatchedFolder& root : watch.roots) {
        int current = openat(root.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat below;
        if (fstat(root.fd, &below) != 0) below = {};
        // Where a folder may be made anew at its path, too.
        std::string name;
        const int parent = root.holdsNamed ? OpenParent(root.named, name) : -1;
        struct stat status;
        if (parent >= 0 && fstat(parent, &status) == 0) watch.above.emplace_back(status.st_dev, status.st_ino);
        if (parent >= 0) ::close(parent);
        for (int step = 0; current >= 0 && step < kMaxClimb; ++step) {
            struct stat status;
            if (fstat(current, &status) != 0 || SameFile(status, below)) break;
            watch.above.emplace_back(status.st_dev, status.st_ino);
            below = status;
            const int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(current);
            current = parent;
        }
        if (current >= 0) ::close(current);
    }
}

constexpr std::size_t kOutsideAll = ~std::size_t{0};

// Which watched folder the open folder `folder` lies under, found by the
// device and inode of the folders above it alone, without reading a name;
// kOutsideAll when none. Each folder climbed through that lies outside is
// remembered as such, and the climb ends at one known to be: a deep chain
// of folders outside costs one climb, not one for each of its events.
std::size_t Locate(FileWatch& watch, int folder, const __kernel_fsid_t& fsid) {
    std::size_t found = kOutsideAll;
    bool eventFolderAbove = false;
    std::vector<std::string> climbed;  // outside, should the climb find no watched folder
    std::string key;
    bool aboveRoot = false;
    int current = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int step = 0; current >= 0 && step < kMaxClimb && found == kOutsideAll; ++step) {
        struct stat status;
        if (fstat(current, &status) != 0) break;
        for (std::size_t i = 0; i < watch.roots.size() && found == kOutsideAll; ++i)
            if (status.st_dev == watch.roots[i].device && status.st_ino == watch.roots[i].inode) found = i;
        if (found != kOutsideAll) break;
        for (const auto& [device, inode] : watch.above) aboveRoot = aboveRoot || (status.st_dev == device && status.st_ino == inode);
        if (aboveRoot) {
            eventFolderAbove = step == 0;
            break;
        }
        if (KeyOfOpen(current, fsid, key)) {
            if (step > 0 && watch.outside.contains(key)) break;
            climbed.push_back(key);
        }
        const int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        current = parent;
        struct stat up;
        // The top of the file system, or another one mounted above.
        if (current < 0 || fstat(current, &up) != 0 || SameFile(up, status) || up.st_dev != status.st_dev) break;
    }
    if (current >= 0) ::close(current);
    if (found == kOutsideAll && !eventFolderAbove) {
        for (const std::string& outsideKey : climbed) RememberOutside(watch, outsideKey);
        RememberOutside(watch, watch.key);  // as the kernel gives it, which may be encoded apart
    }
    return found;
}

// Places the folder with `handle` under the watched folder it lies under
// now, if any; false when it lies outside them all.
bool PlaceUnder(FileWatch& watch, const __kernel_fsid_t& fsid, file_handle* handle, PlacedFolder& placed) {
    int decoded = -1;
    for (std::size_t i = 0; i < watch.roots.size() && decoded < 0; ++i)
        if (SameFsid(watch.roots[i].fsid, fsid))
            decoded = open_by_handle_at(watch.roots[i].fd, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (decoded < 0) return false;  // gone since, or not a folder of ours
    const std::size_t index = Locate(watch, decoded, fsid);
    if (index == kOutsideAll) {
        if (watch.outside.contains(watch.key)) IgnoreFolder(watch, decoded);
        ::close(decoded);
        return false;
    }
    const WatchedFolder& root = watch.roots[index];
    const bool below = FindBelow(root, decoded, watch.path, watch.below);
    const int reopened = below ? OpenBeneath(root.fd, watch.below.c_str()) : -1;
    const bool same = reopened >= 0 && SameFolder(decoded, reopened);
    ::close(decoded);
    if (!same) {
        if (reopened >= 0) ::close(reopened);
        return false;
    }
    placed.root = index;
    placed.path.assign(root.path);
    if (!watch.below.empty()) JoinName(placed.path, watch.below.c_str());
    placed.folder.fd = reopened;
    placed.folder.used = 0;
    placed.folder.position = 0;
    return true;
}

// The folder of an event as placed in this batch, placing it on first
// sight; one known to lie outside costs a look-up only.
PlacedFolder& Place(FileWatch& watch, const __kernel_fsid_t& fsid, file_handle* handle) {
    for (std::size_t i = 0; i < watch.placedCount; ++i) {
        PlacedFolder& known = watch.placed[i];
        if (SameFsid(known.fsid, fsid) && known.handleType == handle->handle_type &&
            known.handleBytes == handle->handle_bytes &&
            std::memcmp(known.handle, handle->f_handle, handle->handle_bytes) == 0)
            return known;
    }
    KeyOf(fsid, handle, watch.key);
    if (watch.outside.contains(watch.key)) return watch.outsidePlace;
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
    placed.inside = PlaceUnder(watch, fsid, handle, placed);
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
    // A new folder is empty: what is written into it brings events of its own.
    if ((event.mask & (FAN_ONDIR | FAN_MOVED_TO)) == FAN_ONDIR) return;
    PlacedFolder& placed = Place(watch, info.fsid, handle);
    if (!placed.inside) return;
    watch.path.assign(placed.path);
    JoinName(watch.path, name);
    Folder* folder = &placed.folder;

    if ((event.mask & FAN_ONDIR) != 0) {
        // It may be one that was outside, and ignored there.
        ForgetOutside(watch);
        const int fd = openat(folder->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        Folder* movedIn = fd >= 0 ? WrapFolder(fd) : nullptr;
        if (movedIn != nullptr) arrivals.folder(arrivals.context, placed.root, movedIn, watch.path.c_str());
        return;
    }
    // Only regular files are opened, as in the walk: a device node moved
    // in must not be opened, and a name already gone is nothing to judge.
    struct stat status;
    if (fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
    // A file created empty gets its content by writing, and its close
    // after writing is reported.
    if ((event.mask & (FAN_CREATE | FAN_CLOSE_WRITE | FAN_MOVED_TO)) == FAN_CREATE && status.st_size == 0) return;
    FileRef file;
    file.path = watch.path.c_str();
    file.folder = folder;
    file.name = name;
    writer.fileOwner = status.st_uid;
    arrivals.file(arrivals.context, placed.root, file, static_cast<std::uint64_t>(status.st_size), writer);
}

// The record naming the folder and the name of an event, if it has one,
// the pidfd of its writer, which the caller closes, and with `target` the
// record naming what the event is about by its own handle.
const fanotify_event_info_fid* FolderAndName(const fanotify_event_metadata& event, int& pidfd,
                                             const fanotify_event_info_fid** target = nullptr) {
    const fanotify_event_info_fid* found = nullptr;
    pidfd = kNoWriterPidfd;
    if (target != nullptr) *target = nullptr;
    const char* record = reinterpret_cast<const char*>(&event) + event.metadata_len;
    const char* end = reinterpret_cast<const char*>(&event) + event.event_len;
    while (record + sizeof(fanotify_event_info_header) <= end) {
        const auto* header = reinterpret_cast<const fanotify_event_info_header*>(record);
        if (header->len < sizeof *header || record + header->len > end) break;
        if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME &&
            header->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle))
            found = reinterpret_cast<const fanotify_event_info_fid*>(record);
        if (header->info_type == FAN_EVENT_INFO_TYPE_FID && target != nullptr &&
            header->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle))
            *target = reinterpret_cast<const fanotify_event_info_fid*>(record);
        if (header->info_type == FAN_EVENT_INFO_TYPE_PIDFD && header->len >= sizeof(fanotify_event_info_pidfd)) {
            // FAN_NOPIDFD: the writer had exited; any other failure tells nothing.
            const int given = reinterpret_cast<const fanotify_event_info_pidfd*>(record)->pidfd;
            pidfd = given >= 0 ? given : given == FAN_NOPIDFD ? kWriterExited : kNoWriterPidfd;
        }
        record += header->len;
    }
    return found;
}

// Closes the writers' pidfds of the events left unread in a batch.
void CloseWriterPidfds(const fanotify_event_metadata* event, ssize_t left) {
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        int pidfd;
        FolderAndName(*event, pidfd);
        if (pidfd >= 0) ::close(pidfd);
    }
}

// Why the file system holding `fd` cannot be watched, where the kernel's
// refusal `reason` says as much about it; null otherwise.
const char* WhyNotWatchable(int fd, int reason) {
    struct statfs info;
    if (fd < 0 || fstatfs(fd, &info) != 0) return nullptr;
    const auto type = static_cast<unsigned long>(info.f_type);
    if (reason == EXDEV && type == BTRFS_SUPER_MAGIC)
        return "btrfs subvolumes cannot be watched by file-system marks on this kernel; watch the subvolume's top";
    if (reason == EXDEV)
        return "this file system names its folders with an identity of their own, which file-system marks cannot "
               "take on this kernel; watch the top of the file system";
    if ((reason == EOPNOTSUPP || reason == ESTALE) && type == OVERLAYFS_SUPER_MAGIC)
        return "overlayfs cannot be watched: it gives no file handles that the kernel can report and open again; "
               "watch the folders it is made of";
    if (reason == EOPNOTSUPP || reason == ESTALE)
        return "this file system cannot be watched: it gives no file handles that the kernel can report and open "
               "again";
    return nullptr;
}

// Takes the open folder `root.fd` as a watched folder: finds its file
// system and marks it.
bool Adopt(FileWatch& watch, WatchedFolder& root) {
    struct statfs info;
    struct stat status;
    if (fstatfs(root.fd, &info) != 0 || fstat(root.fd, &status) != 0) return false;
    std::memcpy(&root.fsid, &info.f_fsid, sizeof info.f_fsid);
    root.device = status.st_dev;
    root.inode = status.st_ino;
    if (!KernelPathOf(root.fd, root.kernelPath)) return false;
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

// Opens a watched folder and takes it.
bool WatchFolder(FileWatch& watch, const char* path) {
    WatchedFolder root;
    root.path = root.named = path;
    const int parent = OpenParent(root.named, root.namedBase);
    struct stat parentStatus;
    if (parent >= 0 && fstat(parent, &parentStatus) == 0) root.namedParent = {parentStatus.st_dev, parentStatus.st_ino};
    if (parent >= 0) ::close(parent);
    // The folder named may be a link, as for a scan; nothing below it is followed.
    root.fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (root.fd < 0) return false;
    watch.roots.push_back(root);
    return Adopt(watch, watch.roots.back());
}

void ScheduleRootCheck(FileWatch& watch) {
    clock_gettime(CLOCK_MONOTONIC, &watch.nextRootCheck);
    watch.nextRootCheck.tv_nsec += kRootCheckNanoseconds;
    if (watch.nextRootCheck.tv_nsec >= 1000000000) {
        watch.nextRootCheck.tv_nsec -= 1000000000;
        ++watch.nextRootCheck.tv_sec;
    }
}

// How long until the watched folders are to be looked at again; zero when due.
struct timespec UntilRootCheck(const FileWatch& watch) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left = {watch.nextRootCheck.tv_sec - now.tv_sec, watch.nextRootCheck.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) left = {0, 0};
    return left;
}

bool OthersMayWrite(const struct stat& folder) {
    return folder.st_uid != geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The slot for a new folder at the path of the watched folder `held`: a new
// one, or that of the folder moved away from there longest ago once
// kMovedFollowed are followed.
std::size_t SlotFor(FileWatch& watch, std::size_t held) {
    std::size_t moved = 0, oldest = watch.roots.size();
    for (std::size_t i = 0; i < watch.roots.size(); ++i) {
        if (i == held || watch.roots[i].holdsNamed || watch.roots[i].named != watch.roots[held].named) continue;
        ++moved;
        if (oldest == watch.roots.size()) oldest = i;
    }
    if (moved < kMovedFollowed) {
        watch.roots.emplace_back();
        return watch.roots.size() - 1;
    }
    ::close(watch.roots[oldest].fd);
    watch.roots[oldest] = WatchedFolder();
    return oldest;
}

// Guards the open folder `fd`, found at the path the watched folder `held`
// was given as, unless it is followed already; false, after telling, when
// it cannot be guarded.
bool TakeAtNamedPath(FileWatch& watch, std::size_t held, int fd, const FileArrivals& arrivals) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        ::close(fd);
        return true;
    }
    // One followed already: moved back, say.
    for (const WatchedFolder& known : watch.roots) {
        if (known.fd >= 0 && known.device == opened.st_dev && known.inode == opened.st_ino) {
            ::close(fd);
            return true;
        }
    }
    const std::string named = watch.roots[held].named;
    WatchedFolder fresh;
    fresh.named = named;
    fresh.namedBase = watch.roots[held].namedBase;
    fresh.namedParent = watch.roots[held].namedParent;
    fresh.fd = fd;
    struct statvfs mount;
    const bool readOnly = fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
    if (readOnly || !Adopt(watch, fresh)) {
        const std::string why = std::string(readOnly ? "it is read-only here" : std::strerror(errno)) +
                                "; the guard ends, to be started on it anew";
        ::close(fd);
        arrivals.refused(arrivals.context, named.c_str(), why.c_str());
        return false;
    }
    // Made there, and maybe moved on since.
    struct stat there;
    const bool stays = stat(named.c_str(), &there) == 0 && SameFile(there, opened);
    fresh.path = stays ? named : fresh.kernelPath;
    watch.roots[held].holdsNamed = false;
    // A slot given up must not place any more of this batch's events.
    ForgetPlaces(watch);
    const std::size_t slot = SlotFor(watch, held);
    watch.roots[slot] = std::move(fresh);
    arrivals.renewed(arrivals.context, slot, named.c_str(), watch.roots[slot].path.c_str());
    NoteAbove(watch);
    ForgetOutside(watch);
    return true;
}

// Once the watched folder `held` has left the path it was given as, a new
// folder there is guarded too, opened from its parent as at the start: a
// link is followed only in a folder that others may not write. False,
// after telling, when a new folder stands there that cannot be guarded.
bool GuardNamedPath(FileWatch& watch, std::size_t held, const FileArrivals& arrivals) {
    WatchedFolder& root = watch.roots[held];
    struct stat there;
    if (stat(root.named.c_str(), &there) == 0 && there.st_dev == root.device && there.st_ino == root.inode) return true;
    std::string name;
    const int parent = OpenParent(root.named, name);
    struct stat parentStatus, entry;
    if (parent < 0 || fstat(parent, &parentStatus) != 0 || fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (parent >= 0) ::close(parent);
        return true;  // nothing there yet
    }
    int fd = -1;
    if (S_ISLNK(entry.st_mode) && OthersMayWrite(parentStatus)) {
        const std::pair<dev_t, ino_t> link(entry.st_dev, entry.st_ino);
        if (root.refusedLink != link) {
            root.refusedLink = link;
            arrivals.refused(arrivals.context, root.named.c_str(), "it is a link, in a folder others may write");
        }
    } else if (S_ISLNK(entry.st_mode)) {
        fd = open(root.named.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    } else if (S_ISDIR(entry.st_mode)) {
        fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    ::close(parent);
    return fd < 0 || TakeAtNamedPath(watch, held, fd, arrivals);
}

// A folder made, or moved in, at the path a watched folder was given as,
// once that one has left it, is guarded too wherever it went since: one
// renamed away at once escapes no more than one that stays. False, after
// telling, when it cannot be guarded.
bool FolderMadeAtWatchedPath(FileWatch& watch, const fanotify_event_info_fid& info,
                             const fanotify_event_info_fid& target, const FileArrivals& arrivals) {
    auto* handle = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info.handle));
    auto* made = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(target.handle));
    if (handle->handle_bytes > kMaxHandleBytes || made->handle_bytes > kMaxHandleBytes) return true;
    const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
    for (std::size_t i = 0; i < watch.roots.size(); ++i) {
        const WatchedFolder& root = watch.roots[i];
        if (!root.holdsNamed || root.namedBase != name || !SameFsid(root.fsid, info.fsid)) continue;
        const int parent = open_by_handle_at(root.fd, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        const bool there = parent >= 0 && fstat(parent, &status) == 0 &&
                           std::make_pair(status.st_dev, status.st_ino) == root.namedParent;
        if (parent >= 0) ::close(parent);
        if (!there) continue;
        const int fd = open_by_handle_at(root.fd, made, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 || TakeAtNamedPath(watch, i, fd, arrivals);
    }
    return true;
}

// Looks where each watched folder stands now, and tells of each one that
// moved, and of a new folder at a path one has left; false, after telling,
// when one was removed or a new one cannot be guarded.
bool CheckRoots(FileWatch& watch, const FileArrivals& arrivals) {
    ScheduleRootCheck(watch);
    bool moved = false;
    for (std::size_t i = 0; i < watch.roots.size(); ++i) {
        WatchedFolder& root = watch.roots[i];
        // A removed folder has no links left, though it is still open here.
        struct stat status;
        if (fstat(root.fd, &status) != 0 || status.st_nlink == 0) {
            arrivals.removed(arrivals.context, i);
            return false;
        }
        if (!KernelPathOf(root.fd, watch.path)) {
            // Moved deeper than the kernel names: its events' folders are
            // placed by climbing, and its paths stay as they were.
            if (errno == ENAMETOOLONG) root.kernelPath.clear();
            continue;
        }
        if (watch.path == root.kernelPath) continue;
        const bool wasNamed = !root.kernelPath.empty();
        root.kernelPath = watch.path;
        if (!wasNamed && root.path == root.kernelPath) continue;
        root.path = root.kernelPath;
        arrivals.moved(arrivals.context, i, root.path.c_str());
        moved = true;
    }
    for (std::size_t i = 0; i < watch.roots.size(); ++i)
        if (watch.roots[i].holdsNamed && !GuardNamedPath(watch, i, arrivals)) return false;
    if (moved) {
        NoteAbove(watch);
        ForgetOutside(watch);
    }
    return true;
}

// True when the batch holds a folder moved or made: a watched folder, or
// one above it, may have been among them, or a new one made at a watched
// path.
bool MovesFolders(const char* events, ssize_t got) {
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(events);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
        if (((event->mask & FAN_ONDIR) != 0 && (event->mask & (FAN_MOVED_TO | FAN_CREATE)) != 0) ||
            (event->mask & FAN_Q_OVERFLOW) != 0)
            return true;
    return false;
}

}  // namespace

FileWatch* StartWatching(const char* const* paths, std::size_t count, std::size_t* failed, const char** whyNot) {
    *failed = count;
    *whyNot = nullptr;
    auto* watch = new (std::nothrow) FileWatch;
    if (watch == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Each event holds its writer by a pidfd (Linux 5.15 on), so that the
    // writer can be named without mistaking a later process of that pid.
    // A folder made or moved in is named by its own handle too (Linux 5.17
    // on), so that one made at a watched path is found wherever it went.
    constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME;
    for (const unsigned more : {unsigned{FAN_REPORT_PIDFD | FAN_REPORT_DFID_NAME_TARGET}, unsigned{FAN_REPORT_PIDFD}, 0U}) {
        watch->fanotify = fanotify_init(kFlags | more, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (watch->fanotify >= 0 || errno != EINVAL) break;
    }
    bool started = watch->fanotify >= 0;
    for (std::size_t i = 0; started && i < count; ++i) {
        started = WatchFolder(*watch, paths[i]);
        if (!started) {
            *failed = i;
            if (watch->roots.size() > i) *whyNot = WhyNotWatchable(watch->roots[i].fd, errno);
        }
    }
    if (!started) {
        const int reason = errno;
        StopWatching(watch);
        errno = reason;
        return nullptr;
    }
    NoteAbove(*watch);
    watch->path.reserve(PATH_MAX);
    watch->below.reserve(PATH_MAX);
    for (PlacedFolder& placed : watch->placed) placed.path.reserve(PATH_MAX);
    ScheduleRootCheck(*watch);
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
    bool gathered = false;
    for (;;) {
        if (arrivals.shouldStop(arrivals.context)) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return WatchWait::Stopped;
        }
        if (watch->burst) {
            // Asleep, but not on the queue's wait list: the writer wakes no one.
            watch->burst = false;
            gathered = true;
            ppoll(nullptr, 0, &kGatherTime, &asleep);
            continue;
        }
        pollfd kernel = {watch->fanotify, POLLIN, 0};
        const struct timespec untilCheck = UntilRootCheck(*watch);
        const int ready = ppoll(&kernel, 1, &untilCheck, &asleep);
        if (ready > 0 && gathered) break;
        if (ready > 0) {
            // A file's creation wakes the guard while its writer is still at
            // it: a moment's wait lets the kernel merge the creation with
            // the close that follows, and the file is judged once.
            gathered = true;
            ppoll(nullptr, 0, &kGatherTime, &asleep);
            continue;
        }
        if (ready == 0 && !CheckRoots(*watch, arrivals)) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return WatchWait::Removed;
        }
        if (ready < 0 && errno != EINTR) {
            const int reason = errno;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            errno = reason;
            return WatchWait::Failed;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    const ssize_t got = read(watch->fanotify, watch->events, sizeof watch->events);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? WatchWait::Handled : WatchWait::Failed;
    // Where the watched folders stand is settled before any event of the
    // batch is placed by it.
    const struct timespec untilCheck = UntilRootCheck(*watch);
    if (((untilCheck.tv_sec == 0 && untilCheck.tv_nsec == 0) || MovesFolders(watch->events, got)) &&
        !CheckRoots(*watch, arrivals))
        return WatchWait::Removed;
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
            // A folder may have moved in unseen.
            if (!overflowed) ForgetOutside(*watch);
            overflowed = true;
            continue;
        }
        if (arrivals.shouldStop(arrivals.context)) {
            CloseWriterPidfds(event, left);
            ForgetPlaces(*watch);
            return WatchWait::Stopped;
        }
        EventWriter writer;
        writer.pid = event->pid;
        const fanotify_event_info_fid* target = nullptr;
        const fanotify_event_info_fid* info = FolderAndName(*event, writer.pidfd, &target);
        if (info != nullptr && target != nullptr && (event->mask & FAN_ONDIR) != 0 &&
            !FolderMadeAtWatchedPath(*watch, *info, *target, arrivals)) {
            if (writer.pidfd >= 0) ::close(writer.pidfd);
            event = FAN_EVENT_NEXT(event, left);
            CloseWriterPidfds(event, left);
            ForgetPlaces(*watch);
            return WatchWait::Removed;
        }
        if (info != nullptr) HandOn(*watch, *event, *info, writer, arrivals);
        if (writer.pidfd >= 0) ::close(writer.pidfd);
    }
    ForgetPlaces(*watch);
    watch->burst = count > 1 && static_cast<std::size_t>(got) < sizeof watch->events / 2;
    return overflowed ? WatchWait::Overflowed : WatchWait::Handled;
}

Folder* OpenWatchedFolder(FileWatch* watch, std::size_t root) {
    const int fd = openat(watch->roots[root].fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? WrapFolder(fd) : nullptr;
}

// Asked from a scan's workers at once: it keeps nothing in `watch` but
// what it reads.
bool InWatchedFolder(FileWatch* watch, std::size_t root, Folder* folder) {
    const int top = watch->roots[root].fd;
    char topPath[PATH_MAX], folderPath[PATH_MAX];
    const ssize_t topLength = ReadKernelPath(top, topPath);
    const ssize_t folderLength = topLength > 0 ? ReadKernelPath(folder->fd, folderPath) : -1;
    if (folderLength > 0)
        return PathBelow({topPath, static_cast<std::size_t>(topLength)},
                         {folderPath, static_cast<std::size_t>(folderLength)}) != nullptr;
    return errno == ENAMETOOLONG && ClimbsTo(top, folder->fd, nullptr);
}

void StopWatching(FileWatch* watch) {
    ForgetPlaces(*watch);
    for (const WatchedFolder& root : watch->roots) ::close(root.fd);
    if (watch->fanotify >= 0) ::close(watch->fanotify);
    delete watch;
}

}  // namespace platform
