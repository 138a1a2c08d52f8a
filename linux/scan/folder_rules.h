// Which folders and files a scan takes, the same whether one worker walks
// or many: no folder or file excluded by a pattern, not the quarantine,
// no folder outside the scan's bounds, none that is another target
// (scanned as its own), and with -x nothing on another file system than
// the folder named on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux/scan/scan.h"

class FolderRules {
public:
    explicit FolderRules(const ScanSettings& settings);

    // Sets the target whose folders are asked about next: path patterns
    // match the path below it.
    void BeginTarget(const char* targetPath);

    // --exclude-dir, on a folder's name alone.
    bool ExcludesName(const char* name) const;
    // --exclude-dir, on a folder's name and, for patterns with a '/', on
    // `path` (the target's path and the folder's below it); asked before
    // it is walked.
    bool ExcludesFolder(const char* name, const char* path) const;
    // True when some pattern needs a folder's path, not only its name.
    bool MatchesPaths() const { return m_matchesPaths; }
    // --exclude, on a file's name.
    bool ExcludesFile(const char* name) const;
    // Asked once a folder is open. For the target itself (`isTarget`), it
    // records the device in `targetDevice`; for the folders below, it
    // compares with it.
    bool Admits(platform::Folder* folder, bool isTarget, std::uint64_t& targetDevice) const;
    // True when `folder` is the quarantine.
    bool IsQuarantine(platform::Folder* folder) const;

private:
    bool Matched(std::size_t pattern) const;

    const ScanSettings& m_settings;
    const bool m_needsIdentity;
    bool m_matchesPaths = false;
    std::vector<std::string> m_pathPatterns;  // each --exclude-dir with a '/', trailing ones trimmed; "" for names
    std::string m_target;          // as given
    std::string m_absoluteTarget;  // made absolute by name
};
