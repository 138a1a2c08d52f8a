#include "linux/guard/watch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "engine/signature.h"
#include "linux/quarantine/quarantine.h"
#include "linux/reports/row_text.h"
#include "linux/scan/folder_rules.h"
#include "linux/shared/stop_signal.h"

using platform::g_platform;

namespace {

// The guard's own scans (the first, and those after lost events) report
// their files as they go, but their totals only join the guard's.
class FindingsOnly final : public ScanObserver {
public:
    explicit FindingsOnly(const std::vector<ScanObserver*>& observers) : m_observers(observers) {}
    void FileDone(const FileOutcome& outcome) override {
        for (ScanObserver* observer : m_observers) observer->FileDone(outcome);
    }
    void ScanEnded(const ScanTotals&) override {}

private:
    const std::vector<ScanObserver*>& m_observers;
};

void Add(ScanTotals& totals, const ScanTotals& more) {
    totals.files += more.files;
    totals.folders += more.folders;
    totals.infected += more.infected;
    totals.couldNotOpen += more.couldNotOpen;
    totals.unreadableFolders += more.unreadableFolders;
    totals.removed += more.removed;
    totals.notRemoved += more.notRemoved;
    totals.gone += more.gone;
}

// True when a folder on the way from the watched folder `root` to `end`
// (within `path`, which begins with the root's path) is excluded: by its
// name, or for patterns with a '/' by its path below the root.
bool InExcludedFolder(const std::string& root, const char* path, const char* end, FolderRules& rules) {
    char name[256];  // a file system's longest name, and its NUL
    std::string folderPath;  // built only for patterns that match paths
    if (rules.MatchesPaths()) rules.BeginTarget(root.c_str());
    for (const char* start = path + root.size(); start < end;) {
        while (start < end && *start == '/') ++start;
        const char* stop = start;
        while (stop < end && *stop != '/') ++stop;
        const auto length = static_cast<std::size_t>(stop - start);
        if (length > 0 && length < sizeof name) {
            std::memcpy(name, start, length);
            name[length] = '\0';
            if (rules.MatchesPaths()) {
                folderPath.assign(path, static_cast<std::size_t>(stop - path));
                if (rules.ExcludesFolder(name, folderPath.c_str())) return true;
            } else if (rules.ExcludesName(name)) {
                return true;
            }
        }
        start = stop;
    }
    return false;
}

// What arrives under the watched folders, judged and reported as a scan
// judges and reports its files. Every scan of the guard starts from the
// watched folder it holds open and walks only what still lies beneath it.
class Arrivals {
public:
    Arrivals(platform::FileWatch* watch, const std::vector<ScanTarget>& targets, const ScanSettings& settings,
             const std::vector<ScanObserver*>& observers, ScanTotals& totals, WriterNames& writers)
        : m_watch(watch), m_settings(settings), m_rules(m_settings), m_observers(observers), m_findings(observers),
          m_totals(totals), m_writers(writers) {
        for (const ScanTarget& target : targets) m_rootPaths.emplace_back(target.path);
        m_settings.bounds = {
            [](void* self, platform::Folder* folder) {
                const auto* arrivals = static_cast<Arrivals*>(self);
                return g_platform.inWatchedFolder(arrivals->m_watch, arrivals->m_root, folder);
            },
            this,
        };
    }

    // Scans each watched folder where it stands now.
    void Scan() {
        for (std::size_t root = 0; root < m_rootPaths.size() && StopSignal() == 0; ++root) {
            platform::Folder* folder = g_platform.openWatchedFolder(m_watch, root);
            if (folder != nullptr) ScanFrom(root, folder, m_rootPaths[root]);
        }
    }

    platform::FileArrivals Calls() {
        return {
            [](void* self, std::size_t root, platform::FileRef& file, std::uint64_t size,
               const platform::EventWriter& writer) { static_cast<Arrivals*>(self)->FileArrived(root, file, size, writer); },
            [](void* self, std::size_t root, platform::Folder* folder, const char* path) {
                static_cast<Arrivals*>(self)->FolderArrived(root, folder, path);
            },
            [](void* self, std::size_t root, const char* path) { static_cast<Arrivals*>(self)->Moved(root, path); },
            [](void* self, std::size_t root) {
                std::fprintf(stderr, "fixtarnel: cannot watch '%s' any longer: it was removed\n",
                             static_cast<Arrivals*>(self)->m_rootPaths[root].c_str());
            },
            [](void* self, std::size_t root, const char* named, const char* path) {
                static_cast<Arrivals*>(self)->Renewed(root, named, path);
            },
            [](void*, const char* path, const char* whyNot) {
                std::fprintf(stderr, "fixtarnel: not watching what now stands at '%s': %s\n", path, whyNot);
            },
            [](void*) { return StopSignal() != 0; },
            this,
        };
    }

private:
    void ScanFrom(std::size_t root, platform::Folder* folder, std::string& path) {
        m_root = root;
        Add(m_totals, ScanTargets({{path.data(), true, folder}}, m_settings, {&m_findings}));
    }

    void FileArrived(std::size_t root, platform::FileRef& file, std::uint64_t size,
                     const platform::EventWriter& writer) {
        if (!m_settings.excludedFolders.empty()) {
            const char* below = file.path + m_rootPaths[root].size();
            const char* slash = std::strrchr(below, '/');
            if (slash != nullptr && InExcludedFolder(m_rootPaths[root], file.path, slash, m_rules)) return;
        }
        if (m_rules.IsQuarantine(file.folder)) return;
        if (!m_settings.excludedFiles.empty() && m_rules.ExcludesFile(file.name)) return;
        ++m_totals.files;
        // Most files of a burst end here. One that grows or shrinks to a
        // carrier's size is closed again, and judged then.
        if (!HasCarrierSize(size)) return;
        m_root = root;
        const char* threatName = nullptr;
        const char* reason = nullptr;
        const ScanVerdict verdict = JudgeFile(file, m_settings, &threatName, m_facts, &reason);
        // Another process (a second guard, say) removed or replaced it
        // first: no failure of this guard, and nothing left to tell.
        if (verdict == ScanVerdict::Gone) return;
        if (verdict == ScanVerdict::Found && AlreadyReported(m_facts.evidence)) return;
        ReportFile(file.path, verdict, threatName, m_facts, m_observers, m_totals, reason,
                   IsCarrierVerdict(verdict) ? &m_writers.NameCarrier(writer) : nullptr);
    }

    // A carrier left in place (a dry run) may be judged twice for one
    // write: when its name appears, and when the writer closes it, if the
    // two events come apart. The same file, unchanged, is reported once.
    bool AlreadyReported(const FileEvidence& evidence) {
        if (!evidence.taken) return false;
        const LeftFile file{evidence.deviceMajor, evidence.deviceMinor, evidence.inode};
        const LeftVersion version{evidence.size, evidence.modified.seconds, evidence.modified.nanoseconds,
                                  evidence.changed.seconds, evidence.changed.nanoseconds};
        if (m_leftCarriers.size() >= 65536) m_leftCarriers.clear();
        const auto [known, added] = m_leftCarriers.try_emplace(file, version);
        if (added || known->second != version) {
            known->second = version;
            return false;
        }
        return true;
    }

    // A folder moved in is walked from the folder the kernel named, never
    // reopened by its path.
    void FolderArrived(std::size_t root, platform::Folder* folder, const char* path) {
        if (StopSignal() != 0 || InExcludedFolder(m_rootPaths[root], path, path + std::strlen(path), m_rules)) {
            g_platform.closeFolder(folder);
            return;
        }
        m_folderPath.assign(path);
        ScanFrom(root, folder, m_folderPath);
    }

    void Moved(std::size_t root, const char* path) {
        std::fprintf(stderr, "fixtarnel: the watched folder '%s' is now at '%s'; watching it there\n",
                     m_rootPaths[root].c_str(), path);
        m_rootPaths[root] = path;
    }

    // A new folder at a watched path is scanned as the watched folders were
    // at the start: what was written into it before it was seen is found.
    void Renewed(std::size_t root, const char* named, const char* path) {
        if (root < m_rootPaths.size()) {
            std::fprintf(stderr, "fixtarnel: no longer watching '%s': too many watched folders moved away\n",
                         m_rootPaths[root].c_str());
            m_rootPaths[root] = path;
        } else {
            m_rootPaths.resize(root + 1);
            m_rootPaths[root] = path;
        }
        if (std::strcmp(named, path) == 0)
            std::fprintf(stderr, "fixtarnel: a new folder stands at '%s'; watching it too\n", path);
        else
            std::fprintf(stderr, "fixtarnel: a new folder stood at '%s', now at '%s'; watching it too\n", named, path);
        std::fflush(stderr);
        platform::Folder* folder = g_platform.openWatchedFolder(m_watch, root);
        if (folder != nullptr) ScanFrom(root, folder, m_rootPaths[root]);
    }

    platform::FileWatch* const m_watch;
    ScanSettings m_settings;  // the caller's, bounded by the watched folder in hand
    FolderRules m_rules;
    const std::vector<ScanObserver*>& m_observers;
    FindingsOnly m_findings;
    ScanTotals& m_totals;
    WriterNames& m_writers;
    std::vector<std::string> m_rootPaths;  // where each watched folder stands now
    std::size_t m_root = 0;                // the watched folder of the file or scan in hand
    CarrierFacts m_facts;  // kept across files: a carrier costs no allocation here
    std::string m_folderPath;
    using LeftFile = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>;  // device and inode
    using LeftVersion = std::tuple<std::uint64_t, std::int64_t, std::uint32_t, std::int64_t, std::uint32_t>;
    std::map<LeftFile, LeftVersion> m_leftCarriers;  // as each was last reported
};

// Where the kernel refuses, say what it takes.
void SayWhyNot(const std::vector<const char*>& paths, std::size_t failed, int reason, const char* whyNot) {
    if (whyNot != nullptr) {
        std::fprintf(stderr, "fixtarnel: cannot watch '%s': %s\n", paths[failed], whyNot);
    } else if (reason == EPERM) {
        std::fputs("fixtarnel: --watch is not allowed: watching file systems takes root "
                   "(CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH)\n",
                   stderr);
    } else if (failed < paths.size()) {
        std::fprintf(stderr, "fixtarnel: cannot watch '%s': %s\n", paths[failed], std::strerror(reason));
    } else if (reason == EINVAL || reason == ENOSYS) {
        std::fputs("fixtarnel: cannot watch: this kernel lacks fanotify with names (Linux 5.9 or later)\n", stderr);
    } else {
        std::fprintf(stderr, "fixtarnel: cannot watch: %s\n", std::strerror(reason));
    }
}

}  // namespace

std::unique_ptr<Guard> Guard::Start(const std::vector<ScanTarget>& targets, const std::string& smbStatus) {
    std::vector<const char*> paths;
    for (const ScanTarget& target : targets) {
        if (!target.isFolder) {
            std::fprintf(stderr, "fixtarnel: cannot watch '%s': not a folder; --watch guards folders\n", target.path);
            return nullptr;
        }
        paths.push_back(target.path);
    }
    // Writers are followed from before the first event on.
    std::string whyWritersUnnamed;
    std::unique_ptr<WriterNames> writers = WriterNames::Start(smbStatus, whyWritersUnnamed);
    std::size_t failed;
    const char* whyNot = nullptr;
    platform::FileWatch* watch = g_platform.startWatching(paths.data(), paths.size(), &failed, &whyNot);
    if (watch == nullptr) {
        SayWhyNot(paths, failed, errno, whyNot);
        return nullptr;
    }
    std::unique_ptr<Guard> guard(new Guard(targets, watch));
    guard->m_writers = std::move(writers);
    guard->m_whyWritersUnnamed = whyWritersUnnamed;
    return guard;
}

Guard::Guard(const std::vector<ScanTarget>& targets, platform::FileWatch* watch)
    : m_targets(targets), m_watch(watch) {}

Guard::~Guard() {
    g_platform.stopWatching(m_watch);
}

bool Guard::Run(const ScanSettings& settings, const std::vector<ScanObserver*>& observers, ScanTotals& totals) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t count = m_targets.size();
    // Files written from here on are queued by the kernel while the first
    // scan runs, and judged after it.
    std::fprintf(stderr, "fixtarnel: watching %s folder%s\n", GroupedCount(static_cast<long long>(count)).c_str(),
                 count == 1 ? "" : "s");
    if (!m_whyWritersUnnamed.empty()) std::fprintf(stderr, "fixtarnel: %s\n", m_whyWritersUnnamed.c_str());
    std::fflush(stderr);

    Arrivals arrivals(m_watch, m_targets, settings, observers, totals, *m_writers);
    arrivals.Scan();
    const platform::FileArrivals calls = arrivals.Calls();
    bool broken = false;
    for (bool stopped = false; !stopped && !broken;) {
        switch (g_platform.waitForFileEvents(m_watch, calls)) {
        case platform::WatchWait::Handled:
            break;
        case platform::WatchWait::Overflowed:
            std::fputs("fixtarnel: the kernel dropped events (its queue overflowed); "
                       "scanning the watched folders again\n",
                       stderr);
            for (ScanObserver* observer : observers) observer->EventsLost();
            arrivals.Scan();
            break;
        case platform::WatchWait::Removed:  // said so already
            broken = true;
            break;
        case platform::WatchWait::Stopped:
            stopped = true;
            break;
        case platform::WatchWait::Failed:
            std::fprintf(stderr, "fixtarnel: watching failed: %s\n", std::strerror(errno));
            broken = true;
            break;
        }
    }
    totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals.stopSignal = StopSignal();
    totals.writers = &m_writers->Outbreak();
    for (ScanObserver* observer : observers) observer->ScanEnded(totals);
    return !broken;
}
