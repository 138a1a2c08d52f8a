// Which folders a scan enters, the same whether one worker walks or many:
// not one excluded by name, not the quarantine, none outside the scan's
// bounds, and with -x nothing on another file system than the folder
// named on the command line.
#pragma once

#include <cstdint>

#include "linux/scan/scan.h"

class FolderRules {
public:
    explicit FolderRules(const ScanSettings& settings);

    // --exclude-dir, on a folder's name; asked before it is opened.
    bool ExcludesName(const char* name) const;
    // Asked once a folder is open. For the target itself (`isTarget`), it
    // records the device in `targetDevice`; for the folders below, it
    // compares with it.
    bool Admits(platform::Folder* folder, bool isTarget, std::uint64_t& targetDevice) const;
    // True when `folder` is the quarantine.
    bool IsQuarantine(platform::Folder* folder) const;

private:
    const ScanSettings& m_settings;
    const bool m_needsIdentity;
};
