// fixtarnel: the scanner on Linux, for file servers and mounted Windows
// disks. The same engine and report log as the Windows program, with the
// conventions of a Linux command.
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/restart.h"
#include "cli/json_report.h"
#include "cli/log_report.h"
#include "cli/offline_registry.h"
#include "cli/options.h"
#include "cli/quarantine.h"
#include "cli/quarantine_commands.h"
#include "cli/system_journal.h"
#include "cli/targets.h"
#include "cli/terminal_view.h"
#include "cli/watch.h"
#include "cli/test_samples_file.h"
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
// disk's registry; true when there was one.
bool RemoveStartupValue(OfflineRegistry& registry, bool dryRun, const std::vector<ScanObserver*>& observers) {
    const std::vector<RegistryOutcome> outcomes = registry.RemoveStartupValue(dryRun);
    if (!registry.whyNotRemoved().empty())
        Fail("cannot change the hive", registry.hivePath().c_str(), registry.whyNotRemoved().c_str());
    for (const RegistryOutcome& outcome : outcomes)
        for (ScanObserver* observer : observers) observer->RegistryDone(outcome);
    return !outcomes.empty();
}

bool OpenJsonReport(const Options& options, std::optional<JsonReport>& json) {
    if (!options.json) return true;
    std::FILE* file = options.jsonPath == nullptr ? stdout : std::fopen(options.jsonPath, "w");
    if (file == nullptr) {
        Fail("cannot write the JSON report", options.jsonPath, std::strerror(errno));
        return false;
    }
    json.emplace(file, ThisReportSource());
    return true;
}

bool CloseJsonReport(const Options& options, std::optional<JsonReport>& json) {
    if (!json || json->Close()) return true;
    Fail("cannot write the JSON report", options.jsonPath ? options.jsonPath : "-", std::strerror(errno));
    return false;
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
        status = ListQuarantine(options, rows, json ? &*json : nullptr);
    } else {
        const std::unique_ptr<SystemJournal> journal = OpenJournal(options);
        status = RestoreItems(options, rows, json ? &*json : nullptr, journal.get());
    }
    return CloseJsonReport(options, json) ? status : kExitError;
}

int Scan(const Options& options) {
    std::vector<ScanTarget> targets;
    if (!CheckTargets(options.paths, options.watch, targets)) return kExitError;
    std::unique_ptr<Guard> guard;
    if (options.watch && (guard = Guard::Start(targets)) == nullptr) return kExitError;
    std::unique_ptr<OfflineRegistry> registry;
    if (options.windowsDisk != nullptr) {
        std::string whyNot;
        registry = OfflineRegistry::Open(options.windowsDisk, whyNot);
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
        std::FILE* file = OpenReportLog(options.logPath);
        if (file == nullptr) return Fail("cannot write the log", options.logPath, std::strerror(errno));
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
    const bool startupValueFound = registry != nullptr && RemoveStartupValue(*registry, options.dryRun, observers);
    registry.reset();
    AllowDeepTrees();
    ScanTotals totals;
    const bool watched = guard == nullptr || guard->Run(settings, observers, totals);
    if (guard == nullptr) totals = ScanTargets(targets, settings, observers);

    bool reportsWritten = true;
    if (log && !log->Close()) {
        reportsWritten = false;
        Fail("cannot write the log", options.logPath, std::strerror(errno));
    }
    reportsWritten = CloseJsonReport(options, json) && reportsWritten;
    // A guard ends only when it is told to, or when its watch breaks.
    if (guard != nullptr) return watched && reportsWritten ? kExitClean : kExitError;
    if (totals.stopSignal != 0) return 128 + totals.stopSignal;  // as a shell reports it
    // The reports are closed before any restart; one cut short is no report.
    if (options.restart) RestartComputer(kExitError);
    if (!reportsWritten) return kExitError;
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
    return Scan(options);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fixtarnel: %s\n", error.what());
    } catch (...) {
        std::fputs("fixtarnel: unexpected failure\n", stderr);
    }
    return kExitError;
}
