// Confined workers on Linux: a forked process that gives up what it can
// before it parses what others wrote, and its starter's side: waiting for
// it within a time, talking to it by a deadline, killing and reaping it.
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/posix/calls.h"
#include "platform/posix/rights.h"

namespace platform {

struct Worker {
    pid_t pid;
};

namespace {

// The kernel's Landlock interface, as <linux/landlock.h> has it on recent
// systems; spelled out for older headers.
struct LandlockRulesetAttr {
    std::uint64_t handledAccessFs;
};
constexpr unsigned kLandlockCreateRulesetVersion = 1U << 0;

// Every file-system right of each Landlock ABI version: the first knew 13,
// then came "refer" (2), "truncate" (3) and device ioctls (5).
std::uint64_t AllFileRights(int abi) {
    std::uint64_t rights = (1ULL << 13) - 1;
    if (abi >= 2) rights |= 1ULL << 13;
    if (abi >= 3) rights |= 1ULL << 14;
    if (abi >= 5) rights |= 1ULL << 15;
    return rights;
}

int LandlockAbi() {
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion));
}

// A ruleset that handles every right and grants none.
bool DenyAllFileAccess() {
    const int abi = LandlockAbi();
    if (abi <= 0) return true;  // said by the starter, which asks hasLandlock
    const LandlockRulesetAttr attr = {AllFileRights(abi)};
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0) return false;
    const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return restricted;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_I386;
#endif

// Calls a parser of the files it was handed never needs.
constexpr long kEscapes[] = {
    SYS_execve, SYS_execveat, SYS_clone, SYS_clone3, SYS_socket, SYS_socketpair, SYS_connect, SYS_bind,
    SYS_listen, SYS_accept4, SYS_sendmsg, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev,
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_setns, SYS_unshare, SYS_bpf,
    SYS_perf_event_open, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_init_module, SYS_finit_module,
    SYS_kexec_load, SYS_reboot, SYS_io_uring_setup, SYS_userfaultfd, SYS_open_by_handle_at,
    SYS_name_to_handle_at, SYS_mknodat, SYS_linkat, SYS_symlinkat, SYS_unlinkat, SYS_renameat2,
    SYS_mkdirat, SYS_fchownat, SYS_fchmodat,
#if defined(SYS_fork)
    SYS_fork, SYS_vfork, SYS_accept, SYS_mknod, SYS_link, SYS_symlink, SYS_unlink, SYS_rename, SYS_renameat,
    SYS_mkdir, SYS_rmdir, SYS_chown, SYS_lchown, SYS_chmod,
#endif
};

// Reading, writing and memory, and what the allocator and the clock use.
constexpr long kReadWriteAndMemory[] = {
    SYS_read,      SYS_write,         SYS_close,  SYS_fstat,       SYS_lseek,       SYS_mmap,
    SYS_munmap,    SYS_mremap,        SYS_brk,    SYS_madvise,     SYS_mprotect,    SYS_futex,
    SYS_exit,      SYS_exit_group,    SYS_rt_sigreturn,            SYS_rt_sigprocmask,
    SYS_getrandom, SYS_clock_gettime, SYS_gettid, SYS_getpid,      SYS_sched_yield,
#if defined(SYS_newfstatat)
    SYS_newfstatat,
#endif
};

// One seccomp filter for every worker: the listed calls are allowed and
// the others refused, or the other way round. A call of another
// architecture kills the process; an x32 call, which would pass a list by
// number, is refused.
template <std::size_t N>
bool FilterCalls(const long (&listed)[N], bool allowListed, std::uint32_t refusal) {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__)
    const std::uint32_t onListed = allowListed ? SECCOMP_RET_ALLOW : refusal;
    const std::uint32_t otherwise = allowListed ? refusal : SECCOMP_RET_ALLOW;
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refusal));
#endif
    for (const long call : listed) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, onListed));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise));
    const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    return true;  // no filter written for this architecture
#endif
}

bool FilterCalls(WorkerConfinement::Calls calls) {
    switch (calls) {
        case WorkerConfinement::Calls::ParseHandedFiles:
            return FilterCalls(kEscapes, false, SECCOMP_RET_KILL_PROCESS);
        case WorkerConfinement::Calls::ReadWriteAndMemory:
            return FilterCalls(kReadWriteAndMemory, true, SECCOMP_RET_ERRNO | EPERM);
    }
    return false;
}

// Root's worker becomes nobody, with no groups: a fault in the parser then
// acts as a user who owns nothing.
bool BecomeNobody(const WorkerConfinement& confinement, pid_t starter) {
    if (geteuid() != 0) return true;
    constexpr uid_t kNobody = 65534;
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return false;
    if (!confinement.endsWithCaller) return true;
    // A change of user clears the death signal; the starter may be gone by now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == starter;
}

// /dev/null on 0, 1 and 2: the parser's own words (hivex's about damage)
// reach no one, and nothing of the starter's streams is at hand.
bool QuietStandardStreams() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    for (int fd = 0; fd <= 2; ++fd)
        if (dup2(null, fd) != fd) return false;
    return null <= 2 || ::close(null) == 0;
}

void CloseAllBut(std::vector<int> kept) {
    kept.push_back(2);
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (fd >= static_cast<int>(from)) {
            if (fd > static_cast<int>(from)) syscall(SYS_close_range, from, fd - 1, 0);
            from = static_cast<unsigned>(fd) + 1;
        }
    }
    syscall(SYS_close_range, from, ~0U, 0);
}

bool Confine(const WorkerConfinement& confinement, int channel, pid_t starter) {
    if (!QuietStandardStreams()) return false;
    std::vector<int> kept(confinement.kept, confinement.kept + confinement.keptCount);
    kept.push_back(channel);
    CloseAllBut(kept);
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) return false;
    if (confinement.calls == WorkerConfinement::Calls::ReadWriteAndMemory && setrlimit(RLIMIT_FSIZE, &none) != 0)
        return false;
    return BecomeNobody(confinement, starter) && DropCapabilities() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
           // A worker kept to reading, writing and memory opens nothing anyway.
           (confinement.calls != WorkerConfinement::Calls::ParseHandedFiles || DenyAllFileAccess()) &&
           FilterCalls(confinement.calls);
}

// Waits until `fd` is ready for `events` or the deadline; false past it.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd ready = {fd, events, 0};
        const int status = poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (status > 0) return true;
        if (status == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool DropCapabilities() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2] = {};
    if (syscall(SYS_capget, &header, held) == 0 &&
        std::all_of(std::begin(held), std::end(held), [](const __user_cap_data_struct& set) {
            return set.effective == 0 && set.permitted == 0 && set.inheritable == 0;
        }))
        return true;
    const __user_cap_data_struct none[2] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

Worker* StartConfinedWorker(const WorkerConfinement& confinement, void (*work)(void* context, Handle channel),
                            void (*unconfined)(void* context, Handle channel, int error), void* context,
                            Handle* channel) {
    int ends[2];
    if ((confinement.talks ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC)) != 0)
        return nullptr;
    // A pipe's reading end is the starter's; a socket's ends are alike.
    const int own = ends[0], workers = ends[1];
    const pid_t starter = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (confinement.endsWithCaller) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != starter) _exit(126);
        }
        if (Confine(confinement, workers, starter)) {
            work(context, workers);
        } else {
            const int error = errno;
            if (unconfined == nullptr) _exit(126);
            unconfined(context, workers, error);
        }
        _exit(0);
    }
    const int reason = errno;
    ::close(workers);
    if (pid < 0) {
        ::close(own);
        errno = reason;
        return nullptr;
    }
    *channel = own;
    return new Worker{pid};
}

bool WaitForWorker(Worker* worker, int milliseconds) {
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, worker->pid, 0));
    if (watch < 0) return true;
    pollfd done = {watch, POLLIN, 0};
    int ready;
    while ((ready = poll(&done, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    ::close(watch);
    return ready != 0;
}

WorkerEnd EndWorker(Worker* worker, bool killFirst) {
    if (killFirst) kill(worker->pid, SIGKILL);
    int status = 0;
    while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
    }
    delete worker;
    WorkerEnd end;
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    else end.status = WEXITSTATUS(status);
    return end;
}

WorkerTalk SendToWorker(Handle channel, const void* bytes, std::size_t size,
                        std::chrono::steady_clock::time_point deadline) {
    const int fd = static_cast<int>(channel);
    for (std::size_t done = 0; done < size;) {
        if (!WaitFor(fd, POLLOUT, deadline)) return WorkerTalk::TimeUp;
        const ssize_t sent = send(fd, static_cast<const char*>(bytes) + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return WorkerTalk::Gone;
        done += static_cast<std::size_t>(sent);
    }
    return WorkerTalk::Done;
}

WorkerTalk ReceiveFromWorker(Handle channel, void* bytes, std::size_t size,
                             std::chrono::steady_clock::time_point deadline) {
    const int fd = static_cast<int>(channel);
    for (std::size_t done = 0; done < size;) {
        if (!WaitFor(fd, POLLIN, deadline)) return WorkerTalk::TimeUp;
        const ssize_t got = recv(fd, static_cast<char*>(bytes) + done, size - done, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return WorkerTalk::Gone;
        done += static_cast<std::size_t>(got);
    }
    return WorkerTalk::Done;
}

bool WriteFromWorker(Handle channel, const void* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(static_cast<int>(channel), static_cast<const char*>(bytes) + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool HasLandlock() {
    return LandlockAbi() > 0;
}

}  // namespace platform
