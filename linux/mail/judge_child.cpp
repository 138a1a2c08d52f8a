#include "linux/mail/judge_child.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kResultFd = 3;
constexpr uid_t kNobody = 65534;

// The child's result: tagged records, each a length and its bytes.
enum Tag : char { kCarrierTag = 'C', kUncheckedTag = 'U', kDecodedTag = 'D' };

void PutText(std::string& out, const std::string& text) {
    const std::uint64_t length = text.size();
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out += text;
}

bool TakeText(const std::string& in, std::size_t& at, std::string& text) {
    std::uint64_t length;
    if (in.size() - at < sizeof length) return false;
    std::memcpy(&length, in.data() + at, sizeof length);
    at += sizeof length;
    if (in.size() - at < length) return false;
    text.assign(in, at, length);
    at += length;
    return true;
}

std::string Serialized(const MessageCheck& check) {
    std::string out;
    for (const AttachmentFinding& carrier : check.carriers) {
        out += kCarrierTag;
        PutText(out, carrier.name);
        PutText(out, carrier.threat);
        PutText(out, carrier.content);
    }
    for (const std::string& what : check.unchecked) {
        out += kUncheckedTag;
        PutText(out, what);
    }
    out += kDecodedTag;
    PutText(out, std::to_string(check.decodedBytes));
    return out;
}

bool Deserialize(const std::string& in, MessageCheck& check) {
    std::size_t at = 0;
    bool complete = false;
    while (at < in.size()) {
        const char tag = in[at++];
        std::string a, b, c;
        if (tag == kCarrierTag && TakeText(in, at, a) && TakeText(in, at, b) && TakeText(in, at, c)) {
            check.carriers.push_back({a, b, c.size(), c});
        } else if (tag == kUncheckedTag && TakeText(in, at, a)) {
            check.unchecked.push_back(a);
        } else if (tag == kDecodedTag && TakeText(in, at, a)) {
            check.decodedBytes = std::stoull(a);
            complete = at == in.size();
        } else {
            return false;
        }
    }
    return complete;
}

// Reading, writing and memory; any other call fails with EPERM, so that
// the libraries' own attempts (a character set module to open) fail
// gracefully while nothing can be opened, executed or connected.
bool ConfineSystemCalls() {
    static const int kAllowed[] = {
        SYS_read,         SYS_write,        SYS_close,        SYS_fstat,  SYS_newfstatat, SYS_lseek,
        SYS_mmap,         SYS_munmap,       SYS_mremap,       SYS_brk,    SYS_madvise,    SYS_mprotect,
        SYS_futex,        SYS_exit,         SYS_exit_group,   SYS_rt_sigreturn,           SYS_rt_sigprocmask,
        SYS_getrandom,    SYS_clock_gettime, SYS_gettid,      SYS_getpid, SYS_sched_yield,
    };
    constexpr std::size_t kCount = sizeof kAllowed / sizeof kAllowed[0];
    sock_filter program[4 + 2 * kCount + 1];
    std::size_t n = 0;
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (int call : kAllowed) {
        program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1);
        program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    const sock_fprog filter = {static_cast<unsigned short>(n), program};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

[[noreturn]] void RunChild(int resultFd, const std::string& message, const MailLimits& limits) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(resultFd, kResultFd) < 0) _exit(120);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    close_range(kResultFd + 1, ~0U, 0);
    const rlimit cpu = {static_cast<rlim_t>(limits.seconds) + 1, static_cast<rlim_t>(limits.seconds) + 1};
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_FSIZE, &none);
    setrlimit(RLIMIT_CORE, &none);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                           setresuid(kNobody, kNobody, kNobody) != 0))
        _exit(121);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 ||
        !ConfineSystemCalls())
        _exit(122);
    const std::string result = Serialized(CheckMessage(message.data(), message.size(), limits));
    for (std::size_t done = 0; done < result.size();) {
        const ssize_t wrote = write(kResultFd, result.data() + done, result.size() - done);
        if (wrote <= 0) _exit(123);
        done += static_cast<std::size_t>(wrote);
    }
    _exit(0);
}

long long MillisecondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) return std::string("the judging child died of ") + strsignal(WTERMSIG(status));
    return "the judging child failed with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

ChildJudgement JudgeInChild(const std::string& message, const MailLimits& limits) {
    ChildJudgement judgement;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        judgement.whyFailed = std::strerror(errno);
        return judgement;
    }
    const pid_t child = fork();
    if (child < 0) {
        judgement.whyFailed = std::strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return judgement;
    }
    if (child == 0) RunChild(pipeFds[1], message, limits);
    close(pipeFds[1]);

    std::string result;
    const long long deadline = MillisecondsNow() + limits.seconds * 1000LL;
    bool timedOut = false;
    for (;;) {
        const long long left = deadline - MillisecondsNow();
        pollfd ready = {pipeFds[0], POLLIN, 0};
        if (left <= 0 || (poll(&ready, 1, static_cast<int>(left)) == 0)) {
            timedOut = true;
            break;
        }
        char chunk[65536];
        const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        result.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (timedOut) {
        judgement.outcome = ChildJudgement::TimedOut;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && Deserialize(result, judgement.check)) {
        judgement.outcome = ChildJudgement::Judged;
    } else {
        judgement.whyFailed = HowItEnded(status);
    }
    return judgement;
}
