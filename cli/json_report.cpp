#include "cli/json_report.h"

#include <signal.h>

#include <cstring>

#include "cli/json_text.h"

namespace {

const char* ActionOf(ScanVerdict verdict) {
    switch (verdict) {
    case ScanVerdict::Deleted:
        return "deleted";
    case ScanVerdict::Moved:
        return "moved";
    case ScanVerdict::Found:
        return "found";
    case ScanVerdict::RemoveFailed:
    case ScanVerdict::PendingRestart:  // Linux defers nothing; listed for completeness of the switch
        return "not-removed";
    case ScanVerdict::Gone:
        return "gone";
    case ScanVerdict::CouldNotOpen:
    case ScanVerdict::Clean:
        break;
    }
    return "could-not-open";
}

// The threat by its name alone: "infected Win32.Tarnel.A@mm" is how the
// listing words it.
const char* ThreatOf(const char* threatName) {
    static constexpr char kPrefix[] = "infected ";
    return std::strncmp(threatName, kPrefix, sizeof kPrefix - 1) == 0 ? threatName + sizeof kPrefix - 1
                                                                       : threatName;
}

void AppendMember(std::string& out, const char* key, long long value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

// Ends an object with what became of its file or value and the place that
// goes with it, if any: where a carrier was moved, or the hive's backup.
// The system's words for a failure follow as "reason".
void EndWithAction(std::string& line, ScanVerdict verdict, const char* key, const char* place,
                   const char* reason = nullptr) {
    line += ",\"action\":\"";
    line += ActionOf(verdict);
    line += '"';
    if (place != nullptr) {
        line += ',';
        AppendPathMembers(line, key, place);
    }
    if (reason != nullptr) {
        line += ",\"reason\":";
        AppendJsonString(line, reason);
    }
    line += '}';
}

}  // namespace

std::string JsonFileLine(const FileOutcome& outcome) {
    std::string line = "{";
    AppendPathMembers(line, "path", outcome.path);
    if (outcome.folder) line += ",\"folder\":true";
    line += ",\"threat\":";
    if (outcome.threatName != nullptr) AppendJsonString(line, ThreatOf(outcome.threatName));
    else line += "null";
    EndWithAction(line, outcome.verdict, "moved_to", outcome.movedTo, outcome.reason);
    return line;
}

std::string JsonRegistryLine(const RegistryOutcome& outcome) {
    std::string line = "{\"registry\":";
    AppendJsonString(line, outcome.value);
    EndWithAction(line, outcome.verdict, "backup", outcome.backupPath);
    return line;
}

std::string JsonSummaryLine(const ScanTotals& totals) {
    std::string line = "{\"summary\":{";
    line += "\"files\":" + std::to_string(totals.files);
    AppendMember(line, "folders", totals.folders);
    AppendMember(line, "infected", totals.infected);
    AppendMember(line, "could_not_open", totals.couldNotOpen);
    AppendMember(line, "unreadable_folders", totals.unreadableFolders);
    AppendMember(line, "gone", totals.gone);
    AppendMember(line, "removed", totals.removed);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, ",\"seconds\":%.3f", totals.seconds);
    line += seconds;
    if (totals.stopSignal != 0) {
        line += ",\"stopped_by\":";
        AppendJsonString(line, totals.stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    }
    line += "}}";
    return line;
}

void JsonReport::FileDone(const FileOutcome& outcome) {
    WriteLine(JsonFileLine(outcome));
}

void JsonReport::RegistryDone(const RegistryOutcome& outcome) {
    WriteLine(JsonRegistryLine(outcome));
}

void JsonReport::WriteLine(std::string line) {
    m_line = std::move(line);
    m_line += '\n';
    std::fputs(m_line.c_str(), m_out.file());
    m_out.Flush();  // a reader following the report sees each line whole
}

void JsonReport::ScanEnded(const ScanTotals& totals) {
    WriteLine(JsonSummaryLine(totals));
}
