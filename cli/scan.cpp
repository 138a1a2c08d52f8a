#include "cli/scan.h"

#include <time.h>

#include <cstring>
#include <optional>
#include <string>

#include "cli/folder_rules.h"
#include "cli/parallel_scan.h"
#include "cli/quarantine.h"
#include "cli/stop_signal.h"
#include "engine/walk.h"

using platform::g_platform;

namespace {

double MonotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Scan {
public:
    Scan(const ScanSettings& settings, const std::vector<ScanObserver*>& observers)
        : m_settings(settings), m_observers(observers), m_rules(settings) {}

    void ScanFolder(char* path, platform::Folder* open) {
        const WalkActions actions = {
            [](void* scan, platform::FileRef& file) { static_cast<Scan*>(scan)->HandleFile(file); },
            [](void*) { return StopSignal() != 0; },
            [](void* scan, platform::Folder* folder, const char* name) {
                return static_cast<Scan*>(scan)->EnterFolder(folder, name);
            },
            this,
        };
        if (open != nullptr) WalkOpenFolder(open, path, actions);
        else WalkFolder(path, actions);
    }

    // A named file is reached through its folder like any other, unless
    // that folder cannot be listed; then through its path.
    void ScanFile(char* path) {
        const char* slash = std::strrchr(path, '/');
        const std::string parentPath = slash == nullptr ? "." : slash == path ? "/" : std::string(path, static_cast<std::size_t>(slash - path));
        platform::FileRef file;
        file.path = path;
        file.name = slash != nullptr ? slash + 1 : path;
        file.folder = g_platform.openFolder(nullptr, parentPath.c_str(), parentPath.c_str());
        if (file.folder == nullptr) {
            file.name = path;
        } else if (m_rules.IsQuarantine(file.folder)) {
            g_platform.closeFolder(file.folder);
            return;
        }
        HandleFile(file);
        if (file.folder != nullptr) g_platform.closeFolder(file.folder);
    }

    ScanTotals& totals() { return m_totals; }

private:
    void HandleFile(platform::FileRef& file) {
        ++m_totals.files;
        for (ScanObserver* observer : m_observers) observer->FileInHand(file.path, m_totals);
        const char* threatName = nullptr;
        const ScanVerdict verdict = JudgeFile(file, m_settings, &threatName, m_movedTo);
        ReportFile(file.path, verdict, threatName, m_movedTo, m_observers, m_totals);
    }

    // `name` is null for the folder named on the command line, which is
    // walked whatever its name.
    bool EnterFolder(platform::Folder* folder, const char* name) {
        if (name != nullptr && m_rules.ExcludesName(name)) return false;
        if (!m_rules.Admits(folder, name == nullptr, m_targetDevice)) return false;
        ++m_totals.folders;
        return true;
    }

    const ScanSettings& m_settings;
    const std::vector<ScanObserver*>& m_observers;
    const FolderRules m_rules;
    std::uint64_t m_targetDevice = 0;
    std::string m_movedTo;  // kept across files: a carrier costs no allocation here
    ScanTotals m_totals;
};

}  // namespace

ScanVerdict JudgeFile(platform::FileRef& file, const ScanSettings& settings, const char** threatName,
                      std::string& movedTo) {
    struct Handling {
        const ScanSettings& settings;
        std::string& movedTo;
    } handling{settings, movedTo};
    const CarrierAction action = {
        [](void* context, const platform::FileRef& carrier) {
            const auto& [settings, movedTo] = *static_cast<Handling*>(context);
            switch (settings.handling) {
            case CarrierHandling::Delete:
                break;
            case CarrierHandling::Leave:
                return ScanVerdict::Found;
            case CarrierHandling::Move:
                return settings.quarantine->Take(carrier, movedTo);
            }
            return RemoveCarrier(carrier);
        },
        &handling,
    };
    return ScanAndHandle(file, threatName, action);
}

void ReportFile(const char* path, ScanVerdict verdict, const char* threatName, const std::string& movedTo,
                const std::vector<ScanObserver*>& observers, ScanTotals& totals, const Writer* writer) {
    if (verdict == ScanVerdict::Clean) return;
    if (verdict == ScanVerdict::CouldNotOpen) ++totals.couldNotOpen;
    if (IsCarrierVerdict(verdict)) ++totals.infected;
    if (verdict == ScanVerdict::Deleted || verdict == ScanVerdict::Moved) ++totals.removed;
    if (verdict == ScanVerdict::RemoveFailed) ++totals.notRemoved;
    const FileOutcome outcome = {path, verdict, threatName, verdict == ScanVerdict::Moved ? movedTo.c_str() : nullptr,
                                 writer};
    for (ScanObserver* observer : observers) observer->FileDone(outcome);
}

ScanTotals ScanTargets(const std::vector<ScanTarget>& targets, const ScanSettings& settings,
                       const std::vector<ScanObserver*>& observers) {
    CatchStopSignals();
    const double start = MonotonicSeconds();
    Scan scan(settings, observers);
    std::optional<ParallelScan> parallel;
    if (settings.jobs > 1) parallel.emplace(settings, observers, scan.totals(), settings.jobs);
    for (const ScanTarget& target : targets) {
        if (StopSignal() != 0) break;
        if (!target.isFolder) scan.ScanFile(target.path);
        else if (parallel) parallel->ScanFolder(target.path, target.folder);
        else scan.ScanFolder(target.path, target.folder);
    }
    parallel.reset();
    ScanTotals& totals = scan.totals();
    totals.seconds = MonotonicSeconds() - start;
    totals.stopSignal = StopSignal();
    for (ScanObserver* observer : observers) observer->ScanEnded(totals);
    return totals;
}
