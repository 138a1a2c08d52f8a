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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kSocketFd = 3;
// A result holds each carrier's bytes and a few words each: far less.
constexpr std::uint64_t kMaxResultBytes = 64ull << 20;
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

// Everything a message can reach in a worker: reading and writing its
// socket, memory. Done once, before the first message.
void Confine(int socketFd) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(socketFd, kSocketFd) < 0) _exit(120);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    close_range(kSocketFd + 1, ~0U, 0);
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    setrlimit(RLIMIT_CORE, &none);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                           setresuid(kNobody, kNobody, kNobody) != 0))
        _exit(121);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 ||
        !ConfineSystemCalls())
        _exit(122);
}

bool ReadWhole(int fd, void* buffer, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = read(fd, static_cast<char*>(buffer) + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteWhole(int fd, const void* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, static_cast<const char*>(bytes) + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A worker: each request is a length and a message, each answer a length
// and the result; the socket's end (the filter gone) ends it.
[[noreturn]] void RunWorker(int socketFd, const MailLimits& limits) {
    Confine(socketFd);
    std::string message;
    for (;;) {
        std::uint64_t length;
        if (!ReadWhole(kSocketFd, &length, sizeof length)) _exit(0);
        message.resize(length);
        if (!ReadWhole(kSocketFd, message.data(), length)) _exit(0);
        const std::string result = Serialized(CheckMessage(message.data(), message.size(), limits));
        const std::uint64_t resultLength = result.size();
        if (!WriteWhole(kSocketFd, &resultLength, sizeof resultLength) ||
            !WriteWhole(kSocketFd, result.data(), result.size()))
            _exit(123);
    }
}

long long MillisecondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) return std::string("the judging child died of ") + strsignal(WTERMSIG(status));
    return "the judging child ended with status " + std::to_string(WEXITSTATUS(status));
}

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    int served = 0;
};

// Workers are started as they are needed, one per processor at most, and
// replaced after a number of messages: a fork costs milliseconds, and a
// worker that a message managed to subvert lies about few others.
class WorkerPool {
public:
    // A worker for one message; false with the reason when none can start.
    bool Acquire(const MailLimits& limits, Worker& worker, std::string& whyNot) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_free.wait(lock, [&] { return !m_idle.empty() || m_live < m_most; });
        if (!m_idle.empty()) {
            worker = m_idle.back();
            m_idle.pop_back();
            return true;
        }
        ++m_live;
        lock.unlock();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            whyNot = std::strerror(errno);
            Gone();
            return false;
        }
        const pid_t pid = fork();
        if (pid == 0) RunWorker(fds[1], limits);
        close(fds[1]);
        if (pid < 0) {
            whyNot = std::strerror(errno);
            close(fds[0]);
            Gone();
            return false;
        }
        worker = {pid, fds[0], 0};
        return true;
    }

    // Gives the worker back, or ends it: after a failure, or when it has
    // served its share. How it ended, when it had failed, in `ending`.
    void Release(Worker worker, bool healthy, std::string* ending = nullptr) {
        if (healthy && ++worker.served < kMessagesPerWorker) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_idle.push_back(worker);
            m_free.notify_one();
            return;
        }
        close(worker.fd);
        if (!healthy) kill(worker.pid, SIGKILL);
        int status = 0;
        while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {}
        if (ending != nullptr) *ending = HowItEnded(status);
        Gone();
    }

private:
    static constexpr int kMessagesPerWorker = 64;

    void Gone() {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_live;
        m_free.notify_one();
    }

    std::mutex m_lock;
    std::condition_variable m_free;
    std::vector<Worker> m_idle;
    int m_live = 0;
    const int m_most = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN));
};

WorkerPool g_pool;

// Waits until `fd` is ready for `events` or the deadline; false past it.
bool WaitFor(int fd, short events, long long deadline) {
    for (;;) {
        const long long left = deadline - MillisecondsNow();
        if (left <= 0) return false;
        pollfd ready = {fd, events, 0};
        const int status = poll(&ready, 1, static_cast<int>(left));
        if (status > 0) return true;
        if (status == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Sends or reads `size` bytes within the deadline: 1 done, 0 the time is
// up, -1 the worker is gone.
int Exchange(int fd, char* bytes, std::size_t size, bool sending, long long deadline) {
    for (std::size_t done = 0; done < size;) {
        if (!WaitFor(fd, sending ? POLLOUT : POLLIN, deadline)) return 0;
        const ssize_t moved = sending ? send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                      : recv(fd, bytes + done, size - done, MSG_DONTWAIT);
        if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (moved <= 0) return -1;
        done += static_cast<std::size_t>(moved);
    }
    return 1;
}

}  // namespace

ChildJudgement JudgeInChild(const std::string& message, const MailLimits& limits) {
    ChildJudgement judgement;
    Worker worker;
    if (!g_pool.Acquire(limits, worker, judgement.whyFailed)) return judgement;
    const long long deadline = MillisecondsNow() + limits.seconds * 1000LL;
    std::uint64_t length = message.size();
    std::string result;
    int status = Exchange(worker.fd, reinterpret_cast<char*>(&length), sizeof length, true, deadline);
    if (status > 0) status = Exchange(worker.fd, const_cast<char*>(message.data()), message.size(), true, deadline);
    if (status > 0) status = Exchange(worker.fd, reinterpret_cast<char*>(&length), sizeof length, false, deadline);
    if (status > 0 && length > kMaxResultBytes) status = -1;
    if (status > 0) {
        result.resize(length);
        status = Exchange(worker.fd, result.data(), result.size(), false, deadline);
    }
    if (status > 0 && Deserialize(result, judgement.check)) {
        judgement.outcome = ChildJudgement::Judged;
        g_pool.Release(worker, true);
    } else if (status == 0) {
        judgement.outcome = ChildJudgement::TimedOut;
        g_pool.Release(worker, false);
    } else {
        g_pool.Release(worker, false, &judgement.whyFailed);
    }
    return judgement;
}
