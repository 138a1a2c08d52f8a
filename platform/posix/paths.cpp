// Paths the administrator names on the command line, in lists and for
// reports, checked by name before any walk holds a descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/calls.h"
#include "platform/posix/descriptor_lending.h"

namespace platform {

bool DescribePath(const char* path, bool followLinks, PathFacts* facts) {
    struct stat info;
    if ((followLinks ? stat(path, &info) : lstat(path, &info)) != 0) return false;
    facts->identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    facts->isFolder = S_ISDIR(info.st_mode);
    facts->isFile = S_ISREG(info.st_mode);
    facts->isLink = S_ISLNK(info.st_mode);
    facts->isFifo = S_ISFIFO(info.st_mode);
    facts->owner = info.st_uid;
    facts->othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return true;
}

bool ResolvePath(const char* path, char* resolved, std::size_t size) {
    char whole[PATH_MAX];
    if (realpath(path, whole) == nullptr) return false;
    if (std::strlen(whole) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(resolved, whole);
    return true;
}

// As the effective user, who is the one to make names there.
bool MayChangeFolder(const char* path) {
    return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

bool WorkingFolder(char* path, std::size_t size) {
    return getcwd(path, size) != nullptr;
}

Handle OpenToRead(const char* path) {
    const int fd = Counted(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    return fd < 0 ? kNoHandle : fd;
}

// What stands at that name in someone else's folder may point anywhere,
// and a FIFO there would block: no link is followed and nothing but a
// regular file is written to.
const char* WriteRegularFile(const char* path, const unsigned char* bytes, std::size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    const char* error = nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0) error = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) error = "not a regular file";
    else if (ftruncate(fd, 0) != 0) error = std::strerror(errno);
    for (std::size_t done = 0; error == nullptr && done < size;) {
        const ssize_t got = write(fd, bytes + done, size - done);
        if (got > 0) done += static_cast<std::size_t>(got);
        else if (got == 0) error = "nothing written";
        else if (errno != EINTR) error = std::strerror(errno);
    }
    if (::close(fd) != 0 && error == nullptr) error = std::strerror(errno);
    return error;
}

}  // namespace platform
