#include "cli/json_report.h"

#include <signal.h>

#include <cstring>

#include "cli/json_text.h"
#include "cli/terminal_view.h"
#include "cli/writers.h"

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
void EndWithAction(std::string& line, ScanVerdict verdict, const char* key, const char* place) {
    line += ",\"action\":\"";
    line += ActionOf(verdict);
    line += '"';
    if (place != nullptr) {
        line += ',';
        AppendPathMembers(line, key, place);
    }
    line += '}';
}

std::string& AppendStringMember(std::string& out, const char* key, const std::string& value) {
    out += '"';
    out += key;
    out += "\":";
    AppendJsonString(out, value.c_str());
    return out;
}

// Who wrote the carrier, in the Elastic Common Schema's terms: the process,
// the user it wrote as, and for a file server's client the client. The
// file's owner is there whatever else is known.
void AppendWriterMembers(std::string& line, const Writer& writer) {
    if (writer.pid != 0) {
        line += ",\"process\":{\"pid\":" + std::to_string(writer.pid);
        if (!writer.command.empty()) AppendStringMember(line += ',', "name", writer.command);
        if (!writer.executable.empty()) AppendStringMember(line += ',', "executable", writer.executable);
        line += '}';
    }
    if (writer.uid >= 0) {
        AppendStringMember(line += ",\"user\":{", "id", std::to_string(writer.uid));
        if (!writer.userName.empty()) AppendStringMember(line += ',', "name", writer.userName);
        line += '}';
    }
    if (!writer.clientIp.empty()) {
        AppendStringMember(line += ",\"client\":{", "ip", writer.clientIp);
        line += ",\"port\":" + std::to_string(writer.clientPort);
        if (!writer.workstation.empty()) AppendStringMember(line += ',', "domain", writer.workstation);
        if (!writer.clientUser.empty()) AppendStringMember(line += ",\"user\":{", "name", writer.clientUser) += '}';
        line += '}';
    }
    AppendStringMember(line += ",\"file\":{", "uid", std::to_string(writer.fileOwnerUid));
    if (!writer.fileOwnerName.empty()) AppendStringMember(line += ',', "owner", writer.fileOwnerName);
    line += '}';
    if (!writer.whyUnknown.empty()) AppendStringMember(line += ',', "writer_unknown", writer.whyUnknown);
}

void AppendOutbreak(std::string& line, const std::vector<WriterTally>& writers) {
    line += ",\"writers\":[";
    for (std::size_t i = 0; i < writers.size(); ++i) {
        if (i > 0) line += ',';
        AppendStringMember(line += '{', "client", writers[i].client);
        AppendStringMember(line += ',', "user", writers[i].user);
        line += ",\"carriers\":" + std::to_string(writers[i].carriers);
        AppendStringMember(line += ',', "first", RowTime(writers[i].first));
        AppendStringMember(line += ',', "last", RowTime(writers[i].last));
        line += '}';
    }
    line += ']';
}

}  // namespace

std::string JsonFileLine(const FileOutcome& outcome) {
    std::string line = "{";
    AppendPathMembers(line, "path", outcome.path);
    line += ",\"threat\":";
    if (outcome.threatName != nullptr) AppendJsonString(line, ThreatOf(outcome.threatName));
    else line += "null";
    EndWithAction(line, outcome.verdict, "moved_to", outcome.movedTo);
    if (outcome.writer != nullptr) {
        line.pop_back();
        AppendWriterMembers(line, *outcome.writer);
        line += '}';
    }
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
    AppendMember(line, "removed", totals.removed);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, ",\"seconds\":%.3f", totals.seconds);
    line += seconds;
    if (totals.stopSignal != 0) {
        line += ",\"stopped_by\":";
        AppendJsonString(line, totals.stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    }
    if (totals.writers != nullptr) AppendOutbreak(line, *totals.writers);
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
    std::fputs(m_line.c_str(), m_out);
    std::fflush(m_out);  // a reader following the report sees each line whole
}

void JsonReport::ScanEnded(const ScanTotals& totals) {
    WriteLine(JsonSummaryLine(totals));
}

bool JsonReport::Close() {
    const bool written = std::fflush(m_out) == 0 && std::ferror(m_out) == 0;
    if (m_out == stdout) return written;
    return std::fclose(m_out) == 0 && written;
}
