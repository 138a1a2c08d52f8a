#include "linux/targets.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

using platform::g_platform;

namespace {

// `verb` says what was asked of the path: "scan" or "watch".
bool Refuse(const char* verb, const char* path, const char* reason) {
    std::fprintf(stderr, "fixtarnel: cannot %s '%s': %s\n", verb, path, reason);
    return false;
}

// A folder must open as the walk will open it. A kernel file system such
// as /proc is not entered, and is simply found empty.
bool FolderOpens(const char* verb, const char* path) {
    errno = 0;
    platform::Folder* folder = g_platform.openFolder(nullptr, path, path);
    if (folder != nullptr) g_platform.closeFolder(folder);
    return folder != nullptr || errno == 0 || Refuse(verb, path, std::strerror(errno));
}

}  // namespace

bool CheckTargets(const std::vector<char*>& paths, bool watching, std::vector<ScanTarget>& targets) {
    const char* verb = watching ? "watch" : "scan";
    for (char* path : paths) {
        platform::TargetKind kind;
        if (!g_platform.targetKind(path, &kind)) return Refuse(verb, path, std::strerror(errno));
        switch (kind) {
        case platform::TargetKind::Folder:
            if (!FolderOpens(verb, path)) return false;
            targets.push_back({path, true});
            break;
        case platform::TargetKind::File:
            targets.push_back({path, false});
            break;
        case platform::TargetKind::LinkToFile:
            return Refuse(verb, path, "a symbolic link to a file; name the file itself");
        case platform::TargetKind::Other:
            return Refuse(verb, path, "neither a folder nor a regular file");
        }
    }
    return true;
}

bool CheckOutsideQuarantine(const std::vector<ScanTarget>& targets, const char* quarantinePath) {
    struct stat quarantine;
    if (stat(quarantinePath, &quarantine) != 0) return true;  // to be made: nothing lies in it yet
    for (const ScanTarget& target : targets) {
        char resolved[PATH_MAX];
        if (realpath(target.path, resolved) == nullptr) continue;  // checked above; gone since
        // The target itself, then each folder above it up to the root.
        for (std::string path = resolved;;) {
            struct stat info;
            if (stat(path.c_str(), &info) == 0 && info.st_dev == quarantine.st_dev && info.st_ino == quarantine.st_ino)
                return Refuse("scan", target.path, path == resolved ? "it is the quarantine folder"
                                                                    : "it lies inside the quarantine folder");
            if (path == "/") break;
            const std::size_t slash = path.find_last_of('/');
            path.resize(slash == 0 ? 1 : slash);
        }
    }
    return true;
}
