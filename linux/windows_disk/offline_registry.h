// The worm's start-up value on a Windows disk mounted here and not
// running: found in the disk's SOFTWARE hive through hivex, and removed by
// writing the whole hive anew beside the old one, which it then replaces.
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
    // and reads it. Null, with what is wrong in `whyNot`, when the disk has
    // no such hive (a Windows 9x disk is named as such), the hive cannot
    // be read or is not a whole, valid hive, or hivex crashes or hangs on
    // it in a child process doing first what this one will (with
    // `dryRun` as RemoveStartupValue will get it); nothing is changed then.
    static std::unique_ptr<OfflineRegistry> Open(const char* diskRoot, bool dryRun, std::string& whyNot);
    ~OfflineRegistry();
    OfflineRegistry(const OfflineRegistry&) = delete;
    OfflineRegistry& operator=(const OfflineRegistry&) = delete;

    // Deletes the value "update" from each Run key that holds it, or only
    // reports it in a dry run: one outcome per value found, none when it
    // is nowhere. The hive is backed up first and written whole, or not at
    // all; on failure every outcome is RemoveFailed and whyNotRemoved()
    // says why. Called once: the outcomes point into this object.
    std::vector<RegistryOutcome> RemoveStartupValue(bool dryRun);

    const std::string& hivePath() const { return m_hivePath; }
    const std::string& whyNotRemoved() const { return m_whyNotRemoved; }

private:
    OfflineRegistry(platform::Folder* folder, std::string folderPath, std::string hiveName);
    bool Read(std::string& whyNot);
    bool SurvivedInChild(bool dryRun, std::string& whyNot);
    void WorkInChild(bool dryRun);
    bool DeleteInMemory();
    bool WriteBeside();
    platform::Handle CreateBeside(const std::string& base, std::string& name);
    bool Refuse(const std::string& why);

    platform::Folder* const m_folder;  // the folder holding the hive
    const std::string m_folderPath;
    const std::string m_hiveName;  // as the disk spells it
    const std::string m_hivePath;
    platform::Handle m_file = platform::kNoHandle;  // the hive as it was read
    hive_h* m_hive = nullptr;
    bool m_pendingInLogs = false;  // Windows had not finished writing it
    std::vector<hive_node_h> m_keysWithValue;  // the Run keys that hold it
    std::vector<std::string> m_valueNames;     // their values' full names
    std::string m_backupPath;
    std::string m_whyNotRemoved;
};
