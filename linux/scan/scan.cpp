/*
 * Runs a scan over the command line's targets and turns each file's verdict into totals and
 * observer calls. ScanTargets goes through the targets in order: unreachable ones are reported,
 * single files and folder trees go through the one-worker Scan, and trees go to a ParallelScan
 * instead when more than one job is asked, adding into the same totals. JudgeFile asks a file's
 * size through its folder first and only then scans it, leaving, deleting or quarantining a
 * carrier as the settings say. ReportFile and the other Report functions count each outcome and
 * hand it to every observer, and ScanEnded closes each run.
 */
#include "linux/scan/scan.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "engine/signature.h"
#include "engine/walk.h"
#include "linux/quarantine/quarantine.h"
#include "linux/scan/folder_rules.h"
#include "linux/scan/parallel_scan.h"
#include "linux/shared/stop_signal.h"

using platform::g_platform;

namespace {

// The monotonic clock keeps a change of wall-clock time from altering the elapsed seconds.
double MonotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Holds the run's totals, which a ParallelScan also adds into through totals().
class Scan {
public:
    Scan(const ScanSettings& settings, const std::vector<ScanObserver*>& observers)
        : m_settings(settings), m_observers(observers), m_rules(settings) {}

    // BeginTarget comes first so path patterns compare against this target's path.
    void ScanFolder(char* path, platform::Folder* open) {
        m_rules.BeginTarget(path);
        const WalkActions actions = {
            [](void* scan, platform::FileRef& file) {
                auto* self = static_cast<Scan*>(scan);
                // With no --exclude patterns the name check is skipped.
                if (self->m_settings.excludedFiles.empty() || !self->m_rules.ExcludesFile(file.name))
                    self->HandleFile(file);
            },
            [](void*) { return StopSignal() != 0; },
            [](void* scan, platform::Folder* folder, const char* name, const char* path) {
                return static_cast<Scan*>(scan)->EnterFolder(folder, name, path);
            },
            this,
            [](void* scan, const char* folderPath, int error) {
                auto* self = static_cast<Scan*>(scan);
                ReportUnreadableFolder(folderPath, error, self->m_observers, self->m_totals);
            },
        };
        // An already opened target is walked as it is, not opened again by its path.
        if (open != nullptr) WalkOpenFolder(open, path, actions);
        else WalkFolder(path, actions);
    }

    // A named file is reached through its folder like any other, unless
    // that folder cannot be listed; then through its path.
    void ScanFile(char* path) {
        const char* slash = std::strrchr(path, '/');
        // Examples: "a.exe" gives ".", "/a.exe" gives "/", "/srv/a.exe" gives "/srv".
        const std::string parentPath = slash == nullptr ? "." : slash == path ? "/" : std::string(path, static_cast<std::size_t>(slash - path));
        platform::FileRef file;
        file.path = path;
        file.name = slash != nullptr ? slash + 1 : path;
        file.folder = g_platform.openFolder(nullptr, parentPath.c_str(), parentPath.c_str());
        if (file.folder == nullptr) {
            // With no folder, the file is reached through its whole path.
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
        // Observers learn of the file before it is judged.
        for (ScanObserver* observer : m_observers) observer->FileInHand(file.path, m_totals);
        const char* threatName = nullptr;
        const char* reason = nullptr;
        const ScanVerdict verdict = JudgeFile(file, m_settings, &threatName, m_facts, &reason);
        ReportFile(file.path, verdict, threatName, m_facts, m_observers, m_totals, reason);
    }

    // `name` is null for the folder named on the command line, which is
    // walked whatever its name.
    bool EnterFolder(platform::Folder* folder, const char* name, const char* path) {
        if (name != nullptr && m_rules.ExcludesFolder(name, path)) return false;
        // The target records its device in m_targetDevice; folders below compare with it.
        if (!m_rules.Admits(folder, name == nullptr, m_targetDevice)) return false;
        // Only folders admitted are counted.
        ++m_totals.folders;
        return true;
    }

    const ScanSettings& m_settings;
    const std::vector<ScanObserver*>& m_observers;
    FolderRules m_rules;
    std::uint64_t m_targetDevice = 0;
    CarrierFacts m_facts;  // kept across files: a carrier costs no allocation here
    ScanTotals m_totals;
};

ScanVerdict JudgeBySize(platform::FileRef& file, const ScanSettings& settings, const char** threatName,
                        CarrierFacts& facts) {
    // Cold, opening a file costs a disk read of its own; asking its size
    // through its folder mostly does not, and rules out nearly every file.
    std::uint64_t size = 0;
    bool isFile = false;
    // JudgeFile reads errno afterwards to give the reason.
    if (!g_platform.sizeInFolder(file, &size, &isFile)) return ScanVerdict::CouldNotOpen;
    // Anything not a regular file, or of a size no carrier has, is clean without being opened.
    if (!isFile || !HasCarrierSize(size)) return ScanVerdict::Clean;

    // Bundles what the carrier callbacks need, passed through the void* context.
    struct Handling {
        const ScanSettings& settings;
        CarrierFacts& facts;
        const char** threatName;
    } handling{settings, facts, threatName};
    const CarrierAction action = {
        [](void* context, const platform::FileRef& carrier) {
            const auto& [settings, facts, threatName] = *static_cast<Handling*>(context);
            const FolderBounds& bounds = settings.bounds;
            // A carrier in a folder outside the scan's bounds is left alone and called clean.
            if (bounds.contain != nullptr && carrier.folder != nullptr && !bounds.contain(bounds.context, carrier.folder))
                return ScanVerdict::Clean;
            // Delete falls through to RemoveCarrier below; Move relies on settings.quarantine
            // being set.
            switch (settings.handling) {
            case CarrierHandling::Delete:
                break;
            case CarrierHandling::Leave:
                return ScanVerdict::Found;
            case CarrierHandling::Move:
                return settings.quarantine->Take(carrier, *threatName, facts);
            }
            return RemoveCarrier(carrier);
        },
        &handling,
        {[](void* context, platform::Handle open, const unsigned char* content, std::uint32_t size) {
             // The evidence lands in the facts that ReportFile later hands on.
             TakeEvidence(open, content, size, static_cast<Handling*>(context)->facts.evidence);
         },
         &handling},
    };
    return ScanAndHandle(file, threatName, action);
}

}  // namespace

ScanVerdict JudgeFile(platform::FileRef& file, const ScanSettings& settings, const char** threatName,
                      CarrierFacts& facts, const char** reason) {
    // The facts are reused across files, so a former file's evidence must not be reported with
    // this one.
    facts.evidence.taken = false;
    // Cleared so an earlier errno is not taken as this file's cause.
    errno = 0;
    const ScanVerdict verdict = JudgeBySize(file, settings, threatName, facts);
    // The quarantine keeps a copy; another name of the carrier still holds it.
    if (verdict == ScanVerdict::Moved && facts.evidence.links > 1 && reason != nullptr)
        *reason = "it has another name elsewhere, which still holds it";
    // Only CouldNotOpen and RemoveFailed take their reason from errno.
    if (verdict != ScanVerdict::CouldNotOpen && verdict != ScanVerdict::RemoveFailed) return verdict;
    // The platform says ENOENT when the name no longer holds the file that
    // was listed or judged: someone else got there first.
    const int error = errno;
    if (error == ENOENT) return ScanVerdict::Gone;
    if (reason != nullptr) *reason = ReasonFor(error);
    return verdict;
}

const char* ReasonFor(int error) {
    switch (error) {
    case platform::kAnotherFileTookTheName:
        return "another file took the carrier's name and was left alone: the folder is being tampered with";
    case platform::kAnotherFileRemoved:
        return "another file took the carrier's name and was removed in its place: the folder is being tampered with";
    default:
        break;
    }
    // strerrordesc_np gives null for a number it does not know; both that and 0 give "unknown
    // error".
    const char* words = error != 0 ? strerrordesc_np(error) : nullptr;
    return words != nullptr ? words : "unknown error";
}

void ReportFile(const char* path, ScanVerdict verdict, const char* threatName, const CarrierFacts& facts,
                const std::vector<ScanObserver*>& observers, ScanTotals& totals, const char* reason,
                const Writer* writer) {
    // A clean file yields no outcome; it was already counted among the files.
    if (verdict == ScanVerdict::Clean) return;
    if (verdict == ScanVerdict::CouldNotOpen) ++totals.couldNotOpen;
    // A carrier that someone else moved away after we judged it was found all the same.
    if (IsCarrierVerdict(verdict) || (verdict == ScanVerdict::Gone && threatName != nullptr)) ++totals.infected;
    if (verdict == ScanVerdict::Deleted || verdict == ScanVerdict::Moved) ++totals.removed;
    if (verdict == ScanVerdict::RemoveFailed) ++totals.notRemoved;
    if (verdict == ScanVerdict::Gone) ++totals.gone;
    // movedTo and quarantineId are passed only for Moved, evidence only for a carrier verdict
    // whose evidence was taken.
    const bool moved = verdict == ScanVerdict::Moved;
    const FileOutcome outcome = {path,
                                 verdict,
                                 threatName,
                                 moved ? facts.movedTo.c_str() : nullptr,
                                 moved ? facts.quarantineId.c_str() : nullptr,
                                 IsCarrierVerdict(verdict) && facts.evidence.taken ? &facts.evidence : nullptr,
                                 reason,
                                 false,
                                 writer};
    for (ScanObserver* observer : observers) observer->FileDone(outcome);
}

void ReportUnreadableFolder(const char* path, int error, const std::vector<ScanObserver*>& observers,
                            ScanTotals& totals) {
    if (error == ENOENT) return;  // removed after it was listed: gone, and nothing is left to read
    ++totals.unreadableFolders;
    FileOutcome outcome = {path, ScanVerdict::CouldNotOpen, nullptr, nullptr};
    outcome.reason = ReasonFor(error);
    outcome.folder = true;
    for (ScanObserver* observer : observers) observer->FileDone(outcome);
}

void ReportUnreachableTarget(const char* path, int error, const std::vector<ScanObserver*>& observers,
                             ScanTotals& totals) {
    FileOutcome outcome = {path, ScanVerdict::CouldNotOpen, nullptr, nullptr};
    outcome.reason = ReasonFor(error);
    // A target that does not exist or is not a folder counts as missing rather than couldNotOpen;
    // unlike an unreadable folder, ENOENT here is still reported.
    outcome.missing = error == ENOENT || error == ENOTDIR;
    ++(outcome.missing ? totals.missing : totals.couldNotOpen);
    for (ScanObserver* observer : observers) observer->FileDone(outcome);
}

ScanTotals ScanTargets(const std::vector<ScanTarget>& targets, const ScanSettings& settings,
                       const std::vector<ScanObserver*>& observers) {
    // Installed first so a signal at any point of the scan is seen.
    CatchStopSignals();
    const double start = MonotonicSeconds();
    Scan scan(settings, observers);
    std::optional<ParallelScan> parallel;
    // One job or fewer uses the one-worker walk for folders.
    if (settings.jobs > 1) parallel.emplace(settings, observers, scan.totals(), settings.jobs);
    for (const ScanTarget& target : targets) {
        // After a stop signal the remaining targets are not reported at all.
        if (StopSignal() != 0) break;
        if (target.error != 0) ReportUnreachableTarget(target.path, target.error, observers, scan.totals());
        else if (!target.isFolder) scan.ScanFile(target.path);
        else if (parallel) parallel->ScanFolder(target.path, target.folder);
        else scan.ScanFolder(target.path, target.folder);
    }
    // Destroying the ParallelScan joins its workers before the totals are read and handed on.
    parallel.reset();
    ScanTotals& totals = scan.totals();
    // The seconds cover every target, from before the first to after the workers end.
    totals.seconds = MonotonicSeconds() - start;
    totals.stopSignal = StopSignal();
    for (ScanObserver* observer : observers) observer->ScanEnded(totals);
    return totals;
}
