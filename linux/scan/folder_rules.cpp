/*
 * Decides, for the one-worker walk and the parallel scan alike, which folders and files a scan
 * takes. The constructor sorts each --exclude-dir pattern into a name pattern or a path pattern,
 * and decides whether folder identities need to be read at all. BeginTarget must come before a
 * target's folders are asked about, since path patterns match the path below that target. Each
 * match sets that pattern's flag in patternsMatched, folder patterns first and file patterns after
 * them. Admits compares a folder's device and inode with the quarantine's, the other targets' and,
 * under oneFileSystem, the target's own device.
 */
#include "linux/scan/folder_rules.h"

#include <fnmatch.h>

#include <cstring>
#include <utility>

#include "linux/quarantine/quarantine.h"
#include "linux/shared/absolute_path.h"

using platform::g_platform;

namespace {

// Only device and inode are compared, so the same folder reached by another path still matches.
bool SameIdentity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace

// Identities are read only when something compares them: a quarantine, oneFileSystem, or more than
// one target folder to collide with.
FolderRules::FolderRules(const ScanSettings& settings)
    : m_settings(settings),
      m_needsIdentity(settings.quarantine != nullptr || settings.oneFileSystem || settings.targetFolders.size() > 1) {
    for (const char* pattern : settings.excludedFolders) {
        std::string pathPattern;
        // A name pattern keeps "" in m_pathPatterns at the same index, so index i names the same
        // pattern in both vectors; a lone "/" keeps its slash because the loop stops at one
        // character.
        if (std::strchr(pattern, '/') != nullptr) {
            m_matchesPaths = true;
            // "mail/sub/" names the folder "mail/sub", as a folder's path is compared.
            pathPattern = pattern;
            while (pathPattern.size() > 1 && pathPattern.back() == '/') pathPattern.pop_back();
        }
        m_pathPatterns.push_back(std::move(pathPattern));
    }
}

void FolderRules::BeginTarget(const char* targetPath) {
    // The guard asks again for each arrival: the same target keeps its path.
    if (!m_matchesPaths || (!m_absoluteTarget.empty() && m_target == targetPath)) return;
    // Kept as given because folder paths begin with it and are compared against it by prefix.
    m_target = targetPath;
    m_absoluteTarget = AbsolutePath(targetPath);
}

bool FolderRules::Matched(std::size_t pattern) const {
    // Returns true so callers can return its result directly; the store is relaxed because the
    // flag is read for nothing but itself.
    if (m_settings.patternsMatched != nullptr)
        m_settings.patternsMatched->flags[pattern].store(true, std::memory_order_relaxed);
    return true;
}

bool FolderRules::ExcludesName(const char* name) const {
    return ExcludesFolder(name, nullptr);
}

bool FolderRules::ExcludesFolder(const char* name, const char* path) const {
    const std::vector<const char*>& patterns = m_settings.excludedFolders;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const char* pattern = patterns[i];
        // "" marks a name pattern, matched on the name alone; ExcludesName passes a null path, so
        // only these patterns can match there.
        if (m_pathPatterns[i].empty()) {
            if (fnmatch(pattern, name, 0) == 0) return Matched(i);
            continue;
        }
        // The path below the target, as "mail/sub"; or the absolute one.
        if (path == nullptr || std::strncmp(path, m_target.c_str(), m_target.size()) != 0) continue;
        const char* below = path + m_target.size();
        while (*below == '/') ++below;
        const std::string compared = pattern[0] == '/' ? m_absoluteTarget + (m_absoluteTarget == "/" ? "" : "/") + below
                                                       : std::string(below);
        if (fnmatch(m_pathPatterns[i].c_str(), compared.c_str(), FNM_PATHNAME) == 0) return Matched(i);
    }
    return false;
}

bool FolderRules::ExcludesFile(const char* name) const {
    const std::vector<const char*>& patterns = m_settings.excludedFiles;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (fnmatch(patterns[i], name, 0) == 0) return Matched(m_settings.excludedFolders.size() + i);
    return false;
}

bool FolderRules::Admits(platform::Folder* folder, bool isTarget, std::uint64_t& targetDevice) const {
    const FolderBounds& bounds = m_settings.bounds;
    // The bounds are checked even when no identity is needed.
    if (bounds.contain != nullptr && !bounds.contain(bounds.context, folder)) return false;
    if (!m_needsIdentity) return true;
    platform::FileIdentity identity;
    if (!g_platform.folderIdentity(folder, &identity)) return true;  // an open folder always has one
    // The quarantine is refused wherever it appears, a target included.
    if (m_settings.quarantine != nullptr && SameIdentity(identity, m_settings.quarantine->identity())) return false;
    if (!isTarget)
        for (const platform::FileIdentity& target : m_settings.targetFolders)
            if (SameIdentity(identity, target)) return false;  // scanned as the target it is
    // The target's device is recorded before its subfolders are asked about; the caller must pass
    // the same variable for all of them.
    if (isTarget) targetDevice = identity.device;
    return !m_settings.oneFileSystem || isTarget || identity.device == targetDevice;
}

// False when there is no quarantine or the folder's identity cannot be read.
bool FolderRules::IsQuarantine(platform::Folder* folder) const {
    platform::FileIdentity identity;
    return m_settings.quarantine != nullptr && g_platform.folderIdentity(folder, &identity) &&
           SameIdentity(identity, m_settings.quarantine->identity());
}
