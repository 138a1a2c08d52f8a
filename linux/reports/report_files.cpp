#include "linux/reports/report_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

void GuardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open() returns the lowest free descriptor: this very one.
            if (open("/dev/null", O_RDONLY) < 0) return;
        }
}

std::FILE* OpenReportFile(const char* path, platform::ReportWriting writing, const char** whyNot) {
    const platform::Handle fd = platform::g_platform.openReportFile(path, writing, whyNot);
    if (fd == platform::kNoHandle) return nullptr;
    std::FILE* file = fdopen(static_cast<int>(fd), "wb");
    if (file == nullptr) {
        *whyNot = std::strerror(errno);
        close(static_cast<int>(fd));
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
