// fixtarnel: the scanner on Linux, for file servers and mounted Windows
// disks. The same engine and report log as the Windows program, with the
// conventions of a Linux command.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/restart.h"
#include "linux/guard/watch.h"
#include "linux/mail_module.h"
#include "linux/options.h"
#include "linux/quarantine/quarantine.h"
#include "linux/quarantine/quarantine_commands.h"
#include "linux/reports/json_report.h"
#include "linux/reports/log_report.h"
#include "linux/reports/report_files.h"
#include "linux/reports/row_text.h"
#include "linux/reports/system_journal.h"
#include "linux/shared/absolute_path.h"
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

bool OpenJsonReport(const Options& options, std::optional<JsonReport>& json, ReportSource source = ThisReportSource()) {
    if (!options.json) return true;
    const char* whyNot = nullptr;
    std::FILE* file = options.jsonPath == nullptr ? stdout : OpenReportFile(options.jsonPath, platform::ReportWriting::Append, &whyNot);
    if (file == nullptr) {
        Fail("cannot write the JSON report", options.jsonPath, whyNot);
        return false;
    }
    json.emplace(file, std::move(source));
    return true;
}

bool CloseJsonReport(const Options& options, std::optional<JsonReport>& json) {
    return !json || CloseReport(*json, "cannot write the JSON report", options.jsonPath ? options.jsonPath : "-");
}

// Under systemd the journal gets each finding as a record of its own,
// unless the JSON report goes there already: one record per finding.
std::unique_ptr<SystemJournal> OpenJournal(const Options& options) {
    const bool jsonInJournal = options.json && options.jsonPath == nullptr;
    return options.journal || (StdoutIsJournal() && !jsonInJournal) ? SystemJournal::Open(options.watch) : nullptr;
}

// --journal asked for records that did not all arrive.
bool JournalFailed(const Options& options, const std::unique_ptr<SystemJournal>& journal) {
    return options.journal && (journal == nullptr || journal->failed());
}

// --list-quarantine and --restore, with their rows on standard output
// unless the JSON report takes it.
int QuarantineCommand(const Options& options) {
    std::optional<JsonReport> json;
    if (!OpenJsonReport(options, json)) return kExitError;
    std::FILE* rows = options.json && options.jsonPath == nullptr ? stderr : stdout;
    int status;
    if (options.listQuarantine != nullptr) {
        status = ListQuarantine(options.listQuarantine, rows, RowStyle(rows, options.zeroEnded), json ? &*json : nullptr);
    } else {
        const std::unique_ptr<SystemJournal> journal = OpenJournal(options);
        status = RestoreItems({options.restoreFrom, &options.paths, options.restoreAll, options.restoreTo}, rows,
                              RowStyle(rows, options.zeroEnded), json ? &*json : nullptr, journal.get());
        if (JournalFailed(options, journal)) status = kExitError;
    }
    return CloseJsonReport(options, json) ? status : kExitError;
}

// The command line's paths, then those of the file lists; each folder and
// file once.
bool GatherTargets(const Options& options, std::deque<std::string>& listed, std::vector<ScanTarget>& targets,
                   std::vector<platform::FileIdentity>& folders) {
    if (!CheckTargets(options.paths, options.watch, targets)) return false;
    if (options.filesFrom != nullptr && !ReadFileList(options.filesFrom, '\n', listed)) return false;
    if (options.files0From != nullptr && !ReadFileList(options.files0From, '\0', listed)) return false;
    AddListedTargets(listed, targets);
    for (const ScanTarget& target : targets)
        if (options.watch && target.error != 0) {
            Fail("cannot watch", target.path, std::strerror(target.error));
            return false;
        }
    const bool walksReachAll = !options.oneFileSystem && options.excludedFolders.empty() && options.excludedFiles.empty();
    DropRepeatedTargets(targets, walksReachAll, folders);
    if (options.quarantinePath == nullptr) return true;
    return CheckOutsideQuarantine(targets, options.quarantinePath) &&
           (!options.dryRun || CheckQuarantineUsable(options.quarantinePath));
}

// Who reports the scan or guard, and on what.
ReportSource ScanSource(const Options& options, const std::vector<ScanTarget>& targets) {
    ReportSource source = ThisReportSource();
    source.dataset = options.watch ? "fixtarnel.watch" : "fixtarnel.scan";
    for (const ScanTarget& target : targets) source.targets.push_back(AbsolutePath(target.path));
    return source;
}

// The log's first line for a run: when (local time with its offset), on
// which host, and the command line as far as it decides what is scanned
// and what becomes of carriers.
std::string LogHeader(const Options& options) {
    std::string line;
    const auto add = [&line](const char* option, const char* value) {
        line += ' ';
        line += option;
        if (value == nullptr) return;
        line += '\'';
        for (const char* c = value; *c != '\0'; ++c) line += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
        line += '\'';
    };
    if (options.watch) add("--watch", nullptr);
    if (options.dryRun) add("--dry-run", nullptr);
    if (options.quarantinePath != nullptr) add("--move=", options.quarantinePath);
    if (options.oneFileSystem) add("--one-file-system", nullptr);
    for (const char* pattern : options.excludedFolders) add("--exclude-dir=", pattern);
    for (const char* pattern : options.excludedFiles) add("--exclude=", pattern);
    if (options.windowsDisk != nullptr) add("--windows-disk=", options.windowsDisk);
    if (options.restart) add("--restart", nullptr);
    if (options.filesFrom != nullptr) add("--files-from=", options.filesFrom);
    if (options.files0From != nullptr) add("--files0-from=", options.files0From);
    add("--", nullptr);
    for (const char* path : options.paths) add("", path);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return EscapedName(("Run at " + RowTime(now) + " on " + ThisReportSource().host + ": fixtarnel" + line).c_str());
}

// A pattern that left nothing out was most likely mistyped.
void SayUnmatchedPatterns(const Options& options, const PatternsMatched& matched) {
    const std::size_t folders = options.excludedFolders.size();
    for (std::size_t i = 0; i < matched.flags.size(); ++i)
        if (!matched.flags[i].load())
            std::fprintf(stderr, "fixtarnel: %s='%s' matched nothing\n", i < folders ? "--exclude-dir" : "--exclude",
                         i < folders ? options.excludedFolders[i] : options.excludedFiles[i - folders]);
}

// --milter: until a stop signal, with the reports a scan has. The filter's
// module is loaded first, before anything is opened.
int FilterMail(const Options& options) {
    std::string whyNot;
    const MailFilterEntry filter = LoadMailFilter(whyNot);
    if (filter == nullptr) {
        std::fprintf(stderr, "fixtarnel: cannot load the mail filter: %s\n", whyNot.c_str());
        return kExitError;
    }
    platform::g_platform.ignoreBrokenPipes();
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
    const MailFilterRun run = {&options.milter, options.dryRun, quarantine.get(), rows, json ? &*json : nullptr,
                               journal.get()};
    const int status = filter(&run);
    return CloseJsonReport(options, json) ? status : kExitError;
}

int Scan(const Options& options) {
    // A reader gone away is a failed write, said at the end; the scan goes on.
    platform::g_platform.ignoreBrokenPipes();
    std::deque<std::string> listed;
    std::vector<ScanTarget> targets;
    ScanSettings settings;
    if (!GatherTargets(options, listed, targets, settings.targetFolders)) return kExitError;
    if (options.logPath != nullptr && options.jsonPath != nullptr &&
        SameReportFile(options.logPath, options.jsonPath)) {
        std::fprintf(stderr, "fixtarnel: --log and --json name the same file '%s'\n", options.logPath);
        return kExitError;
    }
    std::unique_ptr<Guard> guard;
    if (options.watch && (guard = Guard::Start(targets, options.smbStatus != nullptr ? options.smbStatus : kDistributionSmbStatus)) == nullptr) return kExitError;
    std::unique_ptr<OfflineRegistry> registry;
    if (options.windowsDisk != nullptr) {
        std::string whyNot;
        registry = OfflineRegistry::Open(options.windowsDisk, options.dryRun, whyNot);
        if (registry == nullptr) return Fail("cannot clean the Windows disk", options.windowsDisk, whyNot.c_str());
    }

    // Everything that can fail is opened before the first file is touched.
    settings.handling = HandlingFor(options);
    settings.oneFileSystem = options.oneFileSystem;
    settings.excludedFolders = options.excludedFolders;
    settings.excludedFiles = options.excludedFiles;
    PatternsMatched patternsMatched(options.excludedFolders.size() + options.excludedFiles.size());
    settings.patternsMatched = &patternsMatched;
    settings.jobs = options.jobs;
    std::unique_ptr<Quarantine> quarantine;
    if (options.quarantinePath != nullptr) {
        const char* whyNot = nullptr;
        quarantine = options.dryRun ? Quarantine::OpenExisting(options.quarantinePath, &whyNot)
                                    : Quarantine::Open(options.quarantinePath, &whyNot);
        // A dry run makes no quarantine, and needs none to be there yet.
        if (quarantine == nullptr && !(options.dryRun && errno == ENOENT))
            return Fail("cannot use the quarantine folder", options.quarantinePath, whyNot);
        settings.quarantine = quarantine.get();
    }
    std::optional<LogReport> log;
    if (options.logPath != nullptr) {
        const char* whyNot = nullptr;
        std::FILE* file = OpenReportFile(options.logPath, platform::ReportWriting::Append, &whyNot);
        if (file == nullptr) return Fail("cannot write the log", options.logPath, whyNot);
        log.emplace(file, LogHeader(options));
    }
    std::optional<JsonReport> json;
    if (!OpenJsonReport(options, json, ScanSource(options, targets))) return kExitError;
    std::unique_ptr<SystemJournal> journal = OpenJournal(options);
    std::optional<TerminalView> terminal;
    if (!options.silent) {
        std::FILE* rows = options.json && options.jsonPath == nullptr ? stderr : stdout;
        terminal.emplace(rows, settings.handling, options.quarantinePath, options.watch, options.zeroEnded,
                         !options.noSummary);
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
    platform::g_platform.allowEveryDescriptor();
    ScanTotals totals;
    const bool watched = guard == nullptr || guard->Run(settings, observers, totals);
    if (guard == nullptr) totals = ScanTargets(targets, settings, observers);
    SayUnmatchedPatterns(options, patternsMatched);

    bool reportsWritten = true;
    if (log) reportsWritten &= CloseReport(*log, "cannot write the log", options.logPath);
    reportsWritten = CloseJsonReport(options, json) && reportsWritten;
    if (terminal)
        reportsWritten &= CloseReport(*terminal, "cannot write the listing to",
                                      options.json && options.jsonPath == nullptr ? "stderr" : "stdout");
    reportsWritten = reportsWritten && !JournalFailed(options, journal);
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
    platform::g_platform.openMissingStandardStreams();
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fixtarnel: %s\n", error.what());
    } catch (...) {
        std::fputs("fixtarnel: unexpected failure\n", stderr);
    }
    return kExitError;
}
