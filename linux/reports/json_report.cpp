#include "linux/reports/json_report.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

#include "linux/shared/absolute_path.h"
#include "linux/shared/writer.h"

namespace {

struct VerdictEvent {
    ScanVerdict verdict;
    const char* action;
    bool success;
    const char* reason;  // why it failed, where it did
    const char* type;    // event.type: what became of the file
};

// What each verdict is called in the report, whether it is what was asked
// for, and what it did to the file.
constexpr VerdictEvent kVerdictEvents[] = {
    {ScanVerdict::Deleted, "deleted", true, nullptr, "deletion"},
    {ScanVerdict::Moved, "moved", true, nullptr, "change"},
    {ScanVerdict::Found, "found", true, nullptr, "info"},
    // Another process removed or moved it first: nothing is left to do.
    {ScanVerdict::Gone, "gone", true, nullptr, "info"},
    {ScanVerdict::RemoveFailed, "not-removed", false, "the carrier could not be removed", "info"},
    // Linux defers nothing; listed so that every verdict has its words.
    {ScanVerdict::PendingRestart, "not-removed", false, "the removal waits for the next start", "info"},
    {ScanVerdict::CouldNotOpen, "could-not-open", false, "the file could not be opened for reading", "info"},
};

const VerdictEvent& EventOf(ScanVerdict verdict) {
    for (const VerdictEvent& event : kVerdictEvents)
        if (event.verdict == verdict) return event;
    return kVerdictEvents[std::size(kVerdictEvents) - 1];
}

// Why a file's outcome failed, or null when it did not: the system's
// words where the scan has them.
const char* ReasonOf(const FileOutcome& outcome) {
    return outcome.reason != nullptr ? outcome.reason : EventOf(outcome.verdict).reason;
}

// Who wrote a carrier: the process, the user it wrote as, and for a file
// server's client the client. The file's owner comes with the evidence;
// where none was taken, from the event.
void AddWriter(EcsDocument& document, const Writer& writer, bool evidenceTaken) {
    if (!evidenceTaken && writer.fileOwnerUid >= 0) {
        document.Text("file.uid", std::to_string(writer.fileOwnerUid));
        if (!writer.fileOwnerName.empty()) document.Text("file.owner", writer.fileOwnerName);
    }
    for (const WriterField& field : WriterFields(writer)) {
        switch (field.kind) {
        case WriterField::Kind::Number:
            document.Number(field.ecsName, std::stoll(field.text));
            break;
        case WriterField::Kind::Flag:
            document.Flag(field.ecsName, field.text == "true");
            break;
        case WriterField::Kind::Text:
            document.Text(field.ecsName, field.text);
            break;
        }
    }
}

FileTime TimeOf(const struct timespec& when) {
    return {when.tv_sec, static_cast<std::uint32_t>(when.tv_nsec), true};
}

// The guard's outbreak summary: its writers, first writer first.
void AddOutbreak(EcsDocument& document, const std::vector<WriterTally>& writers) {
    std::vector<EcsDocument> rows(writers.size());
    for (std::size_t i = 0; i < writers.size(); ++i) {
        rows[i].Text("client", writers[i].client);
        if (!writers[i].workstation.empty()) {
            rows[i].Text("workstation", writers[i].workstation);
            rows[i].Flag("workstation_claimed", true);
        }
        rows[i].Text("user", writers[i].user);
        rows[i].Number("carriers", writers[i].carriers);
        rows[i].Time("first", TimeOf(writers[i].first));
        rows[i].Time("last", TimeOf(writers[i].last));
    }
    document.Objects("fixtarnel.summary.writers", rows);
}

}  // namespace

const char* ActionName(ScanVerdict verdict) {
    return EventOf(verdict).action;
}

const char* ThreatOf(const char* threatName) {
    static constexpr char kPrefix[] = "infected ";
    return std::strncmp(threatName, kPrefix, sizeof kPrefix - 1) == 0 ? threatName + sizeof kPrefix - 1
                                                                       : threatName;
}

std::string JsonFileLine(const FileOutcome& outcome, const ReportSource& source) {
    const VerdictEvent& event = EventOf(outcome.verdict);
    EcsDocument document;
    // A file or folder that could not be checked is a failure of the scan,
    // not a finding of malware; so is a file gone before it was judged.
    const bool finding = outcome.threatName != nullptr;
    const char* action = outcome.missing ? "missing" : event.action;
    AddEventFields(document, source, finding ? "alert" : "event", "file", action, event.success, event.type);
    const char* reason = ReasonOf(outcome);
    document.Text("event.reason", reason);
    if (!event.success) document.Text("error.message", reason);
    std::string message = AbsolutePath(outcome.path) + ": ";
    if (finding) message += std::string(ThreatOf(outcome.threatName)) + ' ';
    std::string words = outcome.missing ? "missing" : outcome.folder ? "folder could not be read" : action;
    std::replace(words.begin(), words.end(), '-', ' ');
    message += words;
    if (outcome.movedTo != nullptr) message += " to " + AbsolutePath(outcome.movedTo);
    if (!event.success && reason != nullptr && !outcome.missing) message += std::string(" (") + reason + ')';
    document.Text("message", message);
    AddFilePath(document, outcome.path);
    if (outcome.folder) document.Text("file.type", "dir");
    if (outcome.evidence != nullptr) AddFileEvidence(document, *outcome.evidence);
    if (outcome.threatName != nullptr) AddThreat(document, ThreatOf(outcome.threatName));
    document.Text("fixtarnel.quarantine.id", outcome.quarantineId);
    if (outcome.movedTo != nullptr)
        document.Path("fixtarnel.quarantine.path", AbsolutePath(outcome.movedTo).c_str(),
                      "fixtarnel.quarantine.path_base64");
    if (outcome.writer != nullptr) AddWriter(document, *outcome.writer, outcome.evidence != nullptr);
    return document.Line();
}

// "HKLM\SOFTWARE\...\Run\update": the hive before the first backslash, the
// value after the last.
std::string JsonRegistryLine(const RegistryOutcome& outcome, const ReportSource& source) {
    const VerdictEvent& event = EventOf(outcome.verdict);
    EcsDocument document;
    AddEventFields(document, source, "alert", "registry", event.action, event.success, event.type);
    document.Text("event.reason", event.reason);
    if (!event.success) document.Text("error.message", event.reason);
    document.Text("message", std::string(outcome.value) + ": start-up value " + event.action);
    const std::string value = outcome.value;
    const std::size_t first = value.find('\\');
    const std::size_t last = value.rfind('\\');
    document.Text("registry.path", value);
    if (first != std::string::npos && last > first) {
        document.Text("registry.hive", value.substr(0, first));
        document.Text("registry.key", value.substr(first + 1, last - first - 1));
        document.Text("registry.value", value.substr(last + 1));
    }
    if (outcome.backupPath != nullptr)
        document.Path("fixtarnel.registry.backup", outcome.backupPath, "fixtarnel.registry.backup_base64");
    return document.Line();
}

std::string JsonSummaryLine(const ScanTotals& totals, const ReportSource& source, const ScanSpan& span) {
    EcsDocument document;
    AddEventFields(document, source, "event", "file", "scan-summary", span.success);
    const bool guard = source.dataset == "fixtarnel.watch";
    const char* reason = span.success             ? nullptr
                         : totals.stopSignal != 0 ? "the scan was stopped before its end"
                         : guard                  ? "the watch broke"
                                                  : "something was not checked or not done";
    document.Text("event.reason", reason);
    document.Text("error.message", reason);
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s %lld files in %lld folders: %lld carriers found, %lld removed, %lld not removed, "
                  "%lld unreadable, %lld missing",
                  guard ? "Guarded; scanned" : totals.stopSignal != 0 ? "Stopped after" : "Scanned",
                  static_cast<long long>(totals.files), static_cast<long long>(totals.folders),
                  static_cast<long long>(totals.infected), static_cast<long long>(totals.removed),
                  static_cast<long long>(totals.notRemoved),
                  static_cast<long long>(totals.couldNotOpen + totals.unreadableFolders),
                  static_cast<long long>(totals.missing));
    document.Text("message", message);
    document.Time("event.start", span.start);
    document.Time("event.end", span.end);
    document.Number("event.duration", static_cast<long long>(totals.seconds * 1e9));
    document.Texts("fixtarnel.summary.targets", source.targets);
    document.Number("fixtarnel.summary.files", totals.files);
    document.Number("fixtarnel.summary.folders", totals.folders);
    document.Number("fixtarnel.summary.infected", totals.infected);
    document.Number("fixtarnel.summary.could_not_open", totals.couldNotOpen);
    document.Number("fixtarnel.summary.unreadable_folders", totals.unreadableFolders);
    document.Number("fixtarnel.summary.gone", totals.gone);
    document.Number("fixtarnel.summary.missing", totals.missing);
    document.Number("fixtarnel.summary.not_removed", totals.notRemoved);
    document.Number("fixtarnel.summary.removed", totals.removed);
    document.Decimal("fixtarnel.summary.seconds", totals.seconds);
    if (totals.stopSignal != 0)
        document.Text("fixtarnel.summary.stopped_by", totals.stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    if (totals.writers != nullptr) AddOutbreak(document, *totals.writers);
    return document.Line();
}

void JsonReport::FileDone(const FileOutcome& outcome) {
    WriteLine(JsonFileLine(outcome, m_source));
}

void JsonReport::RegistryDone(const RegistryOutcome& outcome) {
    if (outcome.verdict != ScanVerdict::Deleted && outcome.verdict != ScanVerdict::Found) m_registryFailed = true;
    WriteLine(JsonRegistryLine(outcome, m_source));
}

void JsonReport::WriteLine(std::string line) {
    m_line = std::move(line);
    m_line += '\n';
    std::fputs(m_line.c_str(), m_out.file());
    m_out.Flush();  // a reader following the report sees each line whole
}

void JsonReport::ScanEnded(const ScanTotals& totals) {
    // As the exit status says: a guard succeeds when it is stopped as it
    // should be; a scan when it ran to its end and left nothing undone.
    const bool success = m_source.dataset == "fixtarnel.watch"
                             ? totals.stopSignal != 0
                             : totals.stopSignal == 0 && !LeftUndone(totals) && !m_registryFailed;
    WriteLine(JsonSummaryLine(totals, m_source, {m_start, Now(), success}));
}
