#include "cli/targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using platform::g_platform;

namespace {

bool Refuse(const char* path, const char* reason) {
    std::fprintf(stderr, "fixtarnel: cannot scan '%s': %s\n", path, reason);
    return false;
}

// A folder must open as the walk will open it. A kernel file system such
// as /proc is not entered, and is simply found empty.
bool FolderOpens(const char* path) {
    errno = 0;
    platform::Folder* folder = g_platform.openFolder(nullptr, path, path);
    if (folder != nullptr) g_platform.closeFolder(folder);
    return folder != nullptr || errno == 0 || Refuse(path, std::strerror(errno));
}

}  // namespace

bool CheckTargets(const std::vector<char*>& paths, std::vector<ScanTarget>& targets) {
    for (char* path : paths) {
        platform::TargetKind kind;
        if (!g_platform.targetKind(path, &kind)) return Refuse(path, std::strerror(errno));
        switch (kind) {
        case platform::TargetKind::Folder:
            if (!FolderOpens(path)) return false;
            targets.push_back({path, true});
            break;
        case platform::TargetKind::File:
            targets.push_back({path, false});
            break;
        case platform::TargetKind::LinkToFile:
            return Refuse(path, "a symbolic link to a file; name the file itself");
        case platform::TargetKind::Other:
            return Refuse(path, "neither a folder nor a regular file");
        }
    }
    return true;
}
