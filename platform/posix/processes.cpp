// The seam's own process and the machine on Linux: messages, standard
// streams and signals, names of users and of the machine, random bytes,
// the end of the process, and a restart.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <vector>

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

namespace {

// getpwuid_r and getgrgid_r want a buffer whose size only a retry finds.
template <typename Entry, typename LookUp>
bool NameOf(std::uint32_t id, LookUp lookUp, char* name, std::size_t size) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int error = lookUp(id, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr) return false;
        const char* text = nullptr;
        if constexpr (std::is_same_v<Entry, struct passwd>) text = found->pw_name;
        else text = found->gr_name;
        if (std::strlen(text) >= size) return false;
        std::strcpy(name, text);
        return true;
    }
}

}  // namespace

bool UserName(std::uint32_t uid, char* name, std::size_t size) {
    return NameOf<struct passwd>(uid, getpwuid_r, name, size);
}

bool GroupName(std::uint32_t gid, char* name, std::size_t size) {
    return NameOf<struct group>(gid, getgrgid_r, name, size);
}

bool HostName(char* name, std::size_t size) {
    if (size == 0 || gethostname(name, size - 1) != 0) return false;
    name[size - 1] = '\0';
    return true;
}

std::uint32_t EffectiveUser() {
    return geteuid();
}

std::uint32_t EffectiveGroup() {
    return getegid();
}

void RandomBytes(void* bytes, std::size_t size) {
    if (getrandom(bytes, size, 0) == static_cast<ssize_t>(size)) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long value = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(now.tv_nsec);
    std::memset(bytes, 0, size);
    std::memcpy(bytes, &value, size < sizeof value ? size : sizeof value);
}

void OpenMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open() returns the lowest free descriptor: this very one.
            if (open("/dev/null", O_RDONLY) < 0) return;
        }
}

bool IsTerminal(int stream) {
    return isatty(stream) == 1;
}

int TerminalColumns(int stream) {
    struct winsize size;
    return ioctl(stream, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool StandardOutputIs(FileIdentity identity) {
    struct stat info;
    return fstat(STDOUT_FILENO, &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == identity.device &&
           static_cast<std::uint64_t>(info.st_ino) == identity.inode;
}

void OnStopSignals(void (*handler)(int signal)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void IgnoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

void AllowEveryDescriptor() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::uint64_t DescriptorsAllowed() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

}  // namespace platform
