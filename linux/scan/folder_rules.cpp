#include "linux/scan/folder_rules.h"

#include <fnmatch.h>

#include "linux/quarantine/quarantine.h"

using platform::g_platform;

namespace {

bool SameIdentity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace

FolderRules::FolderRules(const ScanSettings& settings)
    : m_settings(settings), m_needsIdentity(settings.quarantine != nullptr || settings.oneFileSystem) {}

bool FolderRules::ExcludesName(const char* name) const {
    for (const char* pattern : m_settings.excludedFolders)
        if (fnmatch(pattern, name, 0) == 0) return true;
    return false;
}

bool FolderRules::Admits(platform::Folder* folder, bool isTarget, std::uint64_t& targetDevice) const {
    const FolderBounds& bounds = m_settings.bounds;
    if (bounds.contain != nullptr && !bounds.contain(bounds.context, folder)) return false;
    if (!m_needsIdentity) return true;
    platform::FileIdentity identity;
    if (!g_platform.folderIdentity(folder, &identity)) return true;  // an open folder always has one
    if (m_settings.quarantine != nullptr && SameIdentity(identity, m_settings.quarantine->identity())) return false;
    if (isTarget) targetDevice = identity.device;
    return !m_settings.oneFileSystem || isTarget || identity.device == targetDevice;
}

bool FolderRules::IsQuarantine(platform::Folder* folder) const {
    platform::FileIdentity identity;
    return m_settings.quarantine != nullptr && g_platform.folderIdentity(folder, &identity) &&
           SameIdentity(identity, m_settings.quarantine->identity());
}
