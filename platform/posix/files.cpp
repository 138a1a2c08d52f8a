// The seam's files and folders on Linux. Every operation on a file found
// by the walk is made relative to the open descriptor of its folder and
// never follows a link, so a folder swapped for a link while the scan runs
// cannot lead it out of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// Whether a folder met on the way to the quarantine keeps everyone else
// from changing what lies below it: owned by root or by this user, and
// writable by no one else (a group's write counts unless the group is
// root's). A sticky folder such as /tmp lets others add names but not
// take away or rename ours: it passes, as the folder below it must in
// turn be root's or this user's.
bool GuardsBelow(const struct stat& info, uid_t user) {
    if (info.st_uid != 0 && info.st_uid != user) return false;
    const bool othersWrite = (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0);
    return !othersWrite || (info.st_mode & S_ISVTX) != 0;
}

// The names from the root to `path`, which is taken from the working
// folder if relative; "." and ".." are settled on the names themselves,
// as no link is followed that could make them mean anything else.
bool NamesFromRoot(const char* path, std::vector<std::string>& names) {
    std::string whole;
    if (path[0] != '/') {
        char* folder = getcwd(nullptr, 0);
        if (folder == nullptr) return false;
        whole = folder;
        std::free(folder);
        whole += '/';
    }
    whole += path;
    names.clear();
    for (std::size_t start = 0; start < whole.size();) {
        std::size_t end = whole.find('/', start);
        if (end == std::string::npos) end = whole.size();
        const std::string name = whole.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    return true;
}

// The reason a quarantine path was refused, kept for the caller.
thread_local std::string t_whyNotQuarantine;

Folder* RefuseQuarantine(int fd, const std::string& why, const char** whyNot) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    t_whyNotQuarantine = why;
    *whyNot = t_whyNotQuarantine.c_str();
    errno = error;
    return nullptr;
}

}  // namespace

// The quarantine holds evidence and the records a restore trusts for
// owners, modes and places: it is reached from the root one folder at a
// time without following any link, and only through folders that nobody
// but root and this user may change.
Folder* OpenQuarantine(const char* path, bool create, const char** whyNot) {
    std::vector<std::string> names;
    if (!NamesFromRoot(path, names)) return RefuseQuarantine(-1, std::strerror(errno), whyNot);
    const uid_t user = geteuid();
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return RefuseQuarantine(fd, std::strerror(errno), whyNot);
    std::string reached;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!GuardsBelow(info, user)) {
            errno = EPERM;
            return RefuseQuarantine(fd, "others may change the folder " + (reached.empty() ? "/" : reached) +
                                            " on the way to it", whyNot);
        }
        reached += '/' + names[i];
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int next = openat(fd, names[i].c_str(), kFlags);
        if (next < 0 && errno == ENOENT && create && i + 1 == names.size() &&
            (mkdirat(fd, names[i].c_str(), 0700) == 0 || errno == EEXIST))
            next = openat(fd, names[i].c_str(), kFlags);
        if (next < 0) {
            const int error = errno;
            struct stat link;
            if ((error == ELOOP || error == ENOTDIR) && fstatat(fd, names[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode)) {
                errno = ELOOP;
                return RefuseQuarantine(fd, "a link stands on the way to it: " + reached, whyNot);
            }
            errno = error;
            return RefuseQuarantine(fd, reached + ": " + std::strerror(error), whyNot);
        }
        ::close(fd);
        fd = next;
        if (fstat(fd, &info) != 0) return RefuseQuarantine(fd, std::strerror(errno), whyNot);
    }
    if (info.st_uid != user || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return RefuseQuarantine(fd, "it must belong to you and be writable by no one else", whyNot);
    }
    // Every file the quarantine holds is made nameless and named once
    // whole, so that no run cut short leaves part of one under any name.
    const int probe = openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) {
        const int error = errno;
        return RefuseQuarantine(fd, error == EOPNOTSUPP || error == EISDIR
                                        ? "its file system cannot make nameless files (O_TMPFILE)"
                                        : std::strerror(error),
                                whyNot);
    }
    ::close(probe);
    return WrapFolder(fd);
}

Handle CreateNameless(Folder* folder, unsigned mode) {
    const int fd = OpenRetrying(folder, [&](int at) {
        return openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    });
    return fd < 0 ? kNoHandle : fd;
}

Handle CreateFile(Folder* folder, const char* name, unsigned mode) {
    const int fd = OpenRetrying(folder, [&](int at) {
        return openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    });
    return fd < 0 ? kNoHandle : fd;
}

bool RenameWithoutReplacing(Folder* folder, const char* from, const char* to) {
    FolderUse use(folder);
    return use.held() && renameat2(use.fd(), from, use.fd(), to, RENAME_NOREPLACE) == 0;
}

bool WriteWhole(Handle file, const void* bytes, std::size_t size) {
    return WriteAll(static_cast<int>(file), static_cast<const char*>(bytes), static_cast<ssize_t>(size));
}

bool LockFile(Handle file, bool wait) {
    return flock(static_cast<int>(file), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
}

bool FlushFolder(Folder* folder) {
    FolderUse use(folder);
    return use.held() && fsync(use.fd()) == 0;
}

// Linking a nameless file by its descriptor takes CAP_DAC_READ_SEARCH;
// without it the kernel says ENOENT, and the /proc link does the same.
bool NameNameless(Handle file, Folder* folder, const char* name) {
    FolderUse use(folder);
    if (!use.held()) return false;
    const int fd = static_cast<int>(file);
    if (linkat(fd, "", use.fd(), name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, use.fd(), name, AT_SYMLINK_FOLLOW) == 0;
}

// One write, so that lines appended by several processes never mix; a
// FIFO or device put in its place is refused rather than waited on.
bool AppendToFile(Folder* folder, const char* name, const char* bytes, std::size_t size) {
    FolderUse use(folder);
    if (!use.held()) return false;
    const int fd = openat(use.fd(), name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info;
    bool written = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!written) errno = EINVAL;
    written = written && WriteAll(fd, bytes, static_cast<ssize_t>(size)) && fdatasync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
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

Handle CreateMemoryFile(const char* name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    return fd >= 0 ? fd : kNoHandle;
}

Handle SealedCopy(Handle from, const char* name) {
    const int copy = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) return kNoHandle;
    if (!CopyContent(from, copy) ||
        fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int error = errno;
        ::close(copy);
        errno = error;
        return kNoHandle;
    }
    return copy;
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
