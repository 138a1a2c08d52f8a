// The worm's start-up value on a Windows disk mounted here and not
// running: found in the disk's SOFTWARE hive through hivex, and removed by
// writing the whole hive anew beside the old one, which it then replaces.
// hivex trusts the hive it reads, and the disk of an infected machine is
// untrusted: only a confined child ever runs it, on a sealed copy of the
// hive read once; this process only writes the bytes it hands back.
#pragma once

#include <hivex.h>

#include <memory>
#include <string>
#include <vector>

#include "linux/shared/outcome.h"
#include "platform/platform.h"

class OfflineRegistry {
public:
    // Finds DISK/Windows/System32/config/SOFTWARE, each name in any case,
    // reads it once, and has a confined child find the value and, unless
    // `dryRun` (as RemoveStartupValue will get it), make the hive without
    // it. Null, with what is wrong in `whyNot`, when the disk has no such
    // hive (a Windows 9x disk is named as such), the hive cannot be read
    // or is not a whole, valid hive, or hivex crashes or hangs on it;
    // nothing is changed then.
    static std::unique_ptr<OfflineRegistry> Open(const char* diskRoot, bool dryRun, std::string& whyNot);
    ~OfflineRegistry();
    OfflineRegistry(const OfflineRegistry&) = delete;
    OfflineRegistry& operator=(const OfflineRegistry&) = delete;

    // Deletes the value "update" from each Run key that holds it, or only
    // reports it in a dry run: one outcome per value found, none when it
    // is nowhere. The hive is backed up first and written whole, or not at
    // all; on failure every outcome is RemoveFailed and whyNotRemoved()
    // says why; so it is when the hive's name holds another file by then.
    // Called once: the outcomes point into this object.
    std::vector<RegistryOutcome> RemoveStartupValue(bool dryRun);

    const std::string& hivePath() const { return m_hivePath; }
    const std::string& whyNotRemoved() const { return m_whyNotRemoved; }

private:
    OfflineRegistry(platform::Folder* folder, std::string folderPath, std::string hiveName);
    bool ReadOnce(std::string& whyNot);
    bool RunChild(bool dryRun, std::string& whyNot);
    void WorkInChild(bool dryRun, platform::Handle report, platform::Handle newHive);
    bool Read(std::string& whyNot);
    bool DeleteInMemory();
    bool WriteBeside();
    bool StillTheHiveRead();
    platform::Handle CreateBeside(const std::string& base, std::string& name);
    bool Refuse(const std::string& why);

    platform::Folder* const m_folder;  // the folder holding the hive
    const std::string m_folderPath;
    const std::string m_hiveName;  // as the disk spells it
    const std::string m_hivePath;
    platform::Handle m_file = platform::kNoHandle;  // the hive, opened once
    platform::FileIdentity m_identity;              // which file that was
    platform::Handle m_sealed = platform::kNoHandle;   // its bytes as read, never to change
    platform::Handle m_newHive = platform::kNoHandle;  // the child's hive without the value
    std::string m_refusal;  // why the child would not make one
    std::vector<std::string> m_valueNames;  // the values found, by their full names
    // The child's alone.
    hive_h* m_hive = nullptr;
    bool m_pendingInLogs = false;  // Windows had not finished writing it
    bool m_holds[2] = {};          // which Run keys hold the value
    std::vector<hive_node_h> m_keysWithValue;  // the Run keys that hold it
    std::string m_backupPath;
    std::string m_whyNotRemoved;
};
