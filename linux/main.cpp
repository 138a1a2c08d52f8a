// fixtarnel: the scanner on Linux, for file servers and mounted Windows
// disks. The same engine and report log as the Windows program, with the
// conventions of a Linux command.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/restart.h"
#include "linux/guard/watch.h"
#include "linux/mail/milter.h"
#include "linux/options.h"
#include "linux/quarantine/quarantine.h"
#include "linux/quarantine/quarantine_commands.h"
#include "linux/reports/json_report.h"
#include "linux/reports/log_report.h"
#include "linux/reports/report_files.h"
#include "linux/reports/system_journal.h"
#include "linux/targets.h"
#include "linux/terminal_view.h"
#include "linux/test_samples_file.h"
#include "linux/windows_disk/offline_registry.h"
#include "report/batch_scan.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;

int Fail(const char* what, const char* path, const char* reason) {
    std::fprintf(stderr, "fixtarnel: %s '%s': %s\n", what, path, reason);
    return kExitError;
}

// Each level of a deep tree holds one open folder; let it use every
// descriptor the system allows this process.
void AllowDeepTrees() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

CarrierHandling HandlingFor(const Options& options) {
    if (options.dryRun) return CarrierHandling::Leave;
    return options.quarantinePath != nullptr ? CarrierHandling::Move : CarrierHandling::Delete;
}

// Tells the reports what became of each start-up value found in a Windows
// disk's registry. `found` is set when there was one; false when it could
// not be removed.
bool RemoveStartupValue(OfflineRegistry& registry, bool dryRun, const std::vector<ScanObserver*>& observers,
                        bool& found) {
    const std::vector<RegistryOutcome> outcomes = registry.RemoveStartupValue(dryRun);
    const bool removed = registry.whyNotRemoved().empty();
    if (!removed) Fail("cannot change the hive", registry.hivePath().c_str(), registry.whyNotRemoved().c_str());
    for (const RegistryOutcome& outcome : outcomes)
        for (ScanObserver* observer : observers) observer->RegistryDone(outcome);
    found = !outcomes.empty();
    return removed;
}

// Closes a report; one line on stderr when it could not be written whole.
template <typename Report>
bool CloseReport(Report& report, const char* what, const char* path) {
    if (report.Close()) return true;
    Fail(what, path, std::strerror(report.error() != 0 ? report.error() : EIO));
    return false;
}

bool OpenJsonReport(const Options& options, std::optional<JsonReport>& json) {
    if (!options.json) return true;
    const char* whyNot = nullptr;
    std::FILE* file = options.jsonPath == nullptr ? stdout : OpenReportFile(options.jsonPath, &whyNot);
    if (file == nullptr) {
        Fail("cannot write the JSON report", options.jsonPath, whyNot);
        return false;
    }
    json.emplace(file, ThisReportSource());
    return true;
}

bool CloseJsonReport(const Options& options, std::optional<JsonReport>& json) {
    return !json || CloseReport(*json, "cannot write the JSON report", options.jsonPath ? options.jsonPath : "-");
}

// Under systemd the journal gets each finding as a record of its own, as
// well as the report on standard output.
std::unique_ptr<SystemJournal> OpenJournal(const Options& options) {
    return options.journal || StdoutIsJournal() ? SystemJournal::Open() : nullptr;
}

// --list-quarantine and --restore, with their rows on standard output
// unless the JSON report takes it.
int QuarantineCommand(const Options& options) {
    std::optional<JsonReport> json;
    if (!OpenJsonReport(options, json)) return kExitError;
    std::FILE* rows = options.json && options.jsonPath == nullptr ? stderr : stdout;
    int status;
    if (options.listQuarantine != nullptr) {
        status = ListQuarantine(options.listQuarantine, rows, json ? &*json : nullptr);
    } else {
        const std::unique_ptr<SystemJournal> journal = OpenJournal(options);
        status = RestoreItems({options.restoreFrom, &options.paths, options.restoreAll, options.restoreTo}, rows, json ? &*json : nullptr, journal.get());
    }
    return CloseJsonReport(options, json) ? status : kExitError;
}

// --milter: until a stop signal, with the reports a scan has.
int FilterMail(const Options& options) {
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Quarantine> quarantine;
    if (options.quarantinePath != nullptr && !options.dryRun) {
        const char* whyNot = nullptr;
        quarantine = Quarantine::Open(options.quarantinePath, &whyNot);
        if (quarantine == nullptr) return Fail("cannot use the quarantine folder", options.quarantinePath, whyNot);
    }
    std::optional<JsonReport> json;
    if (!OpenJsonReport(options, json)) return kExitError;
    const std::unique_ptr<SystemJournal> journal = OpenJournal(options);
    std::FILE* rows = options.silent ? nullptr : options.json && options.jsonPath == nullptr ? stderr : stdout;
    MailReport report(rows, json ? &*json : nullptr, journal.get());
    const int status = RunMilter(options.milter, options.dryRun, quarantine.get(), report);
    return CloseJsonReport(options, json) ? status : kExitError;
}

int Scan(const Options& options) {
    // A reader gone away is a failed write, said at the end; the scan goes on.
    signal(SIGPIPE, SIG_IGN);
    std::vector<ScanTarget> targets;
    if (!CheckTargets(options.paths, options.watch, targets)) return kExitError;
    if (options.quarantinePath != nullptr && !CheckOutsideQuarantine(targets, options.quarantinePath))
        return kExitError;
    if (options.logPath != nullptr && options.jsonPath != nullptr &&
        SameReportFile(options.logPath, options.jsonPath)) {
        std::fprintf(stderr, "fixtarnel: --log and --json name the same file '%s'\n", options.logPath);
        return kExitError;
    }
    std::unique_ptr<Guard> guard;
    if (options.watch && (guard = Guard::Start(targets)) == nullptr) return kExitError;
    std::unique_ptr<OfflineRegistry> registry;
    if (options.windowsDisk != nullptr) {
        std::string whyNot;
        registry = OfflineRegistry::Open(options.windowsDisk, options.dryRun, whyNot);
        if (registry == nullptr) return Fail("cannot clean the Windows disk", options.windowsDisk, whyNot.c_str());
    }

    // Everything that can fail is opened before the first file is touched.
    ScanSettings settings;
    settings.handling = HandlingFor(options);
    settings.oneFileSystem = options.oneFileSystem;
    settings.excludedFolders = options.excludedFolders;
    settings.jobs = options.jobs;
    std::unique_ptr<Quarantine> quarantine;
    if (options.quarantinePath != nullptr) {
        const char* whyNot = nullptr;
        quarantine = options.dryRun ? Quarantine::OpenExisting(options.quarantinePath)
                                    : Quarantine::Open(options.quarantinePath, &whyNot);
        if (quarantine == nullptr && whyNot != nullptr)
            return Fail("cannot use the quarantine folder", options.quarantinePath, whyNot);
        settings.quarantine = quarantine.get();
    }
    std::optional<LogReport> log;
    if (options.logPath != nullptr) {
        const char* whyNot = nullptr;
        std::FILE* file = OpenReportFile(options.logPath, &whyNot);
        if (file == nullptr) return Fail("cannot write the log", options.logPath, whyNot);
        log.emplace(file);
    }
    std::optional<JsonReport> json;
    if (!OpenJsonReport(options, json)) return kExitError;
    std::unique_ptr<SystemJournal> journal = OpenJournal(options);
    std::optional<TerminalView> terminal;
    if (!options.silent) {
        std::FILE* rows = options.json && options.jsonPath == nullptr ? stderr : stdout;
        terminal.emplace(rows, settings.handling, options.quarantinePath, options.watch);
    }

    std::vector<ScanObserver*> observers;
    if (log) observers.push_back(&*log);
    if (json) observers.push_back(&*json);
    if (terminal) observers.push_back(&*terminal);
    if (journal) observers.push_back(journal.get());
    // The start-up value goes first, as on Windows; the hive then leaves memory.
    bool startupValueFound = false;
    const bool startupValueDealtWith =
        registry == nullptr || RemoveStartupValue(*registry, options.dryRun, observers, startupValueFound);
    registry.reset();
    AllowDeepTrees();
    ScanTotals totals;
    const bool watched = guard == nullptr || guard->Run(settings, observers, totals);
    if (guard == nullptr) totals = ScanTargets(targets, settings, observers);

    bool reportsWritten = true;
    if (log) reportsWritten &= CloseReport(*log, "cannot write the log", options.logPath);
    reportsWritten = CloseJsonReport(options, json) && reportsWritten;
    if (terminal)
        reportsWritten &= CloseReport(*terminal, "cannot write the listing to",
                                      options.json && options.jsonPath == nullptr ? "stderr" : "stdout");
    // A guard ends only when it is told to, or when its watch breaks.
    if (guard != nullptr) return watched && reportsWritten ? kExitClean : kExitError;
    if (totals.stopSignal != 0) return 128 + totals.stopSignal;  // as a shell reports it
    // A restart would hide that the reports are incomplete.
    if (!reportsWritten) return kExitError;
    // The reports are closed before any restart.
    if (options.restart) RestartComputer(kExitError);
    if (LeftUndone(totals) || !startupValueDealtWith) return kExitError;
    return totals.infected > 0 || startupValueFound ? kExitFound : kExitClean;
}

int Run(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) return kExitError;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitClean;
    }
    if (options.version) {
        std::printf("fixtarnel %s\n", FIXTARNEL_VERSION);
        return kExitClean;
    }
    if (options.writeTestSamples) return WriteTestSampleFiles(options.paths[0]) ? kExitClean : kExitError;
    if (options.listQuarantine != nullptr || options.restoreFrom != nullptr) return QuarantineCommand(options);
    if (options.milter.socket != nullptr) return FilterMail(options);
    return Scan(options);
}

}  // namespace

int main(int argc, char** argv) {
    GuardStandardDescriptors();
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fixtarnel: %s\n", error.what());
    } catch (...) {
        std::fputs("fixtarnel: unexpected failure\n", stderr);
    }
    return kExitError;
}
