// The checks of the quarantine folder a scan is given, against a file
// system of the test's own behind the seam: what they refuse takes other
// users, modes and mounts that a test could not make for real.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_system.h"
#include "linux/targets.h"

namespace {

// User ids for the fake system: 0 is the effective user that InstallPaths reports for the process,
// and 1000 is some other user who can own a folder.
constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kAnn = 1000;

// The whole fake file system for one case: `existing` answers describePath and resolvePath, and
// `changeable` answers mayChangeFolder. A path absent from `existing` does not exist.
struct Paths {
    std::map<std::string, platform::PathFacts> existing;  // every path absolute and resolved already
    std::set<std::string> changeable;                     // folders this process may make names in
};
// Global so that the lambdas installed into the seam can reach the current case's paths without
// capturing anything. Each InstallPaths call replaces it.
Paths g_paths;

// Facts for a folder on device 1 with the given inode. Two paths given the same inode share one
// identity, which is how the bind mount case below is built. The defaults make it root's and
// closed to other writers.
platform::PathFacts Folder(std::uint64_t inode, std::uint32_t owner = kRoot, bool othersMayWrite = false) {
    platform::PathFacts facts;
    facts.identity = {1, inode};
    facts.isFolder = true;
    facts.owner = owner;
    facts.othersMayWrite = othersMayWrite;
    return facts;
}

// Same identity and owner as Folder, but marked as a plain file, for the case where the quarantine
// path names a file.
platform::PathFacts File(std::uint64_t inode) {
    platform::PathFacts facts = Folder(inode);
    facts.isFolder = false;
    facts.isFile = true;
    return facts;
}

// Takes the case's paths and adds root-owned folders for /, /var, /srv and /srv/share unless the
// case already gave them. Their inodes come from hashing the path text, so they differ from each
// other, which the small inodes 7 and 8 in the cases rely on. It then points the platform seam at
// g_paths.
void InstallPaths(Paths paths) {
    g_paths = std::move(paths);
    for (const char* folder : {"/", "/var", "/srv", "/srv/share"})
        if (!g_paths.existing.contains(folder)) g_paths.existing[folder] = Folder(std::hash<std::string>()(folder));
    // Unknown paths fail with ENOENT, as stat would. The bool argument is ignored, so following
    // links makes no difference here.
    platform::g_platform.describePath = [](const char* path, bool, platform::PathFacts* facts) {
        const auto found = g_paths.existing.find(path);
        if (found == g_paths.existing.end()) {
            errno = ENOENT;
            return false;
        }
        *facts = found->second;
        return true;
    };
    // Every stored path is already resolved, so resolving only copies it. A path that is unknown,
    // or that would not fit with its terminating zero (length >= size), fails with ENOENT.
    platform::g_platform.resolvePath = [](const char* path, char* resolved, std::size_t size) {
        if (!g_paths.existing.contains(path) || std::strlen(path) >= size) {
            errno = ENOENT;
            return false;
        }
        std::strcpy(resolved, path);
        return true;
    };
    // Refuses with EACCES any folder not listed as changeable. The read-only mount case is built
    // from this: the folder exists and is ours, but it is not changeable.
    platform::g_platform.mayChangeFolder = [](const char* path) {
        if (g_paths.changeable.contains(path)) return true;
        errno = EACCES;
        return false;
    };
    // The process always runs as root here, so ownership checks compare folder owners against 0.
    platform::g_platform.effectiveUser = [] { return kRoot; };
}

// Each case gives the fake paths, whether the check passes, and a fragment that stderr must
// contain. An empty fragment is always found, and stderr must be empty exactly when the folder is
// usable. A missing quarantine is usable only if its parent, /var, is changeable, since the real
// run would have to create it there.
TEST(QuarantineFolderForADryRun, IsRefusedWhereTheRealRunCouldNotUseIt) {
    struct Case {
        const char* what;
        Paths paths;
        bool usable;
        const char* said;
    };
    const Case cases[] = {
        {"missing, its parent takes a new folder", {{}, {"/var"}}, true, ""},
        {"missing, its parent takes none", {{}, {}}, false, std::strerror(EACCES)},
        {"a file", {{{"/var/q", File(7)}}, {"/var"}}, false, std::strerror(ENOTDIR)},
        {"another user's folder", {{{"/var/q", Folder(7, kAnn)}}, {"/var", "/var/q"}}, false, "belong to you"},
        {"a folder others may write", {{{"/var/q", Folder(7, kRoot, true)}}, {"/var", "/var/q"}}, false,
         "writable by no one else"},
        {"ours, on a read-only mount", {{{"/var/q", Folder(7)}}, {"/var"}}, false, std::strerror(EACCES)},
        {"ours alone", {{{"/var/q", Folder(7)}}, {"/var/q"}}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the platform seam at the end of each iteration, so one case's lambdas and
        // g_paths do not leak into the next.
        SeamGuard guard;
        InstallPaths(c.paths);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckQuarantineUsable("/var/q"), c.usable);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // Ties silence to success: a usable folder prints nothing, and every refusal prints a
        // reason.
        EXPECT_EQ(said.empty(), c.usable) << said;
    }
}

// A target is refused when it is the quarantine folder or lies below it, and comparisons go by
// identity. So /srv/share/q, given inode 7 like /var/q, is refused even though its name differs.
// With no quarantine on disk, only the built-in folders exist, and /srv/share is scanned.
TEST(TargetsOutsideTheQuarantine, AreScannedAndTheQuarantineOrWhatLiesInItIsNot) {
    struct Case {
        const char* target;
        bool quarantineExists;
        bool scanned;
        const char* said;
    };
    const Case cases[] = {
        {"/srv/share", true, true, ""},
        {"/srv/share", false, true, ""},
        {"/var/q", true, false, "it is the quarantine folder"},
        {"/var/q/kept", true, false, "it lies inside the quarantine folder"},
        // Another name for the quarantine is found by what it is, not how it is spelt.
        {"/srv/share/q", true, false, "it is the quarantine folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        SeamGuard guard;
        Paths paths;
        if (c.quarantineExists) {
            paths.existing["/var/q"] = Folder(7);
            paths.existing["/var/q/kept"] = Folder(8);
            paths.existing["/srv/share/q"] = Folder(7);  // a bind mount of it
        }
        InstallPaths(paths);
        // Kept in a local string because ScanTarget takes a mutable char pointer, which a string
        // literal cannot give.
        std::string target = c.target;
        const std::vector<ScanTarget> targets = {{target.data(), true}};
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckOutsideQuarantine(targets, "/var/q"), c.scanned);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

}  // namespace
