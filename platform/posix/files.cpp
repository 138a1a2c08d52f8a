// The seam's files and folders on Linux. Every operation on a file found
// by the walk is made relative to the open descriptor of its folder and
// never follows a link, so a folder swapped for a link while the scan runs
// cannot lead it out of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/calls.h"
#include "platform/posix/descriptor_lending.h"

namespace platform {

namespace {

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

}  // namespace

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

namespace {

std::atomic<unsigned> g_removals{0};

// A folder whose names someone else may change: another user's, or one
// others may write. There a name can be made to hold another file between
// any check and the removal.
bool OthersMayChangeNames(int folder) {
    struct stat info;
    return fstat(folder, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Takes the carrier out of the names others use first, by renaming it to
// a name of this process's own, and removes it there only if that name
// holds the file judged; otherwise gives the other file its name back.
bool RemoveThroughOwnName(int at, const FileRef& file, const struct stat& judged) {
    char own[64];
    std::snprintf(own, sizeof own, ".fixtarnel-removing.%d.%u", static_cast<int>(getpid()),
                  g_removals.fetch_add(1, std::memory_order_relaxed));
    if (renameat2(at, NameIn(file), at, own, RENAME_NOREPLACE) != 0)
        // A file system that cannot rename without replacing: the name is
        // removed as it stands, and checked afterwards all the same.
        return errno == EINVAL && unlinkat(at, NameIn(file), 0) == 0;
    struct stat taken;
    if (fstatat(at, own, &taken, AT_SYMLINK_NOFOLLOW) == 0 && taken.st_dev == judged.st_dev &&
        taken.st_ino == judged.st_ino)
        return unlinkat(at, own, 0) == 0;
    renameat2(at, own, at, NameIn(file), RENAME_NOREPLACE);
    errno = kAnotherFileTookTheName;
    return false;
}

}  // namespace

// The judged file is held open while its name is removed, so that what
// was removed can be asked of the file itself afterwards: a name that
// someone exchanged for another file's at the last moment removes that
// file, and the judged one keeps its links.
bool DeleteNow(const FileRef& file) {
    FolderUse use(file.folder);
    if (!use.held()) return false;
    const int judged = openat(use.fd(), NameIn(file), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (judged < 0) return false;
    struct stat before;
    if (fstat(judged, &before) != 0 || !IsJudgedFile(before, file)) {
        CloseOwn(judged);
        errno = ENOENT;
        return false;
    }
    const bool removed = OthersMayChangeNames(use.fd()) ? RemoveThroughOwnName(use.fd(), file, before)
                                                        : unlinkat(use.fd(), NameIn(file), 0) == 0;
    const int error = errno;
    struct stat after;
    const bool lostALink = removed && fstat(judged, &after) == 0 && after.st_nlink < before.st_nlink;
    CloseOwn(judged);
    errno = removed && !lostALink ? kAnotherFileRemoved : error;
    return lostALink;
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
    if (checkFileSystem && IsPseudoFileSystem(fd)) {
        CloseOwn(fd);
        errno = 0;
        return nullptr;
    }
    return AdoptFolder(fd, parent, name);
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

// Linux keeps no registry, so no start-up value can be there.
void DeleteMachineValue(const char*, const char*) {}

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

}  // namespace platform
