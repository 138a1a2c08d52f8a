#include "linux/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool IsMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folders above `path`, up to the root, resolved: each a stat, or
// nothing when the path cannot be resolved.
std::vector<struct stat> FoldersAbove(const char* path) {
    std::vector<struct stat> above;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return above;
    for (std::string folder = resolved; folder != "/";) {
        const std::size_t slash = folder.find_last_of('/');
        folder.resize(slash == 0 ? 1 : slash);
        struct stat info;
        if (stat(folder.c_str(), &info) == 0) above.push_back(info);
    }
    return above;
}

}  // namespace

bool CheckTargets(const std::vector<char*>& paths, bool watching, std::vector<ScanTarget>& targets) {
    const char* verb = watching ? "watch" : "scan";
    for (char* path : paths) {
        platform::TargetKind kind;
        if (!g_platform.targetKind(path, &kind)) {
            if (watching || !IsMissing(errno)) return Refuse(verb, path, std::strerror(errno));
            targets.push_back({path, false, nullptr, errno});
            continue;
        }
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

bool ReadFileList(const char* listPath, char separator, std::deque<std::string>& names) {
    const bool standardInput = std::strcmp(listPath, "-") == 0;
    std::FILE* list = standardInput ? stdin : std::fopen(listPath, "rbe");
    if (list == nullptr) return Refuse("read the file list", listPath, std::strerror(errno));
    std::string name;
    for (int c; (c = std::getc(list)) != EOF;) {
        if (c != separator) {
            name += static_cast<char>(c);
        } else if (!name.empty()) {
            names.push_back(std::move(name));
            name.clear();
        }
    }
    if (!name.empty()) names.push_back(std::move(name));
    const int error = std::ferror(list) ? errno : 0;
    if (!standardInput) std::fclose(list);
    return error == 0 || Refuse("read the file list", listPath, std::strerror(error));
}

void AddListedTargets(std::deque<std::string>& names, std::vector<ScanTarget>& targets) {
    for (std::string& name : names) {
        struct stat info;
        if (lstat(name.c_str(), &info) != 0) {
            targets.push_back({name.data(), false, nullptr, errno});
        } else if (S_ISDIR(info.st_mode)) {
            errno = 0;
            platform::Folder* folder = g_platform.openFolder(nullptr, name.c_str(), name.c_str());
            if (folder != nullptr) g_platform.closeFolder(folder);
            if (folder != nullptr || errno == 0) targets.push_back({name.data(), true});
            else targets.push_back({name.data(), true, nullptr, errno});
        } else if (S_ISREG(info.st_mode)) {
            targets.push_back({name.data(), false});
        }
    }
}

void DropRepeatedTargets(std::vector<ScanTarget>& targets, bool walksReachAll,
                         std::vector<platform::FileIdentity>& folders) {
    std::vector<struct stat> seen, seenFolders;
    std::vector<ScanTarget> kept;
    for (const ScanTarget& target : targets) {
        struct stat info;
        if (target.error != 0 || stat(target.path, &info) != 0) {
            kept.push_back(target);
            continue;
        }
        bool repeated = false;
        for (const struct stat& earlier : seen) repeated = repeated || Same(earlier, info);
        if (repeated) continue;
        seen.push_back(info);
        kept.push_back(target);
        if (target.isFolder) seenFolders.push_back(info);
    }
    targets.clear();
    for (const ScanTarget& target : kept) {
        bool metByWalk = false;
        if (walksReachAll && !target.isFolder && target.error == 0 && !seenFolders.empty())
            for (const struct stat& above : FoldersAbove(target.path))
                for (const struct stat& folder : seenFolders) metByWalk = metByWalk || Same(above, folder);
        if (!metByWalk) targets.push_back(target);
    }
    for (const struct stat& folder : seenFolders)
        folders.push_back({static_cast<std::uint64_t>(folder.st_dev), static_cast<std::uint64_t>(folder.st_ino)});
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

bool CheckQuarantineUsable(const char* quarantinePath) {
    const auto refuse = [quarantinePath](const char* why) {
        std::fprintf(stderr, "fixtarnel: cannot use the quarantine folder '%s': %s\n", quarantinePath, why);
        return false;
    };
    struct stat info;
    if (stat(quarantinePath, &info) != 0) {
        if (errno != ENOENT) return refuse(std::strerror(errno));
        // The real run makes it: its parent must take a new folder.
        std::string parent = quarantinePath;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const std::size_t slash = parent.find_last_of('/');
        parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
        return faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || refuse(std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) return refuse(std::strerror(ENOTDIR));
    if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("it must belong to you and be writable by no one else");
    return faccessat(AT_FDCWD, quarantinePath, W_OK | X_OK, AT_EACCESS) == 0 || refuse(std::strerror(errno));
}
