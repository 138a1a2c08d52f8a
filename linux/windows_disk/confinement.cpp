#include "linux/windows_disk/confinement.h"

#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    if (abi <= 0) return true;  // said once by the caller, where it asks HasLandlock
    const LandlockRulesetAttr attr = {AllFileRights(abi)};
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0) return false;
    const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return restricted;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_I386;
#endif

// Calls a parser of bytes never needs; any of them kills the process.
constexpr long kForbiddenCalls[] = {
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

bool FilterCalls() {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__)
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // The x32 calls share the architecture and bypass a list by number.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (const long call : kForbiddenCalls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    return true;  // no filter written for this architecture
#endif
}

// Root's child becomes nobody, with no groups: a fault in the parser then
// acts as a user who owns nothing.
bool BecomeNobody() {
    if (geteuid() != 0) return true;
    constexpr uid_t kNobody = 65534;
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    const pid_t parent = getppid();
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return false;
    // A change of user clears the death signal; the parent may be gone by now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}

bool DropCapabilities() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return syscall(SYS_capset, &header, none) == 0;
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

}  // namespace

bool HasLandlock() {
    return LandlockAbi() > 0;
}

bool ConfineThisProcess(std::initializer_list<int> kept) {
    CloseAllBut(kept);
    return BecomeNobody() && DropCapabilities() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           DenyAllFileAccess() && FilterCalls();
}
