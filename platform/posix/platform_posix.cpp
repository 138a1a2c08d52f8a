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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

int FolderFd(const Folder* folder) {
    return folder != nullptr ? folder->fd : AT_FDCWD;
}

const char* NameIn(const FileRef& file) {
    return file.folder != nullptr ? file.name : file.path;
}

// Set once the system refused O_NOATIME (only a file's owner, or root, may
// ask for it), so that later files are not opened twice.
std::atomic<bool> g_noAtimeRefused{false};

Handle OpenForReading(FileRef& file) {
    // O_NONBLOCK: a FIFO or device put in place of a file after the folder
    // was listed must not block the scan. O_NOATIME: reading a file is no
    // reason to change the time of last access it holds as evidence.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (!g_noAtimeRefused.load(std::memory_order_relaxed)) {
        fd = openat(FolderFd(file.folder), NameIn(file), kFlags | O_NOATIME);
        if (fd < 0 && errno == EPERM) g_noAtimeRefused.store(true, std::memory_order_relaxed);
        else return fd < 0 ? kNoHandle : fd;
    }
    fd = openat(FolderFd(file.folder), NameIn(file), kFlags);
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
    ::close(static_cast<int>(file));
}

// Linux has no attribute that stops an owner's deletion short of the
// immutable flag, which is the administrator's to lift, not ours.
void ResetAttributes(const FileRef&) {}

bool IsJudgedFile(const struct stat& info, const FileRef& file) {
    return S_ISREG(info.st_mode) && info.st_dev == file.checked.device && info.st_ino == file.checked.inode;
}

// True when the file judged still stands at its name: if something else
// does now, it is not ours to delete or move.
bool StillJudgedFile(const FileRef& file) {
    struct stat info;
    return fstatat(FolderFd(file.folder), NameIn(file), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           IsJudgedFile(info, file);
}

bool DeleteNow(const FileRef& file) {
    return StillJudgedFile(file) && unlinkat(FolderFd(file.folder), NameIn(file), 0) == 0;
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

Folder* OpenFolder(Folder* parent, const char* name, const char* fullPath) {
    // The folder named by the user may be a link; nothing below it is followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (parent ? O_NOFOLLOW : 0);
    int fd = parent != nullptr ? OpenOnSameMount(parent->fd, name, flags) : -1;
    if (fd < 0) {
        if (parent != nullptr && errno != EXDEV) return nullptr;
        fd = openat(FolderFd(parent), parent != nullptr ? name : fullPath, flags);
        if (fd < 0) return nullptr;
        if (IsPseudoFileSystem(fd)) {
            ::close(fd);
            return nullptr;
        }
    }
    return WrapFolder(fd);
}

EntryKind KindOf(const Folder* folder, const dirent64* record) {
    unsigned char type = record->d_type;
    if (type == DT_UNKNOWN) {
        struct stat info;
        if (fstatat(folder->fd, record->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Skip;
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

bool NextEntry(Folder* folder, FolderEntry* entry) {
    if (folder->position >= folder->used) {
        ssize_t got;
        do {
            got = getdents64(folder->fd, folder->entries, sizeof folder->entries);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        folder->used = got;
        folder->position = 0;
    }
    const auto* record = reinterpret_cast<const dirent64*>(folder->entries + folder->position);
    folder->position += record->d_reclen;
    entry->name = record->d_name;
    entry->kind = KindOf(folder, record);
    return true;
}

void CloseFolder(Folder* folder) {
    ::close(folder->fd);
    delete folder;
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
    struct stat info;
    if (fstatat(FolderFd(file.folder), NameIn(file), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *size = static_cast<std::uint64_t>(info.st_size);
    *isFile = S_ISREG(info.st_mode);
    return true;
}

bool FolderIdentityOf(Folder* folder, FileIdentity* identity) {
    struct stat info;
    if (fstat(folder->fd, &info) != 0) return false;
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

// Copies the judged file to `name` in `destination` and makes the copy
// durable before the original goes; any failure removes the copy again,
// so the file is always in exactly one place.
MoveResult CopyThenUnlink(const FileRef& file, Folder* destination, const char* name) {
    const int source = openat(FolderFd(file.folder), NameIn(file),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (source < 0) return MoveResult::Failed;
    struct stat info;
    if (fstat(source, &info) != 0 || !IsJudgedFile(info, file)) {
        ::close(source);
        return MoveResult::Failed;
    }
    const int copy = openat(destination->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0) {
        const bool taken = errno == EEXIST;
        ::close(source);
        return taken ? MoveResult::NameTaken : MoveResult::Failed;
    }
    bool copied = CopyContent(source, copy);
    if (copied) CopyMetadata(source, copy, info);
    ::close(source);
    copied = copied && fsync(copy) == 0;
    copied = ::close(copy) == 0 && copied;
    copied = copied && fsync(destination->fd) == 0;
    if (copied && StillJudgedFile(file) && unlinkat(FolderFd(file.folder), NameIn(file), 0) == 0)
        return MoveResult::Copied;
    unlinkat(destination->fd, name, 0);
    return MoveResult::Failed;
}

// For file systems that cannot rename without replacing: a hard link
// never replaces either.
MoveResult LinkThenUnlink(const FileRef& file, Folder* destination, const char* name) {
    if (linkat(FolderFd(file.folder), NameIn(file), destination->fd, name, 0) != 0)
        return errno == EEXIST ? MoveResult::NameTaken : MoveResult::Failed;
    if (unlinkat(FolderFd(file.folder), NameIn(file), 0) == 0) return MoveResult::Moved;
    unlinkat(destination->fd, name, 0);
    return MoveResult::Failed;
}

MoveResult MoveFile(const FileRef& file, Folder* destination, const char* name) {
    if (!StillJudgedFile(file)) return MoveResult::Failed;
    if (renameat2(FolderFd(file.folder), NameIn(file), destination->fd, name, RENAME_NOREPLACE) == 0)
        return MoveResult::Moved;
    switch (errno) {
    case EEXIST:
        return MoveResult::NameTaken;
    case EXDEV:
        return CopyThenUnlink(file, destination, name);
    case EINVAL:
        return LinkThenUnlink(file, destination, name);
    default:
        return MoveResult::Failed;
    }
}

Handle CreateFileLike(Folder* folder, const char* name, Handle model) {
    struct stat info;
    if (fstat(static_cast<int>(model), &info) != 0) return kNoHandle;
    const mode_t mode = info.st_mode & 0777;
    const int fd = openat(folder->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    if (renameat(folder->fd, from, folder->fd, to) != 0) return false;
    fsync(folder->fd);
    return true;
}

bool RemoveFile(Folder* folder, const char* name) {
    return unlinkat(folder->fd, name, 0) == 0;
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
    .describeProcess = DescribeProcess,
    .processPeer = ProcessPeer,
    .processNamed = ProcessNamed,
    .eachProcessNamed = EachProcessNamed,
};

}  // namespace

Calls g_platform = kPosixCalls;

const Calls& DefaultCalls() {
    return kPosixCalls;
}

}  // namespace platform
