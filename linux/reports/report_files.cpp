/*
 * Opens report files, tells whether two report paths name one file, and wraps each report's FILE*
 * so the first write error is kept for Close() to report.
 */
#include "linux/reports/report_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/platform.h"

std::FILE* OpenReportFile(const char* path, platform::ReportWriting writing, const char** whyNot) {
    const platform::Handle fd = platform::g_platform.openReportFile(path, writing, whyNot);
    if (fd == platform::kNoHandle) return nullptr;
    std::FILE* file = fdopen(static_cast<int>(fd), "wb");
    // When fdopen fails, the descriptor is closed here, because no FILE owns it yet.
    if (file == nullptr) {
        *whyNot = std::strerror(errno);
        platform::g_platform.close(fd);
    }
    return file;
}

namespace {

// The path a file has or would have: its folder resolved, its name kept.
std::string Canonical(const char* path) {
    char resolved[PATH_MAX];
    if (platform::g_platform.resolvePath(path, resolved, sizeof resolved)) return resolved;
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    // If even the folder cannot be resolved, the path is compared exactly as given.
    if (!platform::g_platform.resolvePath(folder.c_str(), resolved, sizeof resolved)) return path;
    return std::string(resolved) + "/" + (slash == nullptr ? path : slash + 1);
}

}  // namespace

bool SameReportFile(const char* a, const char* b) {
    platform::PathFacts first, second;
    // Device and inode decide when both files exist. Otherwise, as for a file not yet created, the
    // canonical paths are compared.
    if (platform::g_platform.describePath(a, true, &first) && platform::g_platform.describePath(b, true, &second))
        return first.identity.device == second.identity.device && first.identity.inode == second.identity.inode;
    return Canonical(a) == Canonical(b);
}

bool ReportStream::Flush() {
    if (std::fflush(m_out) != 0 || std::ferror(m_out) != 0) {
        // Only the first error is kept, and an errno of 0 after a failure is recorded as EIO.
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
