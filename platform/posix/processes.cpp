// The seam's own process and the machine on Linux: messages, the end of
// the process, and a restart.
#include <spawn.h>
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

}  // namespace platform
