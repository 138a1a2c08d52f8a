// Who writes, on Linux: the kernel's process events through the proc
// connector (a netlink socket), and what a pidfd tells of the process it
// holds. Whatever is read through /proc counts only when the pidfd shows
// the process still alive afterwards: its pid then named no other.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/descriptor_lending.h"
#include "platform/posix/process_events.h"
#include "platform/posix/rights.h"
#include "platform/posix/trusted_paths.h"

namespace platform {

// The netlink socket and the eventfd both start at -1 and are opened in turn by
// StartProcessEvents. StopProcessEvents closes only the ones that were opened, so it can tear down
// a watch that was half started. The buffer is aligned for nlmsghdr because each received datagram
// is read in place as a run of netlink headers.
struct ProcessWatch {
    int socket = -1;
    int wake = -1;  // an eventfd that interruptProcessEvents writes
    alignas(nlmsghdr) char buffer[16 * 1024];
};

namespace {

// The data of the kernel's request to listen: the operation, then the
// events it should send (Linux 6.6 on; an older kernel takes the
// operation alone and sends all).
struct ListenData {
    std::uint32_t operation;
    std::uint32_t eventTypes;
};

// The kernel sends process events only to listeners in the machine's own
// pid namespace, and ignores the others' requests without a word.
bool InNestedPidNamespace() {
    // Any failure, whether opening the namespace or asking for its parent, counts as not nested,
    // and StartProcessEvents goes on. Only a namespace that yields a parent descriptor counts as
    // nested.
    const int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own < 0) return false;
    const int parent = ioctl(own, NS_GET_PARENT);
    ::close(own);
    if (parent < 0) return false;
    ::close(parent);
    return true;
}

bool SendListen(int socket) {
    // The message is a netlink header, then the connector header, then ListenData. NLMSG_SPACE
    // rounds the buffer up to netlink alignment, and the zero fill leaves the sequence, flags and
    // port ids at 0. The listen only succeeds if the whole message went out in one send.
    alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(ListenData))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(ListenData));
    header->nlmsg_type = NLMSG_DONE;
    auto* connector = static_cast<cn_msg*>(NLMSG_DATA(header));
    connector->id.idx = CN_IDX_PROC;
    connector->id.val = CN_VAL_PROC;
    connector->len = sizeof(ListenData);
    const ListenData data = {PROC_CN_MCAST_LISTEN, proc_event::PROC_EVENT_FORK | proc_event::PROC_EVENT_EXIT |
                                                       proc_event::PROC_EVENT_UID};
    std::memcpy(connector->data, &data, sizeof data);
    return send(socket, message, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

// Fork and exit events name a thread. Only those whose pid equals the thread group id stand for
// the whole process, and they are passed on under the tgid. A user change is passed on under the
// tgid of whichever thread made it. Any other event type is dropped.
void HandOnProcessEvent(const proc_event& event, void (*each)(void*, const ProcessEvent&), void* context) {
    ProcessEvent out;
    switch (event.what) {
    case proc_event::PROC_EVENT_FORK:
        // A new thread is no new process.
        if (event.event_data.fork.child_pid != event.event_data.fork.child_tgid) return;
        out.kind = ProcessEvent::Kind::Forked;
        out.pid = event.event_data.fork.child_tgid;
        break;
    case proc_event::PROC_EVENT_EXIT:
        if (event.event_data.exit.process_pid != event.event_data.exit.process_tgid) return;
        out.kind = ProcessEvent::Kind::Exited;
        out.pid = event.event_data.exit.process_tgid;
        break;
    case proc_event::PROC_EVENT_UID:
        out.kind = ProcessEvent::Kind::ChangedUser;
        out.pid = event.event_data.id.process_tgid;
        out.effectiveUid = event.event_data.id.e.euid;
        break;
    default:
        return;
    }
    each(context, out);
}

// readlinkat does not terminate its result, so one byte is kept for the '\0'. A longer target is
// cut short without notice. size must be at least 1.
bool ReadLinkAt(int folder, const char* name, char* target, std::size_t size) {
    const ssize_t length = readlinkat(folder, name, target, size - 1);
    if (length < 0) return false;
    target[length] = '\0';
    return true;
}

// Signal 0 sends nothing and only checks delivery. This is false once the held process has gone,
// and also whenever the signal would be refused.
bool StillAlive(int pidfd) {
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

int OpenProcFolder(int pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A single read, so a file longer than size - 1 bytes, or a short read, leaves only the first
// part. The result is always terminated.
bool ReadSmallFile(int folder, const char* name, char* text, std::size_t size) {
    const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t length = read(fd, text, size - 1);
    ::close(fd);
    if (length < 0) return false;
    text[length] = '\0';
    return true;
}

// The far end of the TCP socket with `inode` in a table of the kernel's
// (/proc/PID/net/tcp or tcp6, of the process's own network namespace):
// "sl local rem st ... inode", addresses as hex words in memory order.
bool PeerInTable(int folder, const char* table, const std::vector<unsigned long>& inodes, PeerAddress* peer) {
    // The table is opened relative to the process's /proc folder, so it is the table of that
    // process's network namespace. On success fdopen takes over the descriptor. Only when fdopen
    // fails is the descriptor closed by hand.
    const int fd = openat(folder, table, O_RDONLY | O_CLOEXEC);
    std::FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool found = false;
    char line[512], remote[64];
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long inode = 0;
        unsigned port = 0;
        // The remote address and port are taken, then st, tx_queue:rx_queue, tr:tm->when,
        // retrnsmt, uid and timeout are skipped before the inode. The heading line matches none of
        // this and is skipped.
        if (std::sscanf(line, " %*s %*s %63[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %lu", remote, &port, &inode) != 3)
            continue;
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        // Every 32-bit word is printed as eight hex digits, so one word is IPv4 and four are IPv6.
        // Each word is stored back in host byte order. On a little-endian machine, 0100007F
        // becomes bytes 7F 00 00 01, which is 127.0.0.1.
        const std::size_t words = std::strlen(remote) / 8;
        if (words != 1 && words != 4) continue;
        unsigned char address[16];
        for (std::size_t i = 0; i < words; ++i) {
            char word[9] = {};
            std::memcpy(word, remote + 8 * i, 8);
            const auto value = static_cast<std::uint32_t>(std::strtoul(word, nullptr, 16));
            std::memcpy(address + 4 * i, &value, 4);
        }
        const in6_addr* six = reinterpret_cast<const in6_addr*>(address);
        // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is shown as plain IPv4 from its last four
        // bytes.
        if (words == 1) inet_ntop(AF_INET, address, peer->ip, sizeof peer->ip);
        else if (IN6_IS_ADDR_V4MAPPED(six)) inet_ntop(AF_INET, address + 12, peer->ip, sizeof peer->ip);
        else inet_ntop(AF_INET6, address, peer->ip, sizeof peer->ip);
        peer->port = port;
        // A remote port of 0 is not a peer, so the scan goes on. Any later match overwrites what
        // was written to peer.
        found = port != 0;
    }
    std::fclose(file);
    return found;
}

}  // namespace

ProcessWatch* StartProcessEvents() {
    // In a nested pid namespace the kernel would stay silent, so the refusal is made here, with
    // ENOTSUP.
    if (InNestedPidNamespace()) {
        errno = ENOTSUP;
        return nullptr;
    }
    auto* watch = new (std::nothrow) ProcessWatch;
    if (watch == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The socket is non-blocking so that WaitForProcessEvents can drain it until EAGAIN.
    watch->socket = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    // A burst of forks must not overflow what waits to be read.
    const int bytes = 4 * 1024 * 1024;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN. Without it, SO_RCVBUF is tried, which the kernel caps at
    // its own maximum. Binding to the CN_IDX_PROC group comes before the listen request, and the
    // eventfd comes last. Each step runs only if the one before succeeded.
    const bool started = watch->socket >= 0 &&
                         (setsockopt(watch->socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0 ||
                          setsockopt(watch->socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) &&
                         bind(watch->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         SendListen(watch->socket) &&
                         (watch->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) >= 0;
    if (!started) {
        // errno is saved before StopProcessEvents, whose closes may change it.
        const int reason = errno;
        StopProcessEvents(watch);
        errno = reason;
        return nullptr;
    }
    return watch;
}

// Blocks with no timeout. A signal gives Handled, so the caller simply waits again. The eventfd is
// never read, so once it is woken every later wait also returns Stopped. Otherwise the socket is
// drained until EAGAIN.
ProcessWait WaitForProcessEvents(ProcessWatch* watch, void (*each)(void*, const ProcessEvent&), void* context) {
    pollfd sources[2] = {{watch->socket, POLLIN, 0}, {watch->wake, POLLIN, 0}};
    if (poll(sources, 2, -1) < 0) return errno == EINTR ? ProcessWait::Handled : ProcessWait::Failed;
    if (sources[1].revents != 0) return ProcessWait::Stopped;
    for (;;) {
        const ssize_t got = recv(watch->socket, watch->buffer, sizeof watch->buffer, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) return ProcessWait::Handled;
            // ENOBUFS means the kernel dropped events. A ProcessEvent left as constructed is
            // handed on to say so, and reading goes on.
            if (errno != ENOBUFS) return ProcessWait::Failed;
            ProcessEvent lost;
            each(context, lost);
            continue;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(watch->buffer);
        // One datagram may hold several netlink messages. Only NLMSG_DONE messages carry connector
        // data, and those must come from the proc connector and be long enough for a whole
        // proc_event.
        for (auto left = static_cast<unsigned>(got); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != NLMSG_DONE) continue;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC ||
                message->len < sizeof(proc_event))
                continue;
            HandOnProcessEvent(*reinterpret_cast<const proc_event*>(message->data), each, context);
        }
    }
}

void InterruptProcessEvents(ProcessWatch* watch) {
    const std::uint64_t one = 1;
    (void)!write(watch->wake, &one, sizeof one);
}

bool ProcessEventsPending(ProcessWatch* watch) {
    pollfd source = {watch->socket, POLLIN, 0};
    // A zero timeout: this checks whether events are waiting without blocking.
    return poll(&source, 1, 0) > 0;
}

void StopProcessEvents(ProcessWatch* watch) {
    if (watch->socket >= 0) ::close(watch->socket);
    if (watch->wake >= 0) ::close(watch->wake);
    delete watch;
}

int OpenProcess(int pid) {
    return Counted(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool UniquePidfsInodes() {
    // pidfds live on a file system of their own from Linux 6.9 on, and
    // only there has each process an inode of its own.
    static const bool unique = [] {
        // Compared with the f_type of this process's own pidfd. The test is done once; the static
        // local keeps the answer for every later call.
        constexpr unsigned long kPidfsMagic = 0x50494446;
        const int own = OpenProcess(getpid());
        struct statfs info;
        const bool found = own >= 0 && fstatfs(own, &info) == 0 && static_cast<unsigned long>(info.f_type) == kPidfsMagic;
        if (own >= 0) ::close(own);
        return found;
    }();
    return unique;
}

bool ProcessIdentity(int pidfd, std::uint64_t* identity) {
    // Asked through g_platform, so a replaced table entry decides which way identities are made.
    if (g_platform.uniquePidfsInodes()) {
        struct stat status;
        if (fstat(pidfd, &status) != 0) return false;
        *identity = status.st_ino;
        return true;
    }
    // Elsewhere every pidfd shares one inode: the pid and the start time
    // tell a process from a later one of the same pid.
    char info[32], text[1024];
    // The pidfd's fdinfo does not begin with Pid:, so it is found after a newline. A pid that is
    // not positive, or is at least 1 << 22 (the kernel's pid limit), is refused, which keeps the
    // pid within the low 22 bits of the identity.
    std::snprintf(info, sizeof info, "%d", pidfd);
    const int infoFolder = open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool readInfo = infoFolder >= 0 && ReadSmallFile(infoFolder, info, text, sizeof text);
    if (infoFolder >= 0) ::close(infoFolder);
    const char* pidLine = readInfo ? std::strstr(text, "\nPid:") : nullptr;
    const int pid = pidLine != nullptr ? std::atoi(pidLine + 5) : 0;
    if (pid <= 0 || pid >= (1 << 22)) return false;
    const int folder = OpenProcFolder(pid);
    if (folder < 0) return false;
    // The folder is the held process's if that still runs once it is open.
    bool read = StillAlive(pidfd) && ReadSmallFile(folder, "stat", text, sizeof text);
    ::close(folder);
    // The command, in parentheses, may hold anything: fields count from
    // the last ')'. The start time is the 20th field after it.
    const char* after = read ? std::strrchr(text, ')') : nullptr;
    unsigned long long started = 0;
    read = after != nullptr &&
           std::sscanf(after + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                       &started) == 1;
    // The second check shows that the stat just read still belonged to the held process.
    if (!read || !StillAlive(pidfd)) return false;
    *identity = started << 22 | static_cast<unsigned>(pid);
    return true;
}

// Returns true only if the Uid line of status was parsed and the process is still alive at the
// end. executableFile and mountNamespace stay unchanged when their links cannot be stat'ed.
bool DescribeProcess(int pidfd, int pid, ProcessFacts* facts) {
    const int folder = OpenProcFolder(pid);
    if (folder < 0) return false;
    // Once the folder is open and the process still alive, the folder is
    // that process's, whatever happens to the pid later.
    bool read = StillAlive(pidfd) && ReadSmallFile(folder, "comm", facts->command, sizeof facts->command);
    if (read) {
        const std::size_t length = std::strlen(facts->command);
        // comm ends in a newline, which is dropped.
        if (length > 0 && facts->command[length - 1] == '\n') facts->command[length - 1] = '\0';
        // A process with no readable exe link gets an empty executable.
        if (!ReadLinkAt(folder, "exe", facts->executable, sizeof facts->executable)) facts->executable[0] = '\0';
        char status[4096];
        read = ReadSmallFile(folder, "status", status, sizeof status);
        const char* parent = read ? std::strstr(status, "\nPPid:") : nullptr;
        if (parent != nullptr) facts->parentPid = std::atoi(parent + 6);
        const char* uid = read ? std::strstr(status, "\nUid:") : nullptr;
        unsigned real = 0, effective = 0;
        read = uid != nullptr && std::sscanf(uid, "\nUid: %u %u", &real, &effective) == 2;
        facts->realUid = real;
        facts->effectiveUid = effective;
        struct stat program;
        if (fstatat(folder, "exe", &program, 0) == 0) facts->executableFile = {program.st_dev, program.st_ino};
        struct stat mounts;
        if (fstatat(folder, "ns/mnt", &mounts, 0) == 0) facts->mountNamespace = mounts.st_ino;
        // "NSpid:" lists its pid from the outermost namespace to its own.
        facts->ownNamespacePid = pid;
        if (const char* pids = read ? std::strstr(status, "\nNSpid:") : nullptr) {
            const char* end = std::strchr(pids + 1, '\n');
            // strtol would skip the newline and read into the next line, so parsing stops at the
            // end of the NSpid line. The last number read is the pid in the innermost namespace.
            // If the line is absent, the pid given is kept.
            for (const char* at = pids + 7; at != nullptr && (end == nullptr || at < end);) {
                char* next = nullptr;
                const long value = std::strtol(at, &next, 10);
                if (next == at) break;
                facts->ownNamespacePid = static_cast<int>(value);
                at = next;
            }
        }
    }
    ::close(folder);
    return read && StillAlive(pidfd);
}

bool ProcessPeer(int pidfd, int pid, PeerAddress* peer) {
    const int folder = OpenProcFolder(pid);
    if (folder < 0) return false;
    // fd is opened only after the liveness check, so the descriptors listed are those of the held
    // process.
    const int fds = StillAlive(pidfd) ? openat(folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* list = fds >= 0 ? fdopendir(fds) : nullptr;
    if (list == nullptr) {
        if (fds >= 0) ::close(fds);
        ::close(folder);
        return false;
    }
    // The sockets it holds, by inode; a listener (there are few) has no peer.
    std::vector<unsigned long> sockets;
    char target[64];
    while (const dirent* entry = readdir(list)) {
        unsigned long inode = 0;
        // Only links of the form socket:[N] are kept. The entries . and .. fail readlinkat and are
        // skipped.
        if (ReadLinkAt(dirfd(list), entry->d_name, target, sizeof target) &&
            std::sscanf(target, "socket:[%lu]", &inode) == 1)
            sockets.push_back(inode);
    }
    closedir(list);
    // tcp6 is searched only when tcp gave no peer.
    const bool found = !sockets.empty() && (PeerInTable(folder, "net/tcp", sockets, peer) ||
                                            PeerInTable(folder, "net/tcp6", sockets, peer));
    ::close(folder);
    return found;
}

// There is no pidfd here, so nothing shows that the pid still names the same process. Only the
// last path component of the exe link is compared. A target longer than 511 bytes is cut short.
bool ProcessNamed(int pid, const char* name) {
    char path[64], target[512];
    std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : target, name) == 0;
}

void EachProcessNamed(const char* name, void (*each)(void*, int), void* context) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = readdir(proc)) {
        // Entries that are not numbers give 0 from atoi and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid > 0 && ProcessNamed(pid, name)) each(context, pid);
    }
    closedir(proc);
}

bool ProcessArguments(int pidfd, int pid, char* text, std::size_t size, std::size_t* length) {
    const int folder = OpenProcFolder(pid);
    if (folder < 0) return false;
    // The folder is closed right after cmdline is opened, since the open descriptor stays usable
    // on its own.
    const int fd = StillAlive(pidfd) ? openat(folder, "cmdline", O_RDONLY | O_CLOEXEC) : -1;
    ::close(folder);
    if (fd < 0) return false;
    std::size_t got = 0;
    // Reads until end of file or until the buffer is full. The arguments stay separated by NULs
    // and are not terminated; length gives the count.
    while (got < size) {
        const ssize_t part = read(fd, text + got, size - got);
        if (part < 0 && errno == EINTR) continue;
        if (part <= 0) break;
        got += static_cast<std::size_t>(part);
    }
    ::close(fd);
    *length = got;
    return got > 0 && StillAlive(pidfd);
}

bool RootsOwn(int pidfd, int pid, const char* path, FileIdentity* identity, Handle* opened, char* whyNot,
              std::size_t whyNotSize) {
    // pid 0 walks from the machine's root. Any other pid walks from that process's root, which is
    // checked to belong to the held process once it is open. Uid 0 is passed to the walk.
    if (opened != nullptr) *opened = kNoHandle;
    char rootPath[48];
    if (pid != 0) std::snprintf(rootPath, sizeof rootPath, "/proc/%d/root", pid);
    int start = open(pid != 0 ? rootPath : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (start >= 0 && pid != 0 && !StillAlive(pidfd)) {
        ::close(start);
        start = -1;
    }
    if (start < 0) return RefusePath(whyNot, whyNotSize, "cannot be reached", path);
    FileIdentity found;
    bool trusted = WalkToTrustedFile(start, path, 0, &found, opened, whyNot, whyNotSize);
    // If the process exits during the walk, the file found may not be its own, so it is refused
    // and the descriptor opened is closed.
    if (trusted && pid != 0 && !StillAlive(pidfd)) {
        trusted = RefusePath(whyNot, whyNotSize, "was read as its process exited", path);
        if (opened != nullptr) {
            ::close(static_cast<int>(*opened));
            *opened = kNoHandle;
        }
    }
    // identity is written only on success.
    if (trusted && identity != nullptr) *identity = found;
    return trusted;
}

int RunProgram(const char* const* arguments, Handle handedOn, char* output, std::size_t size, std::size_t* length,
               int seconds, const std::atomic<bool>* abandon) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    // fork is tried only once /dev/null is open. Standard input and error go to /dev/null; output
    // goes to the pipe.
    const pid_t child = nothing >= 0 ? fork() : -1;
    if (child == 0) {
        // Only calls safe after a fork in a threaded process, until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was set, the child is no longer its child and
        // quits at once.
        if (getppid() != parent) _exit(127);
        dup2(nothing, 0);
        dup2(pipeEnds[1], 1);
        dup2(nothing, 2);
        if (handedOn != kNoHandle) {
            // dup2 onto itself would keep close-on-exec.
            const bool placed = handedOn == 3 ? fcntl(3, F_SETFD, 0) == 0 : dup2(static_cast<int>(handedOn), 3) == 3;
            if (!placed) _exit(127);
            syscall(SYS_close_range, 4U, ~0U, 0U);
        } else {
            syscall(SYS_close_range, 3U, ~0U, 0U);
        }
        // Root's files stay its own, but no capability passes the exec: with
        // no new privileges, root's exec gets no more than it had, which is
        // none (dropping the bounding set would take CAP_SETPCAP, which a
        // unit may not give).
        if (!DropCapabilities() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(127);
        char* const noEnvironment[] = {nullptr};
        // The program runs with no environment. Any failure in the child exits with 127.
        execve(arguments[0], const_cast<char* const*>(arguments), noEnvironment);
        _exit(127);
    }
    // errno from fork is kept before the closes below can change it.
    const int reason = errno;
    ::close(pipeEnds[1]);
    if (nothing >= 0) ::close(nothing);
    if (child < 0) {
        ::close(pipeEnds[0]);
        errno = reason;
        return -1;
    }
    // With seconds at 0 or below, the first pass finds the deadline passed, gives ETIMEDOUT and
    // kills the child.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::size_t got = 0;
    int failure = 0;
    for (;;) {
        // abandon must not be null; it is read on every pass.
        if (abandon->load()) {
            failure = ECANCELED;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            failure = ETIMEDOUT;
            break;
        }
        // A tenth of a second at most, to see whether it is abandoned.
        pollfd source = {pipeEnds[0], POLLIN, 0};
        const int ready = poll(&source, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            failure = errno;
            break;
        }
        if (ready == 0) continue;
        char spill[4096];
        const bool room = got < size;
        // Once output is full, further bytes go into spill and are thrown away, with EFBIG.
        // Reading goes on so the child is not held on a full pipe. With size 10 and 4096 bytes
        // written, 10 are kept and the rest dropped.
        const ssize_t part = read(pipeEnds[0], room ? output + got : spill, room ? size - got : sizeof spill);
        if (part < 0 && errno == EINTR) continue;
        // End of file, or a read error other than EINTR, ends the loop without setting a failure.
        if (part <= 0) break;
        if (room) got += static_cast<std::size_t>(part);
        else failure = EFBIG;
    }
    ::close(pipeEnds[0]);
    // Only a timeout or abandonment kills the child. After EFBIG it is waited for as it ends by
    // itself.
    if (failure == ETIMEDOUT || failure == ECANCELED) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    *length = got;
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    // A normal exit gives its status. Death by a signal gives 128 plus the signal, so SIGKILL
    // gives 137. length is set whether or not there was a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace platform
