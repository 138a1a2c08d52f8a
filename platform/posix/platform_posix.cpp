// The seam on Linux. Every operation on a file found by the walk is made
// relative to the open descriptor of its folder and never follows a link,
// so a folder swapped for a link while the scan runs cannot lead it out of
// the tree.
#include "platform/posix/folder.h"
#include "platform/posix/process_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {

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

namespace {

// Descriptors running short. A deep tree, or many workers at once, can
// use every descriptor the process may hold. Then a folder that no call is
// using right now gives its descriptor back, oldest first (in a walk, the
// folders far above), and a call that still finds none waits for one of
// ours to be closed. A folder or file is never reported unreadable, nor
// skipped, for want of the scan's own descriptors.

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

// Counts every descriptor of ours given back, so that a call that ran
// short can tell whether one came back since it tried.
std::atomic<unsigned> g_givenBack{0};

// Says that a descriptor (or a pin on a folder, which can then be lent)
// came back, before `holders` stops counting it: a call that sees the
// holder gone sees the count moved as well.
void GiveBack(std::atomic<int>* holders) {
    g_givenBack.fetch_add(1);
    if (holders != nullptr) holders->fetch_sub(1);
    // One descriptor lets one waiting call on.
    if (g_waiting.load() > 0) g_descriptorClosed.notify_one();
}

// Closes a descriptor that a call took for a moment.
void CloseOwn(int fd) {
    ::close(fd);
    GiveBack(&g_inFlight);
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

// One call's patience with a shortage of descriptors.
class Room {
public:
    // After a call failed with `error`: true when it is worth trying again
    // (a folder lent its descriptor back, or one of ours was given back
    // or is about to be); false, errno restored, when the failure is
    // another or will last.
    bool Make(int error, std::unique_lock<std::mutex>* held = nullptr) {
        if (!OutOfDescriptors(error)) return Fail(error);
        std::unique_lock<std::mutex> own;
        if (held == nullptr) own = std::unique_lock<std::mutex>(g_lending);
        std::unique_lock<std::mutex>& lock = held != nullptr ? *held : own;
        if (LendOneLocked()) return Tried();
        // Holders first: one that let go has moved the count already.
        const bool comesBack = g_inFlight.load() > 0 || g_pinned.load() > 0;
        if (g_givenBack.load() != m_givenBackBefore) return Tried();
        if (!comesBack || std::chrono::steady_clock::now() > m_giveUp) return Fail(error);
        g_waiting.fetch_add(1);
        g_descriptorClosed.wait_for(lock, kRoomPoll);
        g_waiting.fetch_sub(1);
        return Tried();
    }

private:
    bool Tried() {
        m_givenBackBefore = g_givenBack.load();
        return true;
    }

    static bool Fail(int error) {
        errno = error;
        return false;
    }

    const std::chrono::steady_clock::time_point m_giveUp = std::chrono::steady_clock::now() + kRoomPatience;
    unsigned m_givenBackBefore = g_givenBack.load();  // as the call last tried
};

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
        if (!room.Make(error, &lock)) return false;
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

// Holds a folder's descriptor for one call. A folder that never lends its
// descriptor, or one found open while nobody lends, costs no lock.
class FolderUse {
public:
    explicit FolderUse(Folder* folder) : m_folder(folder) {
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
    ~FolderUse() { Release(); }
    FolderUse(const FolderUse&) = delete;
    FolderUse& operator=(const FolderUse&) = delete;

    // False, with errno, when the folder could not be opened again.
    bool held() const { return m_fd != -1; }
    int fd() const { return m_fd; }

    void Release() {
        if (m_folder == nullptr || m_folder->parent == nullptr || m_fd == -1) return;
        --m_folder->pins;
        m_fd = -1;
        GiveBack(&g_pinned);
    }

private:
    Folder* m_folder;
    int m_fd;
};

// Runs `call` on the descriptor of `folder` (AT_FDCWD for none) until it
// gives a descriptor or fails for another reason than a shortage of them.
// The folder is let go while waiting, so that it can be lent too.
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
            g_inFlight.fetch_add(1);
            return fd;
        }
        if (!room.Make(errno)) return -1;
    }
}

const char* NameIn(const FileRef& file) {
    return file.folder != nullptr ? file.name : file.path;
}

// Set once the system refused O_NOATIME (only a file's owner, or root, may
// ask for it), so that later files are not opened twice.
std::atomic<bool> g_noAtimeRefused{false};

// The judged file's own open: never following a link, O_NONBLOCK so that
// a FIFO or device put in place of a file after the folder was listed does
// not block the scan, and O_NOATIME: reading a file is no reason to change
// the time of last access it holds as evidence.
int OpenJudged(const FileRef& file) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    return OpenRetrying(file.folder, [&](int at) {
        if (!g_noAtimeRefused.load(std::memory_order_relaxed)) {
            const int fd = openat(at, NameIn(file), kFlags | O_NOATIME);
            if (fd >= 0 || errno != EPERM) return fd;
            g_noAtimeRefused.store(true, std::memory_order_relaxed);
        }
        return openat(at, NameIn(file), kFlags);
    });
}

Handle OpenForReading(FileRef& file) {
    const int fd = OpenJudged(file);
    return fd < 0 ? kNoHandle : fd;
}

long Read(Handle file, void* buffer, unsigned long count) {
    ssize_t got;
    do {
        got = ::read(static_cast<int>(file), buffer, count);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

bool QuerySize(Handle file, std::uint32_t* size, FileIdentity* identity) {
    struct stat info;
    if (fstat(static_cast<int>(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *size = static_cast<std::uint32_t>(info.st_size);
    identity->device = info.st_dev;
    identity->inode = info.st_ino;
    return true;
}

bool SeekToStart(Handle file) {
    return lseek(static_cast<int>(file), 0, SEEK_SET) == 0;
}

void Close(Handle file) {
    CloseOwn(static_cast<int>(file));
}

// Linux has no attribute that stops an owner's deletion short of the
// immutable flag, which is the administrator's to lift, not ours.
void ResetAttributes(const FileRef&) {}

bool IsJudgedFile(const struct stat& info, const FileRef& file) {
    return S_ISREG(info.st_mode) && info.st_dev == file.checked.device && info.st_ino == file.checked.inode;
}

// True when the file judged still stands at its name: if something else
// does now, it is not ours to delete or move. ENOENT when it does not:
// another process removed or moved it.
bool StillJudgedFile(int at, const FileRef& file) {
    struct stat info;
    if (fstatat(at, NameIn(file), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (IsJudgedFile(info, file)) return true;
    errno = ENOENT;
    return false;
}

bool DeleteNow(const FileRef& file) {
    FolderUse use(file.folder);
    return use.held() && StillJudgedFile(use.fd(), file) && unlinkat(use.fd(), NameIn(file), 0) == 0;
}

bool IsWindows9x() {
    return false;
}

// Linux has neither wininit.ini nor a deletion at the next start: a file
// that cannot be deleted now stays, and the verdict says so.
bool ScheduleDeletionInWininit(const FileRef&) {
    return false;
}

bool DeleteAtReboot(const FileRef&) {
    return false;
}

// Kernel views whose "files" are not files: reading some of them blocks or
// has effects, and none can hold a carrier. devtmpfs reports tmpfs's magic;
// its device nodes are skipped by their type instead.
bool IsPseudoFileSystem(int fd) {
    struct statfs info;
    if (fstatfs(fd, &info) != 0) return true;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x1cd1:      // devpts
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0xcafe4a11:  // bpf
    case 0x6165676c:  // pstore
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0xde5e81e4:  // efivarfs
    case 0x42494e4d:  // binfmt_misc
    case 0xf97cff8c:  // selinuxfs
    case 0x43415d53:  // smackfs
    case 0x6e736673:  // nsfs
    case 0x19800202:  // mqueue
    case 0x67596969:  // rpc_pipefs
        return true;
    default:
        return false;
    }
}

// Set once openat2 proved missing (too old a kernel, or a sandbox that
// forbids it), so that each folder does not try it again.
std::atomic<bool> g_openat2Missing{false};

// Opens a subfolder only if it lies on its parent's mount, where the
// parent's file-system check still holds: that spares a statfs per folder.
// -1 with EXDEV at a mount point, or where openat2 is missing.
int OpenOnSameMount(int parent, const char* name, int flags) {
    if (!g_openat2Missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_NO_XDEV;
        const long fd = syscall(SYS_openat2, parent, name, &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        g_openat2Missing.store(true, std::memory_order_relaxed);
    }
    errno = EXDEV;
    return -1;
}

// A kernel file system is declined with errno 0: no failure.
Folder* OpenFolder(Folder* parent, const char* name, const char* fullPath) {
    // The folder named by the user may be a link; nothing below it is followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (parent ? O_NOFOLLOW : 0);
    bool checkFileSystem = false;
    const int fd = OpenRetrying(parent, [&](int at) {
        checkFileSystem = parent == nullptr;
        const int sameMount = parent != nullptr ? OpenOnSameMount(at, name, flags) : -1;
        if (sameMount >= 0 || (parent != nullptr && errno != EXDEV)) return sameMount;
        checkFileSystem = true;
        return openat(at, parent != nullptr ? name : fullPath, flags);
    });
    if (fd < 0) return nullptr;
    g_inFlight.fetch_sub(1);  // the folder holds it from here
    if (checkFileSystem && IsPseudoFileSystem(fd)) {
        ::close(fd);
        errno = 0;
        return nullptr;
    }
    Folder* folder = WrapFolder(fd);
    if (folder == nullptr || parent == nullptr) return folder;
    folder->parent = parent;
    folder->name = name;
    std::lock_guard<std::mutex> lock(g_lending);
    ++parent->children;
    AddLendable(folder);
    return folder;
}

EntryKind KindOf(int at, const dirent64* record) {
    unsigned char type = record->d_type;
    if (type == DT_UNKNOWN) {
        struct stat info;
        if (fstatat(at, record->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Skip;
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    switch (type) {
    case DT_REG:
        return EntryKind::File;
    case DT_DIR:
        return EntryKind::Folder;
    default:
        return EntryKind::Skip;  // links, FIFOs, sockets, devices: never opened
    }
}

// False with errno 0 at the end of the listing, else with the reason.
bool NextEntry(Folder* folder, FolderEntry* entry) {
    FolderUse use(folder);
    if (!use.held()) return false;
    if (folder->position >= folder->used) {
        ssize_t got;
        Room room;
        while ((got = getdents64(use.fd(), folder->entries, sizeof folder->entries)) < 0)
            if (errno != EINTR && !room.Make(errno)) return false;
        if (got == 0) {
            errno = 0;
            return false;
        }
        folder->used = got;
        folder->position = 0;
    }
    const auto* record = reinterpret_cast<const dirent64*>(folder->entries + folder->position);
    folder->position += record->d_reclen;
    entry->name = record->d_name;
    entry->kind = KindOf(use.fd(), record);
    return true;
}

// A folder goes once its owner and every subfolder that may need it to be
// opened again are done with it; the last to go takes its parent along.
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

// Linux keeps no registry, so no start-up value can be there.
void DeleteMachineValue(const char*, const char*) {}

// Whether this user may restart the machine is the shutdown command's own
// decision; its exit status says so.
bool EnableRestartRight() {
    return true;
}

// The system's own command, found on PATH, so that services stop cleanly.
bool RequestRestart() {
    char name[] = "shutdown", reboot[] = "-r", now[] = "now";
    char* arguments[] = {name, reboot, now, nullptr};
    pid_t child;
    if (posix_spawnp(&child, name, nullptr, nullptr, arguments, environ) != 0) return false;
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ShowMessage(const char* text, const char*) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
}

void EndProcess(int status) {
    std::fflush(nullptr);
    _exit(status);
}

bool TargetKindOf(const char* path, TargetKind* kind) {
    struct stat info;
    if (stat(path, &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
        *kind = TargetKind::Folder;
    } else if (!S_ISREG(info.st_mode)) {
        *kind = TargetKind::Other;
    } else {
        struct stat link;
        if (lstat(path, &link) != 0) return false;
        *kind = S_ISLNK(link.st_mode) ? TargetKind::LinkToFile : TargetKind::File;
    }
    return true;
}

bool SizeInFolder(const FileRef& file, std::uint64_t* size, bool* isFile) {
    FolderUse use(file.folder);
    struct stat info;
    if (!use.held() || fstatat(use.fd(), NameIn(file), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *size = static_cast<std::uint64_t>(info.st_size);
    *isFile = S_ISREG(info.st_mode);
    return true;
}

bool FolderIdentityOf(Folder* folder, FileIdentity* identity) {
    FolderUse use(folder);
    struct stat info;
    if (!use.held() || fstat(use.fd(), &info) != 0) return false;
    identity->device = info.st_dev;
    identity->inode = info.st_ino;
    return true;
}

// The quarantine must stay private: a folder that others may write to
// would let them swap a moved carrier for a link before its mode is set.
Folder* OpenQuarantine(const char* path, const char** whyNot) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        *whyNot = std::strerror(errno);
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        *whyNot = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *whyNot = "it must belong to you and be writable by no one else";
        ::close(fd);
        return nullptr;
    }
    // Found out now rather than at every carrier: a file that cannot be
    // made there. A nameless file leaves nothing behind.
    const int probe = openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool writable = probe >= 0 || ((errno == EOPNOTSUPP || errno == EISDIR) &&
                                         faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0);
    if (probe >= 0) ::close(probe);
    if (!writable) {
        *whyNot = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return WrapFolder(fd);
}

bool WriteAll(int fd, const char* bytes, ssize_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, static_cast<std::size_t>(size));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// Appends every byte of `from`, read from its start whatever its position,
// to `to`.
bool CopyContent(Handle from, Handle to) {
    char buffer[16384];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(static_cast<int>(from), buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        if (!WriteAll(static_cast<int>(to), buffer, got)) return false;
        offset += got;
    }
}

std::atomic<unsigned> g_partialCopies{0};

// Keeps the errno of the failure that matters across the clean-up after it.
MoveResult FailedKeepingErrno(int error) {
    errno = error;
    return MoveResult::Failed;
}

// Copies the judged file into `destination` under a partial name, makes
// it durable, gives it `name` and only then removes the original; any
// failure removes the copy again, so the carrier is always whole in at
// least one place.
// Gives `copy` what it can of `original`'s metadata besides its bytes:
// the owner (only root may give a file away), then the mode, which chown
// may have cut, then every extended attribute the far file system takes
// (POSIX ACLs are among them, set after the mode they refine), then the
// times, which every change before would have moved.
void CopyMetadata(int original, int copy, const struct stat& info) {
    [[maybe_unused]] const int given = fchown(copy, info.st_uid, info.st_gid);
    fchmod(copy, info.st_mode & 07777);
    char names[65536];
    const ssize_t length = flistxattr(original, names, sizeof names);
    for (const char* name = names; length > 0 && name < names + length; name += std::strlen(name) + 1) {
        char value[65536];
        const ssize_t size = fgetxattr(original, name, value, sizeof value);
        if (size >= 0) fsetxattr(copy, name, value, static_cast<std::size_t>(size), 0);
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(copy, times);
}

MoveResult CopyThenUnlink(const FileRef& file, int at, Folder* destination, const char* name) {
    const int source = OpenJudged(file);
    if (source < 0) return MoveResult::Failed;
    struct stat info;
    if (fstat(source, &info) != 0 || !IsJudgedFile(info, file)) {
        CloseOwn(source);
        return FailedKeepingErrno(ENOENT);
    }
    char partial[64];
    std::snprintf(partial, sizeof partial, "%s%d.%u", kPartialFilePrefix, static_cast<int>(getpid()),
                  g_partialCopies.fetch_add(1, std::memory_order_relaxed));
    const int copy = OpenRetrying(destination, [&](int folder) {
        return openat(folder, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (copy < 0) {
        const int error = errno;
        CloseOwn(source);
        return FailedKeepingErrno(error);
    }
    flock(copy, LOCK_EX);  // a scan sweeping leftovers leaves this one alone
    bool copied = CopyContent(source, copy);
    if (copied) CopyMetadata(source, copy, info);
    copied = copied && fsync(copy) == 0;
    int error = errno;
    CloseOwn(source);
    bool named = false;
    if (copied) {
        named = renameat2(destination->fd, partial, destination->fd, name, RENAME_NOREPLACE) == 0;
        error = errno;
    }
    CloseOwn(copy);
    if (!named) {
        unlinkat(destination->fd, partial, 0);
        return copied && error == EEXIST ? MoveResult::NameTaken : FailedKeepingErrno(error);
    }
    fsync(destination->fd);
    if (StillJudgedFile(at, file) && unlinkat(at, NameIn(file), 0) == 0) return MoveResult::Copied;
    error = errno;
    unlinkat(destination->fd, name, 0);
    return FailedKeepingErrno(error);
}

// For file systems that cannot rename without replacing: a hard link
// never replaces either.
MoveResult LinkThenUnlink(const FileRef& file, int at, Folder* destination, const char* name) {
    if (linkat(at, NameIn(file), destination->fd, name, 0) != 0)
        return errno == EEXIST ? MoveResult::NameTaken : MoveResult::Failed;
    if (unlinkat(at, NameIn(file), 0) == 0) return MoveResult::Moved;
    const int error = errno;
    unlinkat(destination->fd, name, 0);
    return FailedKeepingErrno(error);
}

MoveResult MoveFile(const FileRef& file, Folder* destination, const char* name) {
    FolderUse use(file.folder);
    if (!use.held() || !StillJudgedFile(use.fd(), file)) return MoveResult::Failed;
    if (renameat2(use.fd(), NameIn(file), destination->fd, name, RENAME_NOREPLACE) == 0)
        return MoveResult::Moved;
    switch (errno) {
    case EEXIST:
        return MoveResult::NameTaken;
    case EXDEV:
        return CopyThenUnlink(file, use.fd(), destination, name);
    case EINVAL:
        return LinkThenUnlink(file, use.fd(), destination, name);
    default:
        return MoveResult::Failed;
    }
}

// Removes the partial copies that a move cut short left behind: those
// that no scan holds locked any more.
int SweepPartialCopies(Folder* quarantine, void (*removed)(void* context, const char* name), void* context) {
    const int fd = openat(quarantine->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (std::strncmp(entry->d_name, kPartialFilePrefix, sizeof kPartialFilePrefix - 1) != 0) continue;
        const int partial = openat(quarantine->fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (partial < 0) continue;
        if (flock(partial, LOCK_EX | LOCK_NB) == 0 && unlinkat(quarantine->fd, entry->d_name, 0) == 0) {
            ++count;
            removed(context, entry->d_name);
        }
        ::close(partial);
    }
    closedir(listing);
    return count;
}

Handle CreateFileLike(Folder* folder, const char* name, Handle model) {
    struct stat info;
    if (fstat(static_cast<int>(model), &info) != 0) return kNoHandle;
    const mode_t mode = info.st_mode & 0777;
    const int fd = OpenRetrying(folder, [&](int at) {
        return openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0) return kNoHandle;
    // Only root may give a file away, and a file system without owners
    // (a FUSE mount without permissions) refuses both: the file then keeps
    // what the mount gives every file, which is no error. fchmod also
    // undoes the umask.
    [[maybe_unused]] const int given = fchown(fd, info.st_uid, info.st_gid);
    fchmod(fd, mode);
    return fd;
}

bool FlushFile(Handle file) {
    return fsync(static_cast<int>(file)) == 0;
}

// The rename is what counts: once done, a folder that cannot be flushed
// leaves it to the file system's next write-back, and is no failure.
bool ReplaceFile(Folder* folder, const char* from, const char* to) {
    FolderUse use(folder);
    if (!use.held() || renameat(use.fd(), from, use.fd(), to) != 0) return false;
    fsync(use.fd());
    return true;
}

bool RemoveFile(Folder* folder, const char* name) {
    FolderUse use(folder);
    return use.held() && unlinkat(use.fd(), name, 0) == 0;
}

// /proc/self/fd/N opens the very file behind descriptor N, even once its
// name has been taken by another.
bool PathToOpenFile(Handle file, char* path, std::size_t size) {
    const int length = std::snprintf(path, size, "/proc/self/fd/%d", static_cast<int>(file));
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    struct stat info;
    return stat(path, &info) == 0;
}

constexpr Calls kPosixCalls = {
    .openForReading = OpenForReading,
    .read = Read,
    .querySize = QuerySize,
    .seekToStart = SeekToStart,
    .close = Close,
    .resetAttributes = ResetAttributes,
    .deleteFile = DeleteNow,
    .isWindows9x = IsWindows9x,
    .scheduleDeletionInWininit = ScheduleDeletionInWininit,
    .deleteAtReboot = DeleteAtReboot,
    .openFolder = OpenFolder,
    .nextEntry = NextEntry,
    .closeFolder = CloseFolder,
    .deleteMachineValue = DeleteMachineValue,
    .enableRestartRight = EnableRestartRight,
    .requestRestart = RequestRestart,
    .showMessage = ShowMessage,
    .endProcess = EndProcess,
    .targetKind = TargetKindOf,
    .sizeInFolder = SizeInFolder,
    .folderIdentity = FolderIdentityOf,
    .openQuarantine = OpenQuarantine,
    .moveFile = MoveFile,
    .sweepPartialCopies = SweepPartialCopies,
    .createFileLike = CreateFileLike,
    .copyContent = CopyContent,
    .flushFile = FlushFile,
    .replaceFile = ReplaceFile,
    .removeFile = RemoveFile,
    .pathToOpenFile = PathToOpenFile,
    .startWatching = StartWatching,
    .waitForFileEvents = WaitForFileEvents,
    .openWatchedFolder = OpenWatchedFolder,
    .inWatchedFolder = InWatchedFolder,
    .stopWatching = StopWatching,
    .startProcessEvents = StartProcessEvents,
    .waitForProcessEvents = WaitForProcessEvents,
    .interruptProcessEvents = InterruptProcessEvents,
    .processEventsPending = ProcessEventsPending,
    .stopProcessEvents = StopProcessEvents,
    .openProcess = OpenProcess,
    .processIdentity = ProcessIdentity,
    .uniquePidfsInodes = UniquePidfsInodes,
    .describeProcess = DescribeProcess,
    .processPeer = ProcessPeer,
    .processNamed = ProcessNamed,
    .eachProcessNamed = EachProcessNamed,
    .processArguments = ProcessArguments,
    .rootsOwn = RootsOwn,
    .runProgram = RunProgram,
};

}  // namespace

Calls g_platform = kPosixCalls;

const Calls& DefaultCalls() {
    return kPosixCalls;
}

}  // namespace platform
