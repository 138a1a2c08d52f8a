#include "linux/reports/json_report.h"

#include <signal.h>

#include <cstring>

#include "linux/shared/writer.h"

namespace {

struct VerdictEvent {
    ScanVerdict verdict;
    const char* action;
    bool success;
    const char* reason;  // why it failed, where it did
};

// What each verdict is called in the report, and whether it is what was
// asked for.
constexpr VerdictEvent kVerdictEvents[] = {
    {ScanVerdict::Deleted, "deleted", true, nullptr},
    {ScanVerdict::Moved, "moved", true, nullptr},
    {ScanVerdict::Found, "found", true, nullptr},
    // Another process removed or moved it first: nothing is left to do.
    {ScanVerdict::Gone, "gone", true, nullptr},
    {ScanVerdict::RemoveFailed, "not-removed", false, "the carrier could not be removed"},
    // Linux defers nothing; listed so that every verdict has its words.
    {ScanVerdict::PendingRestart, "not-removed", false, "the removal waits for the next start"},
    {ScanVerdict::CouldNotOpen, "could-not-open", false, "the file could not be opened for reading"},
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
    AddEventFields(document, source, "alert", "file", event.action, event.success);
    document.Text("event.reason", ReasonOf(outcome));
    AddFilePath(document, outcome.path);
    if (outcome.folder) document.Text("file.type", "dir");
    if (outcome.evidence != nullptr) AddFileEvidence(document, *outcome.evidence);
    if (outcome.threatName != nullptr) AddThreat(document, ThreatOf(outcome.threatName));
    document.Text("fixtarnel.quarantine.id", outcome.quarantineId);
    if (outcome.movedTo != nullptr)
        document.Path("fixtarnel.quarantine.path", outcome.movedTo, "fixtarnel.quarantine.path_base64");
    if (outcome.writer != nullptr) AddWriter(document, *outcome.writer, outcome.evidence != nullptr);
    return document.Line();
}

// "HKLM\SOFTWARE\...\Run\update": the hive before the first backslash, the
// value after the last.
std::string JsonRegistryLine(const RegistryOutcome& outcome, const ReportSource& source) {
    const VerdictEvent& event = EventOf(outcome.verdict);
    EcsDocument document;
    AddEventFields(document, source, "alert", "registry", event.action, event.success);
    document.Text("event.reason", event.reason);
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

std::string JsonSummaryLine(const ScanTotals& totals, const ReportSource& source) {
    EcsDocument document;
    AddEventFields(document, source, "event", "file", "scan-summary", totals.stopSignal == 0);
    if (totals.stopSignal != 0) document.Text("event.reason", "the scan was stopped before its end");
    document.Number("fixtarnel.summary.files", totals.files);
    document.Number("fixtarnel.summary.folders", totals.folders);
    document.Number("fixtarnel.summary.infected", totals.infected);
    document.Number("fixtarnel.summary.could_not_open", totals.couldNotOpen);
    document.Number("fixtarnel.summary.unreadable_folders", totals.unreadableFolders);
    document.Number("fixtarnel.summary.gone", totals.gone);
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
    WriteLine(JsonRegistryLine(outcome, m_source));
}

void JsonReport::WriteLine(std::string line) {
    m_line = std::move(line);
    m_line += '\n';
    std::fputs(m_line.c_str(), m_out.file());
    m_out.Flush();  // a reader following the report sees each line whole
}

void JsonReport::ScanEnded(const ScanTotals& totals) {
    WriteLine(JsonSummaryLine(totals, m_source));
}
