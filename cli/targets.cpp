#include "cli/targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
