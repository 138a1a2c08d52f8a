#include "engine/walk.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using platform::EntryKind;
using platform::g_platform;

namespace {

struct Level {
    platform::Folder* folder;
    std::size_t pathLength;  // the folder's own path within the shared buffer
};

void CloseAll(std::vector<Level>& levels) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) g_platform.closeFolder(it->folder);
    levels.clear();
}

// Closes a folder the caller does not want walked.
bool Enter(const WalkActions& actions, platform::Folder* folder, const char* name, const char* path) {
    if (actions.enterFolder == nullptr || actions.enterFolder(actions.context, folder, name, path)) return true;
    g_platform.closeFolder(folder);
    return false;
}

// The platform leaves errno at 0 where it declined a folder on purpose or
// came to the end of a listing.
void ReportUnreadable(const WalkActions& actions, const char* path) {
    if (actions.folderUnreadable != nullptr && errno != 0) actions.folderUnreadable(actions.context, path, errno);
}

}  // namespace

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void AppendName(std::string& path, const char* name) {
    if (platform::kCutTrailingSeparator || path.empty() || path.back() != platform::kSeparator)
        path += platform::kSeparator;
    path += name;
}

void WalkFolder(char* folderPath, const WalkActions& actions) {
    const std::size_t rootLength = std::strlen(folderPath);
    if (platform::kCutTrailingSeparator && rootLength > 0 &&
        folderPath[rootLength - 1] == platform::kSeparator)
        folderPath[rootLength - 1] = '\0';

    errno = 0;
    platform::Folder* top = g_platform.openFolder(nullptr, folderPath, folderPath);
    if (top != nullptr) WalkOpenFolder(top, folderPath, actions);
    else ReportUnreadable(actions, folderPath);
}

void WalkOpenFolder(platform::Folder* top, const char* folderPath, const WalkActions& actions) {
    if (!Enter(actions, top, nullptr, folderPath)) return;
    // One buffer holds the path of the entry in hand; each level appends its
    // names after its own prefix, so no file costs an allocation.
    std::string path(folderPath);
    path.reserve(1024);

    std::vector<Level> levels;
    levels.push_back({top, path.size()});
    while (!levels.empty()) {
        const Level level = levels.back();
        platform::FolderEntry entry;
        errno = 0;
        if (!g_platform.nextEntry(level.folder, &entry)) {
            if (errno != 0) {
                path.resize(level.pathLength);
                ReportUnreadable(actions, path.c_str());
            }
            g_platform.closeFolder(level.folder);
            levels.pop_back();
            continue;
        }
        if (actions.shouldStop(actions.context)) {
            CloseAll(levels);
            return;
        }
        if (entry.kind == EntryKind::Skip) continue;
        if (entry.kind == EntryKind::Folder && IsDotOrDotDot(entry.name)) continue;

        path.resize(level.pathLength);
        AppendName(path, entry.name);
        if (path.size() > platform::kMaxPathChars) continue;  // no room in a Windows path

        if (entry.kind == EntryKind::Folder) {
            errno = 0;
            platform::Folder* sub = g_platform.openFolder(level.folder, entry.name, path.c_str());
            if (sub == nullptr) ReportUnreadable(actions, path.c_str());
            else if (Enter(actions, sub, entry.name, path.c_str())) levels.push_back({sub, path.size()});
        } else {
            platform::FileRef file;
            file.path = path.c_str();
            file.folder = level.folder;
            file.name = entry.name;
            actions.handleFile(actions.context, file);
        }
    }
}
