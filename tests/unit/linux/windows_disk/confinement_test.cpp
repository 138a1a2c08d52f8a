// A confined child, as hivex's runs: what it can still do (read and write
// the memfds it kept, through /proc/self/fd as hivex reaches them) and
// what it can no longer do, each tried from inside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "linux/windows_disk/confinement.h"

namespace {

// Runs `act` in a confined child; its exit status, or 128 + the signal
// that ended it.
int InConfinedChild(const std::function<int(int kept)>& act) {
    const int kept = memfd_create("kept", MFD_CLOEXEC);
    if (kept < 0 || write(kept, "hive", 4) != 4) return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(ConfineThisProcess({kept}) ? act(kept) : 99);
    }
    close(kept);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(Confinement, TheChildKeepsItsMemfdsAndNothingElse) {
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);  // not among those kept
    struct Case {
        const char* what;
        std::function<int(int kept)> act;
        int status;
    };
    const Case cases[] = {
        {"reads and writes its memfd by /proc/self/fd",
         [](int kept) {
             char path[64], bytes[4];
             std::snprintf(path, sizeof path, "/proc/self/fd/%d", kept);
             const int in = open(path, O_RDWR);
             return in >= 0 && pread(in, bytes, 4, 0) == 4 && std::memcmp(bytes, "hive", 4) == 0 &&
                            pwrite(in, "x", 1, 4) == 1
                        ? 0
                        : 1;
         },
         0},
        {"keeps no other descriptor", [other](int) { return fcntl(other, F_GETFD) < 0 ? 0 : 1; }, 0},
        {"may gain no privilege", [](int) { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : 1; }, 0},
        {"is not root", [](int) { return geteuid() != 0 && getuid() != 0 ? 0 : 1; }, 0},
        {"opens no file of the system",
         [](int) { return HasLandlock() && open("/etc/passwd", O_RDONLY) >= 0 ? 1 : 0; }, 0},
        {"runs no program", [](int) { execl("/bin/true", "true", nullptr); return 1; }, 128 + SIGSYS},
        {"forks no process", [](int) { return fork() >= 0 ? 1 : 2; }, 128 + SIGSYS},
    };
    for (const Case& c : cases) {
        if (std::strcmp(c.what, "is not root") == 0 && geteuid() != 0) continue;
        EXPECT_EQ(InConfinedChild(c.act), c.status) << c.what;
    }
    close(other);
}

}  // namespace
