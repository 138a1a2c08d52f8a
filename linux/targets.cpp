/*
 * Checks the paths the user named before any scan begins, then trims the accepted targets.
 * Command-line paths are checked strictly, and the first bad one ends the run; paths from a file
 * list are taken as the walk would take them. Repeats and files already below a folder target are
 * dropped, and targets inside the quarantine are refused. All file-system access goes through
 * `g_platform`, and `Refuse` prints one line and returns false so that checks can end with `return
 * Refuse(...)`.
 */
#include "linux/targets.h"

#include <cerrno>
#include <climits>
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
    // Cleared first so that a null folder with errno still 0 counts as an opening that found
    // nothing, not a failure.
    errno = 0;
    platform::Folder* folder = g_platform.openFolder(nullptr, path, path);
    if (folder != nullptr) g_platform.closeFolder(folder);
    // A folder that opens passes, as does one refused with errno 0; any other failure prints the
    // system's reason and yields false.
    return folder != nullptr || errno == 0 || Refuse(verb, path, std::strerror(errno));
}

// ENOTDIR covers a path whose earlier component is a file, as in "/etc/passwd/x": nothing there
// can exist.
bool IsMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

bool Same(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

// What `path` reaches, its links followed; false when nothing.
bool IdentityOf(const char* path, platform::FileIdentity& identity) {
    platform::PathFacts facts;
    // The `true` argument follows links, so two names for one file give the same identity.
    if (!g_platform.describePath(path, true, &facts)) return false;
    identity = facts.identity;
    return true;
}

// The folders above `path`, up to the root, resolved: each an identity,
// or nothing when the path cannot be resolved.
std::vector<platform::FileIdentity> FoldersAbove(const char* path) {
    std::vector<platform::FileIdentity> above;
    char resolved[PATH_MAX];
    // If the path cannot be resolved the result is empty, and no file is then taken as met by a
    // walk.
    if (!g_platform.resolvePath(path, resolved, sizeof resolved)) return above;
    // Each pass cuts the last component, so "/a/b/c" yields "/a/b", "/a" and "/", with the root
    // included. Folders whose identity cannot be read are skipped.
    for (std::string folder = resolved; folder != "/";) {
        const std::size_t slash = folder.find_last_of('/');
        folder.resize(slash == 0 ? 1 : slash);
        platform::FileIdentity identity;
        if (IdentityOf(folder.c_str(), identity)) above.push_back(identity);
    }
    return above;
}

}  // namespace

// Stops at the first bad path; targets accepted before it stay in `targets`.
bool CheckTargets(const std::vector<char*>& paths, bool watching, std::vector<ScanTarget>& targets) {
    const char* verb = watching ? "watch" : "scan";
    for (char* path : paths) {
        platform::TargetKind kind;
        if (!g_platform.targetKind(path, &kind)) {
            // Only a scan tolerates a missing path, which it keeps with its errno for the scan to
            // report; a watch needs every path to exist.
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
            // A link named as a target is refused rather than followed.
            return Refuse(verb, path, "a symbolic link to a file; name the file itself");
        case platform::TargetKind::Other:
            return Refuse(verb, path, "neither a folder nor a regular file");
        }
    }
    return true;
}

bool ReadFileList(const char* listPath, char separator, std::deque<std::string>& names) {
    const bool standardInput = std::strcmp(listPath, "-") == 0;
    std::FILE* list = stdin;
    if (!standardInput) {
        const platform::Handle file = g_platform.openToRead(listPath);
        // After fdopen succeeds the stream owns the handle, and closing the stream closes it. If
        // fdopen fails, the handle is closed here with errno saved, so the message names fdopen's
        // failure.
        list = file == platform::kNoHandle ? nullptr : fdopen(static_cast<int>(file), "rb");
        if (list == nullptr && file != platform::kNoHandle) {
            const int error = errno;
            g_platform.close(file);
            errno = error;
        }
    }
    if (list == nullptr) return Refuse("read the file list", listPath, std::strerror(errno));
    std::string name;
    // Separators end names, and runs of them produce no empty names: "a\n\nb" gives "a" and "b". A
    // last name without a trailing separator is still kept.
    for (int c; (c = std::getc(list)) != EOF;) {
        if (c != separator) {
            name += static_cast<char>(c);
        } else if (!name.empty()) {
            names.push_back(std::move(name));
            name.clear();
        }
    }
    if (!name.empty()) names.push_back(std::move(name));
    // Only an actual read error counts, and its errno is captured before fclose can change it.
    // Standard input is left open.
    const int error = std::ferror(list) ? errno : 0;
    if (!standardInput) std::fclose(list);
    return error == 0 || Refuse("read the file list", listPath, std::strerror(error));
}

void AddListedTargets(std::deque<std::string>& names, std::vector<ScanTarget>& targets) {
    for (std::string& name : names) {
        platform::PathFacts facts;
        // Links are not followed here (`false`), so a link, FIFO, socket or device is neither
        // folder nor file and falls through every branch unadded.
        if (!g_platform.describePath(name.c_str(), false, &facts)) {
            // The target points at the string inside `names`, so `names` must outlive `targets`
            // and its strings must stay unchanged.
            targets.push_back({name.data(), false, nullptr, errno});
        } else if (facts.isFolder) {
            errno = 0;
            platform::Folder* folder = g_platform.openFolder(nullptr, name.c_str(), name.c_str());
            if (folder != nullptr) g_platform.closeFolder(folder);
            // A folder that fails to open is still a folder target, carrying its errno for the
            // scan to report as unreadable.
            if (folder != nullptr || errno == 0) targets.push_back({name.data(), true});
            else targets.push_back({name.data(), true, nullptr, errno});
        } else if (facts.isFile) {
            targets.push_back({name.data(), false});
        }
    }
}

// The first pass keeps the first target for each identity. Targets with an error, or whose
// identity cannot be read, are kept unexamined because they cannot be compared. The second pass
// drops file targets lying below any kept folder target, wherever that folder appears in the list.
// `folders` is appended to, not cleared.
void DropRepeatedTargets(std::vector<ScanTarget>& targets, bool walksReachAll,
                         std::vector<platform::FileIdentity>& folders) {
    std::vector<platform::FileIdentity> seen, seenFolders;
    std::vector<ScanTarget> kept;
    for (const ScanTarget& target : targets) {
        platform::FileIdentity identity;
        if (target.error != 0 || !IdentityOf(target.path, identity)) {
            kept.push_back(target);
            continue;
        }
        bool repeated = false;
        for (const platform::FileIdentity& earlier : seen) repeated = repeated || Same(earlier, identity);
        if (repeated) continue;
        seen.push_back(identity);
        kept.push_back(target);
        if (target.isFolder) seenFolders.push_back(identity);
    }
    targets.clear();
    for (const ScanTarget& target : kept) {
        bool metByWalk = false;
        // Checked only when `walksReachAll` says no option can hide a file from a walk; otherwise
        // a file target is kept even below a folder target.
        if (walksReachAll && !target.isFolder && target.error == 0 && !seenFolders.empty())
            for (const platform::FileIdentity& above : FoldersAbove(target.path))
                for (const platform::FileIdentity& folder : seenFolders) metByWalk = metByWalk || Same(above, folder);
        if (!metByWalk) targets.push_back(target);
    }
    folders.insert(folders.end(), seenFolders.begin(), seenFolders.end());
}

bool CheckOutsideQuarantine(const std::vector<ScanTarget>& targets, const char* quarantinePath) {
    platform::FileIdentity quarantine;
    // A quarantine that does not exist yet holds nothing, so every target passes.
    if (!IdentityOf(quarantinePath, quarantine)) return true;  // to be made: nothing lies in it yet
    for (const ScanTarget& target : targets) {
        char resolved[PATH_MAX];
        if (!g_platform.resolvePath(target.path, resolved, sizeof resolved)) continue;  // checked above; gone since
        // The target itself, then each folder above it up to the root.
        for (std::string path = resolved;;) {
            platform::FileIdentity identity;
            if (IdentityOf(path.c_str(), identity) && Same(identity, quarantine))
                return Refuse("scan", target.path, path == resolved ? "it is the quarantine folder"
                                                                    : "it lies inside the quarantine folder");
            if (path == "/") break;
            const std::size_t slash = path.find_last_of('/');
            path.resize(slash == 0 ? 1 : slash);
        }
    }
    return true;
}

// For a missing quarantine, trailing slashes are stripped and the parent is found: "q/" gives ".",
// "/q" gives "/", "/a/q//" gives "/a". That parent must accept a new folder. An existing
// quarantine must be a folder owned by the effective user, not writable by others, and changeable.
bool CheckQuarantineUsable(const char* quarantinePath) {
    const auto refuse = [quarantinePath](const char* why) {
        std::fprintf(stderr, "fixtarnel: cannot use the quarantine folder '%s': %s\n", quarantinePath, why);
        return false;
    };
    platform::PathFacts facts;
    if (!g_platform.describePath(quarantinePath, true, &facts)) {
        if (errno != ENOENT) return refuse(std::strerror(errno));
        // The real run makes it: its parent must take a new folder.
        std::string parent = quarantinePath;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const std::size_t slash = parent.find_last_of('/');
        parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
        return g_platform.mayChangeFolder(parent.c_str()) || refuse(std::strerror(errno));
    }
    if (!facts.isFolder) return refuse(std::strerror(ENOTDIR));
    if (facts.owner != g_platform.effectiveUser() || facts.othersMayWrite)
        return refuse("it must belong to you and be writable by no one else");
    return g_platform.mayChangeFolder(quarantinePath) || refuse(std::strerror(errno));
}
