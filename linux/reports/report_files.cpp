#include "linux/reports/report_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

void GuardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open() returns the lowest free descriptor: this very one.
            if (open("/dev/null", O_RDONLY) < 0) return;
        }
}

std::FILE* OpenReportFile(const char* path, const char** whyNot, bool append) {
    // Without a reader, a FIFO refuses a non-blocking open for writing.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) {
        *whyNot = errno == ENXIO ? "a FIFO that no process reads" : std::strerror(errno);
        return nullptr;
    }
    struct stat info;
    const bool ready = fstat(fd, &info) == 0 && (!S_ISREG(info.st_mode) || append || ftruncate(fd, 0) == 0) &&
                       fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    std::FILE* file = ready ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        *whyNot = std::strerror(errno);
        close(fd);
    }
    return file;
}

namespace {

// The path a file has or would have: its folder resolved, its name kept.
std::string Canonical(const char* path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr) return resolved;
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    if (realpath(folder.c_str(), resolved) == nullptr) return path;
    return std::string(resolved) + "/" + (slash == nullptr ? path : slash + 1);
}

}  // namespace

bool SameReportFile(const char* a, const char* b) {
    struct stat first, second;
    if (stat(a, &first) == 0 && stat(b, &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return Canonical(a) == Canonical(b);
}

bool ReportStream::Flush() {
    if (std::fflush(m_out) != 0 || std::ferror(m_out) != 0) {
        if (m_error == 0) m_error = errno != 0 ? errno : EIO;
        return false;
    }
    return m_error == 0;
}

bool ReportStream::Close() {
    const bool written = Flush();
    if (m_out == stdout || m_out == stderr) return written;
    const bool closed = std::fclose(m_out) == 0;
    if (!closed && m_error == 0) m_error = errno;
    return written && closed;
}
