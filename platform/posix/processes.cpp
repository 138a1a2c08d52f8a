// The seam's own process and the machine on Linux: messages, the end of
// the process, and a restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/calls.h"

namespace platform {

// Whether this user may restart the machine is the shutdown command's own
// decision; its exit status says so.
bool EnableRestartRight() {
    return true;
}

// The system's own command, so that services stop cleanly: found where
// the system keeps it, never through PATH, and run only if no one but
// root may have changed it. The very file checked is the one run.
bool RequestRestart() {
    static const char* const kShutdownPaths[] = {"/sbin/shutdown", "/usr/sbin/shutdown"};
    int program = -1;
    for (const char* path : kShutdownPaths) {
        program = open(path, O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (program >= 0 && fstat(program, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            break;
        if (program >= 0) ::close(program);
        program = -1;
    }
    if (program < 0) return false;
    char name[] = "shutdown", reboot[] = "-r", now[] = "now";
    char* arguments[] = {name, reboot, now, nullptr};
    const pid_t child = fork();
    if (child == 0) {
        // A script is read by its interpreter through /proc/self/fd.
        fcntl(program, F_SETFD, 0);
        fexecve(program, arguments, environ);
        _exit(127);
    }
    ::close(program);
    if (child < 0) return false;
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

}  // namespace platform
