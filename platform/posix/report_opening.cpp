// Opening a report file as root among users who may write where it goes.
// Each folder of the path is opened from the one before without following
// a link: a link is taken only where it stands in a folder that no one but
// root or this user may change (so /dev/stdout and /var/run still work),
// never one that another user could have planted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/calls.h"
#include "platform/posix/descriptor_lending.h"

namespace platform {

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own resolution allows
constexpr long kProcMagic = 0x9fa0;

// Only root and this user can have put a name into such a folder.
bool FolderOfTrusted(int folder) {
    struct stat info;
    return fstat(folder, &info) == 0 && (info.st_uid == 0 || info.st_uid == geteuid()) &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A sticky folder of root's, such as /tmp, keeps each user's names to
// that user: a report of this user's own may stand there.
bool OthersMayWrite(int folder) {
    struct stat info;
    if (fstat(folder, &info) != 0) return true;
    const bool stickyOfRoot = (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyOfRoot;
}

bool OnProc(int folder) {
    struct statfs info;
    return fstatfs(folder, &info) == 0 && static_cast<long>(info.f_type) == kProcMagic;
}

int Refuse(const char** whyNot, const char* reason, int fd = -1) {
    if (fd >= 0) ::close(fd);
    *whyNot = reason;
    return -1;
}

// Walks a path as the kernel would, one name at a time, holding the
// folder reached so far, and takes a link only from a trusted folder: its
// text is walked the same way; on /proc, whose links name open files
// rather than paths, the kernel follows it.
class PathWalk {
public:
    explicit PathWalk(const char* path) : m_rest(path) {}
    ~PathWalk() {
        if (m_folder >= 0) ::close(m_folder);
    }

    // Opens every folder of the path, or of what is left of it; false with
    // the reason in `whyNot`.
    bool ToLastFolder(const char** whyNot);
    int folder() const { return m_folder; }
    const std::string& name() const { return m_name; }
    // Called when the last name is a link: walks on along it.
    bool FollowLastName(const char** whyNot, int* kernelFollowed);

private:
    bool Restart(bool absolute);
    bool Step(const std::string& name, const char** whyNot);
    bool ExpandLink(int folder, const std::string& name, const char** whyNot);

    std::string m_rest;
    std::string m_name;
    int m_folder = -1;
    int m_links = 0;
};

bool PathWalk::Restart(bool absolute) {
    if (m_folder >= 0) ::close(m_folder);
    m_folder = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return m_folder >= 0;
}

bool PathWalk::ExpandLink(int folder, const std::string& name, const char** whyNot) {
    if (++m_links > kMostLinks) return Refuse(whyNot, std::strerror(ELOOP)) == 0;
    char text[4096];
    const ssize_t length = readlinkat(folder, name.c_str(), text, sizeof text - 1);
    if (length < 0) return Refuse(whyNot, std::strerror(errno)) == 0;
    text[length] = '\0';
    m_rest = std::string(text) + (m_rest.empty() ? "" : "/" + m_rest);
    if (text[0] == '/' && !Restart(true)) return Refuse(whyNot, std::strerror(errno)) == 0;
    return true;
}

bool PathWalk::Step(const std::string& name, const char** whyNot) {
    const int next = openat(m_folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
        ::close(m_folder);
        m_folder = next;
        return true;
    }
    struct stat info;
    if (errno != ENOTDIR || fstatat(m_folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(info.st_mode))
        return Refuse(whyNot, std::strerror(errno)) == 0;
    if (!FolderOfTrusted(m_folder))
        return Refuse(whyNot, "its path holds a link in a folder that others may write") == 0;
    if (OnProc(m_folder)) {
        const int followed = openat(m_folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (followed < 0) return Refuse(whyNot, std::strerror(errno)) == 0;
        ::close(m_folder);
        m_folder = followed;
        return true;
    }
    return ExpandLink(m_folder, name, whyNot);
}

bool PathWalk::ToLastFolder(const char** whyNot) {
    if (m_rest.empty()) return Refuse(whyNot, std::strerror(ENOENT)) == 0;
    if (m_folder < 0 && !Restart(m_rest[0] == '/')) return Refuse(whyNot, std::strerror(errno)) == 0;
    for (;;) {
        const std::size_t start = m_rest.find_first_not_of('/');
        if (start == std::string::npos) return Refuse(whyNot, std::strerror(EISDIR)) == 0;
        const std::size_t end = m_rest.find('/', start);
        const std::string name = m_rest.substr(start, end == std::string::npos ? end : end - start);
        m_rest = end == std::string::npos ? std::string() : m_rest.substr(end);
        if (m_rest.find_first_not_of('/') == std::string::npos) {
            if (!m_rest.empty()) return Refuse(whyNot, std::strerror(EISDIR)) == 0;
            m_name = name;
            return true;
        }
        if (!Step(name, whyNot)) return false;
    }
}

bool PathWalk::FollowLastName(const char** whyNot, int* kernelFollowed) {
    *kernelFollowed = -1;
    if (!FolderOfTrusted(m_folder)) return Refuse(whyNot, "it is a link in a folder that others may write") == 0;
    if (OnProc(m_folder)) {
        *kernelFollowed = openat(m_folder, m_name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (*kernelFollowed < 0)
            return Refuse(whyNot, errno == ENXIO ? "a FIFO that no process reads" : std::strerror(errno)) == 0;
        return true;
    }
    if (!ExpandLink(m_folder, m_name, whyNot)) return false;
    return ToLastFolder(whyNot);
}

// What may be written into, once open: FIFOs and character devices as
// they are; a regular file only when it is this user's, has no other name
// and stands where no one else can put a name in its place. One reached
// through /proc (/dev/stdout) is a file a shell opened for us.
int Accept(int fd, int folder, bool append, bool openedByShell, const char** whyNot) {
    struct stat info;
    if (fstat(fd, &info) != 0) return Refuse(whyNot, std::strerror(errno), fd);
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    } else if (!S_ISREG(info.st_mode)) {
        return Refuse(whyNot, "it is neither a regular file, a FIFO nor a character device", fd);
    } else if (info.st_uid != geteuid()) {
        return Refuse(whyNot, "it belongs to another user", fd);
    } else if (info.st_nlink != 1) {
        return Refuse(whyNot, "it has another name (a hard link)", fd);
    } else if (!openedByShell && OthersMayWrite(folder)) {
        return Refuse(whyNot, "its folder may be written by others", fd);
    } else if (append || openedByShell) {
        // A file reached through a link of root's (/dev/stdout) is what a
        // shell opened: its content is the shell's, not ours to empty.
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND) != 0) return Refuse(whyNot, std::strerror(errno), fd);
    } else if (ftruncate(fd, 0) != 0) {
        return Refuse(whyNot, std::strerror(errno), fd);
    }
    // Opened without blocking so that a FIFO without a reader is told at
    // once; written to blocking, so that a slow reader loses nothing.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return Refuse(whyNot, std::strerror(errno), fd);
    return fd;
}

}  // namespace

Handle OpenReportFile(const char* path, ReportWriting writing, const char** whyNot) {
    const bool append = writing == ReportWriting::Append;
    PathWalk walk(path);
    if (!walk.ToLastFolder(whyNot)) return kNoHandle;
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A name that someone keeps making and removing is given up on.
    for (int tries = 0; tries < kMostLinks; ++tries) {
        const char* name = walk.name().c_str();
        int fd = openat(walk.folder(), name, kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (OthersMayWrite(walk.folder())) {
                Refuse(whyNot, "its folder may be written by others");
                return kNoHandle;
            }
            fd = openat(walk.folder(), name, kFlags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: judged as it is
        }
        if (fd < 0 && errno == ELOOP) {
            int followed;
            if (!walk.FollowLastName(whyNot, &followed)) return kNoHandle;
            if (followed < 0) continue;
            fd = Counted(Accept(followed, walk.folder(), append, true, whyNot));
            return fd < 0 ? kNoHandle : fd;
        }
        if (fd < 0) {
            Refuse(whyNot, errno == ENXIO ? "a FIFO that no process reads" : std::strerror(errno));
            return kNoHandle;
        }
        fd = Counted(Accept(fd, walk.folder(), append, false, whyNot));
        return fd < 0 ? kNoHandle : fd;
    }
    Refuse(whyNot, "its name keeps changing");
    return kNoHandle;
}

}  // namespace platform
