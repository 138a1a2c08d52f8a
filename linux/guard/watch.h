// fixtarnel --watch: a guard over folders. It scans them once, as a silent
// scan does, then judges each file that the kernel reports written,
// created, linked or moved in under them, with the scan's own per-file
// step, until SIGINT or SIGTERM. It holds the folders it was given, not
// their paths: one that is moved is guarded where it went, and one that
// is removed ends the guard as a failure.
#pragma once

#include <memory>
#include <vector>

#include "linux/guard/writers.h"
#include "linux/scan/scan.h"

class Guard {
public:
    // Has the kernel watch the folders `targets`; null, after saying why on
    // stderr, when it cannot (a file among them, or no right to watch).
    // `smbStatus` lists Samba's sessions.
    static std::unique_ptr<Guard> Start(const std::vector<ScanTarget>& targets,
                                        const std::string& smbStatus = kDistributionSmbStatus);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Says on stderr that it is watching, scans the folders, then deals with
    // each file that arrives until a stop signal. Every observer hears of
    // each file that was not clean as it comes, and of the totals once, at
    // the end. False when the watch broke or a watched folder was removed,
    // after saying so on stderr.
    bool Run(const ScanSettings& settings, const std::vector<ScanObserver*>& observers, ScanTotals& totals);

private:
    Guard(const std::vector<ScanTarget>& targets, platform::FileWatch* watch);

    std::vector<ScanTarget> m_targets;
    std::unique_ptr<WriterNames> m_writers;
    std::string m_whyWritersUnnamed;
    platform::FileWatch* m_watch;
};
