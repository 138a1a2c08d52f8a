/*
 * Checks a full path from the descriptor `start`, one name at a time, and accepts it only if root
 * or `alsoTrusted` could have changed each entry. Links, "..", and a name under a non-folder are
 * refused, and the last entry must be a regular file. Each refusal writes a quoted reason and sets
 * errno. On success the caller gets the file's device and inode, and optionally a readable handle
 * to that very file. `start` is closed on every return.
 */
#include "platform/posix/trusted_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/descriptor_lending.h"

namespace platform {

namespace {

// Refuses with errno set, as the callers tell a missing name from one
// that may not be trusted.
bool RefuseWith(int error, char* whyNot, std::size_t size, const char* what, const std::string& path) {
    // RefusePath calls snprintf, which may change errno, so errno is set after it.
    RefusePath(whyNot, size, what, path);
    errno = error;
    return false;
}

// Whether only root or `alsoTrusted` may change `status`, the entry
// `path`; a folder of theirs that others may write is sticky, so that
// they cannot rename its owner's entries.
bool OnlyTrustedChange(const struct stat& status, std::uint32_t alsoTrusted, const std::string& path, char* whyNot,
                       std::size_t size) {
    if (status.st_uid != 0 && status.st_uid != alsoTrusted) {
        char owner[48];
        std::snprintf(owner, sizeof owner, "belongs to uid %u", static_cast<unsigned>(status.st_uid));
        return RefuseWith(EACCES, whyNot, size, owner, path);
    }
    // Stickiness counts only for folders: a root-owned /tmp of mode 1777 passes, while a
    // root-owned file of mode 0666 is refused.
    const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return RefuseWith(EACCES, whyNot, size, "may be written by others", path);
    return true;
}

}  // namespace

bool RefusePath(char* whyNot, std::size_t size, const char* what, const std::string& path) {
    // An empty path is the start folder itself, checked before any name is added, so it is
    // reported as "/".
    std::snprintf(whyNot, size, "'%s' %s", path.empty() ? "/" : path.c_str(), what);
    return false;
}

bool WalkToTrustedFile(int start, const char* path, std::uint32_t alsoTrusted, FileIdentity* identity, Handle* opened,
                       char* whyNot, std::size_t whyNotSize) {
    if (opened != nullptr) *opened = kNoHandle;
    int current = start;
    // A relative path is refused with EACCES; `start` is still closed, as the function owns it.
    if (path[0] != '/') {
        ::close(current);
        return RefuseWith(EACCES, whyNot, whyNotSize, "is no full path", path);
    }
    std::string reached;
    struct stat status;
    bool trusted = fstat(current, &status) == 0 && OnlyTrustedChange(status, alsoTrusted, reached, whyNot, whyNotSize);
    for (const char* at = path; trusted && *at != '\0';) {
        while (*at == '/') ++at;
        const char* end = std::strchr(at, '/');
        if (end == nullptr) end = at + std::strlen(at);
        const std::string name(at, end);
        at = end;
        // Doubled slashes and a trailing slash yield empty names, so "/etc//x/" walks just "etc"
        // and "x".
        if (name.empty() || name == ".") continue;
        // `status` still holds the previous entry here, so "/etc/passwd/x" fails with ENOTDIR at
        // '/etc/passwd'.
        if (!S_ISDIR(status.st_mode)) {
            ::close(current);
            return RefuseWith(ENOTDIR, whyNot, whyNotSize, "is no folder", reached);
        }
        reached += '/' + name;
        if (name == "..") {
            trusted = RefuseWith(EACCES, whyNot, whyNotSize, "climbs up", reached);
            break;
        }
        // With O_NOFOLLOW, O_PATH opens a link itself rather than its target, so the link branch
        // below sees it.
        const int next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
        if (current < 0 || fstat(current, &status) != 0) {
            // errno is saved first, since building the reason string may change it.
            const int error = errno;
            trusted = RefuseWith(error, whyNot, whyNotSize,
                                 (std::string("cannot be opened: ") + std::strerror(error)).c_str(), reached);
        } else if (S_ISLNK(status.st_mode)) {
            trusted = RefuseWith(EACCES, whyNot, whyNotSize, "is a link", reached);
        } else {
            trusted = OnlyTrustedChange(status, alsoTrusted, reached, whyNot, whyNotSize);
        }
    }
    if (trusted && !S_ISREG(status.st_mode)) trusted = RefuseWith(EACCES, whyNot, whyNotSize, "is no regular file", reached);
    if (trusted && opened != nullptr) {
        // Reopened through the very file checked, never by its name.
        char self[48];
        // An O_PATH descriptor cannot be read, so a readable one is opened through /proc, naming
        // the inode already checked.
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", current);
        *opened = Counted(open(self, O_RDONLY | O_CLOEXEC));
        if (*opened < 0) {
            const int error = errno;
            trusted = RefuseWith(error, whyNot, whyNotSize,
                                 (std::string("cannot be opened: ") + std::strerror(error)).c_str(), reached);
        }
    }
    if (current >= 0) ::close(current);
    // Filled only on success, from the last entry's stat.
    if (trusted && identity != nullptr) *identity = {status.st_dev, status.st_ino};
    return trusted;
}

}  // namespace platform
