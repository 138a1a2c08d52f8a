// What evidence keeps of an open file, its status and extended
// attributes, and what a restore gives back to a file it made.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/calls.h"
#include "platform/posix/descriptor_lending.h"

namespace platform {

namespace {

// Copies a statx stamp into a FileTime; `known` records whether the kernel actually filled that
// stamp.
FileTime TimeOf(const struct statx_timestamp& stamp, bool known) {
    FileTime time;
    time.seconds = stamp.tv_sec;
    time.nanoseconds = stamp.tv_nsec;
    time.known = known;
    return time;
}

bool StatusAt(int at, const char* name, int flags, FileStatus* status) {
    struct statx info;
    // AT_STATX_SYNC_AS_STAT asks for whatever stat would report. The mask requests the basic
    // fields plus birth time. On failure the caller gets false, with statx's errno left as it is.
    if (statx(at, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return false;
    status->size = info.stx_size;
    status->inode = info.stx_ino;
    status->deviceMajor = info.stx_dev_major;
    status->deviceMinor = info.stx_dev_minor;
    status->links = info.stx_nlink;
    status->uid = info.stx_uid;
    status->gid = info.stx_gid;
    // Keeps the permission bits and the setuid, setgid and sticky bits, dropping the type bits,
    // which isFile and isLink carry instead. For example, 0100644 becomes 0644.
    status->mode = info.stx_mode & 07777;
    status->isFile = S_ISREG(info.stx_mode);
    status->isLink = S_ISLNK(info.stx_mode);
    status->modified = TimeOf(info.stx_mtime, true);
    status->changed = TimeOf(info.stx_ctime, true);
    // A file system that records no birth time leaves STATX_BTIME out of stx_mask, so `born` is
    // then marked unknown.
    status->born = TimeOf(info.stx_btime, (info.stx_mask & STATX_BTIME) != 0);
    status->accessed = TimeOf(info.stx_atime, true);
    return true;
}

}  // namespace

bool FileStatusOf(Handle file, FileStatus* status) {
    // An empty name with AT_EMPTY_PATH makes statx describe the open descriptor itself.
    return StatusAt(static_cast<int>(file), "", AT_EMPTY_PATH, status);
}

bool StatusInFolder(Folder* folder, const char* name, FileStatus* status) {
    FolderUse use(folder);
    // AT_SYMLINK_NOFOLLOW reports a link as itself, with isLink set, never its target. Nothing is
    // asked unless FolderUse holds the folder's descriptor.
    return use.held() && StatusAt(use.fd(), name, AT_SYMLINK_NOFOLLOW, status);
}

// A list or value that grows between asking its size and reading it is
// asked again.
void EachFileAttribute(Handle file, void (*each)(void* context, const char* name, const char* value, std::size_t size),
                       void* context) {
    const int fd = static_cast<int>(file);
    std::vector<char> names;
    // A zero-size buffer asks only for the list's length. If that length is 0 (no attributes) or
    // -1 (failure), nothing is reported.
    ssize_t length = flistxattr(fd, nullptr, 0);
    while (length > 0) {
        names.resize(static_cast<std::size_t>(length));
        length = flistxattr(fd, names.data(), names.size());
        // Only ERANGE, meaning the list outgrew the buffer, starts another round with a fresh
        // length.
        if (length >= 0 || errno != ERANGE) break;
        length = flistxattr(fd, nullptr, 0);
    }
    if (length <= 0) return;
    std::vector<char> value;
    // The names come back as one run of NUL-terminated strings, so each step moves past a
    // terminator.
    for (const char* name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        ssize_t size = fgetxattr(fd, name, nullptr, 0);
        // A value that cannot be read for any reason other than ERANGE is skipped silently. An
        // empty value is still passed to `each`, with size 0.
        while (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
            if (got >= 0) {
                each(context, name, value.data(), static_cast<std::size_t>(got));
                break;
            }
            if (errno != ERANGE) break;
            size = fgetxattr(fd, name, nullptr, 0);
        }
    }
}

// Only root may give a file away; a file system without owners refuses.
bool GiveOwner(Handle file, std::uint32_t uid, std::uint32_t gid) {
    return fchown(static_cast<int>(file), uid, gid) == 0;
}

bool GiveMode(Handle file, std::uint32_t mode) {
    return fchmod(static_cast<int>(file), static_cast<mode_t>(mode)) == 0;
}

bool GiveAttribute(Handle file, const char* name, const void* value, std::size_t size) {
    // Flags of 0 create the attribute or replace an existing one.
    return fsetxattr(static_cast<int>(file), name, value, size, 0) == 0;
}

bool GiveTimes(Handle file, const FileTime& accessed, const FileTime& modified) {
    struct timespec times[2];
    times[0].tv_sec = accessed.seconds;
    // An unknown time gets UTIME_OMIT, so futimens leaves that time on the file as it is and
    // ignores its seconds.
    times[0].tv_nsec = accessed.known ? accessed.nanoseconds : UTIME_OMIT;
    times[1].tv_sec = modified.seconds;
    times[1].tv_nsec = modified.known ? modified.nanoseconds : UTIME_OMIT;
    return futimens(static_cast<int>(file), times) == 0;
}

}  // namespace platform
