/*
 * Reports each file outcome, registry value, loss of file events, restore and scan end as one
 * record to the systemd journal, over a datagram socket, in its native protocol. Each outcome maps
 * to a Kind that supplies its MESSAGE_ID and PRIORITY, and each method gathers its fields into a
 * list. Send adds SYSLOG_IDENTIFIER, serializes the list with JournalDatagram and sends it to the
 * socket path given to Open. Failed sends are counted rather than stopping the scan, and the count
 * is reported when the object is destroyed.
 */
#include "linux/reports/system_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/reports/json_report.h"
#include "linux/shared/writer.h"

namespace {

// The kinds of event, each with the MESSAGE_ID the catalog explains and
// the syslog priority it is logged at.
struct Kind {
    const char* messageId;
    const char* priority;
};
// Priorities are syslog levels: 3 error, 4 warning, 5 notice, 6 info.
constexpr Kind kFound = {"90531f1f06aa461b82aaaa6705f52b41", "4"};  // left in place: a dry run
constexpr Kind kDeleted = {"4d570be9a9334949ab2cc80dedfcceb5", "4"};
constexpr Kind kMoved = {"668e0dbe99874ed59934845325c8dd27", "4"};
constexpr Kind kNotRemoved = {"f537c5288ab94dbf9d3d5e130d47ee40", "3"};
constexpr Kind kCouldNotOpen = {"d31a76e76bef40fb8d75adeb67448a28", "4"};
constexpr Kind kFolderUnreadable = {"79ae90e0256d486bbddbd0c640e78dea", "4"};
constexpr Kind kMissing = {"b40278e636b74faaa5a32826d1037229", "4"};
constexpr Kind kGone = {"28708001c3fd4dc2b5ae903347f7e80c", "5"};  // another process took it first
constexpr Kind kRestored = {"8f321e9b12994989965cbf4d5fe05804", "5"};
constexpr Kind kNotRestored = {"a7344a86df1f44debcce521570a9472f", "3"};
constexpr Kind kEventsLost = {"9a3aa2ea5cfb446687062017ea99ed7c", "3"};
constexpr Kind kStartupValue = {"7d3be76af8e14efa944139aed6832f73", "4"};  // in a Windows disk's registry
constexpr Kind kScanEnded = {"b0882e8aa3c1481c941503f9421f4ccb", "6"};  // its priority as it went

// Clean and CouldNotOpen both reach kCouldNotOpen, the fallback after the switch.
const Kind& KindOf(ScanVerdict verdict) {
    switch (verdict) {
    case ScanVerdict::Deleted:
        return kDeleted;
    case ScanVerdict::Moved:
        return kMoved;
    case ScanVerdict::Found:
        return kFound;
    case ScanVerdict::RemoveFailed:
    case ScanVerdict::PendingRestart:
        return kNotRemoved;
    case ScanVerdict::Gone:
        return kGone;
    case ScanVerdict::CouldNotOpen:
    case ScanVerdict::Clean:
        break;
    }
    return kCouldNotOpen;
}

const Kind& KindOf(const FileOutcome& outcome) {
    // Missing is checked before folder, and folder before the verdict, so a missing folder is
    // logged as missing.
    if (outcome.missing) return kMissing;
    if (outcome.folder) return kFolderUnreadable;
    return KindOf(outcome.verdict);
}

// One record in the native protocol: KEY=VALUE lines, and a value holding a
// line end as KEY, a line end, its length (64 bits, little-endian) and its
// bytes.
std::string JournalDatagram(const std::vector<std::pair<const char*, std::string>>& fields) {
    std::string datagram;
    for (const auto& [key, value] : fields) {
        datagram += key;
        // A value without a line end goes as KEY=VALUE. A value with one goes as KEY, a newline,
        // its size in 8 bytes lowest first, then its bytes: "a\nb" has its size written as 03
        // followed by seven zero bytes.
        if (value.find('\n') == std::string::npos) {
            datagram += '=';
        } else {
            datagram += '\n';
            std::uint64_t length = value.size();
            for (int byte = 0; byte < 8; ++byte, length >>= 8) datagram += static_cast<char>(length & 0xFF);
        }
        datagram += value;
        datagram += '\n';
    }
    return datagram;
}

}  // namespace

bool StdoutIsJournal() {
    // The journal sets JOURNAL_STREAM to the "device:inode" of the stream it reads. Standard
    // output counts as the journal only when both numbers parse and match it.
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    return platform::g_platform.standardOutputIs({device, inode});
}

std::unique_ptr<SystemJournal> SystemJournal::Open(bool guard, const char* socketPath) {
    // Without a socket no journal object is made and the caller gets null; the reason is printed
    // here.
    const platform::Handle socket = platform::g_platform.openDatagramSocket();
    if (socket == platform::kNoHandle) {
        std::fprintf(stderr, "fixtarnel: cannot reach the systemd journal: %s\n", std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<SystemJournal>(new SystemJournal(socket, socketPath, guard));
}

SystemJournal::~SystemJournal() {
    platform::g_platform.close(m_socket);
    // Send has already reported the first failure, so the total is printed here only when more
    // than one record was lost.
    if (m_unsent > 1) std::fprintf(stderr, "fixtarnel: %llu records were not sent to the journal\n", m_unsent);
}

void SystemJournal::Send(const Fields& fields) {
    // Copied so that SYSLOG_IDENTIFIER can be added without changing the caller's list.
    Fields all = fields;
    all.emplace_back("SYSLOG_IDENTIFIER", "fixtarnel");
    const std::string datagram = JournalDatagram(all);
    if (platform::g_platform.sendDatagram(m_socket, m_path.c_str(), datagram.data(), datagram.size()))
        return;
    // Only the first failure prints, using errno from the failed send; later failures are just
    // counted for the destructor.
    if (m_unsent++ == 0)
        std::fprintf(stderr, "fixtarnel: cannot reach the systemd journal at '%s': %s\n", m_path.c_str(),
                     std::strerror(errno));
}

void SystemJournal::FileDone(const FileOutcome& outcome) {
    const Kind& kind = KindOf(outcome);
    const char* action = outcome.missing ? "missing" : ActionName(outcome.verdict);
    // The path is shown as given, not made absolute, and a hyphenated action reads as words:
    // not-removed becomes "not removed".
    std::string message = std::string(outcome.path) + ": ";
    if (outcome.threatName != nullptr) message += std::string(ThreatOf(outcome.threatName)) + ' ';
    std::string words = outcome.folder ? "folder could not be read" : action;
    std::replace(words.begin(), words.end(), '-', ' ');
    message += words;
    if (outcome.movedTo != nullptr) message += std::string(" to ") + outcome.movedTo;
    // A missing file has its own word, so its reason stays out of the message but still goes in
    // FIXTARNEL_REASON.
    if (outcome.reason != nullptr && !outcome.missing) message += std::string(" (") + outcome.reason + ')';
    if (outcome.writer != nullptr) message += ", " + BriefWriter(*outcome.writer);
    Fields fields = {{"MESSAGE", message},
                     {"MESSAGE_ID", kind.messageId},
                     {"PRIORITY", kind.priority},
                     {"FIXTARNEL_PATH", outcome.path},
                     {"FIXTARNEL_ACTION", action}};
    // The threat, hash, quarantine id, reason and writer fields are added only when the outcome
    // carries them.
    if (outcome.threatName != nullptr) fields.emplace_back("FIXTARNEL_THREAT", ThreatOf(outcome.threatName));
    if (outcome.evidence != nullptr && !outcome.evidence->sha256.empty())
        fields.emplace_back("FIXTARNEL_FILE_HASH", outcome.evidence->sha256);
    if (outcome.quarantineId != nullptr) fields.emplace_back("FIXTARNEL_QUARANTINE_ID", outcome.quarantineId);
    if (outcome.reason != nullptr) fields.emplace_back("FIXTARNEL_REASON", outcome.reason);
    if (outcome.writer != nullptr)
        for (const WriterField& field : WriterFields(*outcome.writer))
            fields.emplace_back(field.journalName, field.text);
    Send(fields);
}

void SystemJournal::ScanEnded(const ScanTotals& totals) {
    // As the exit status says: a guard ends well when it is stopped, a scan
    // when it ran to its end and left nothing undone.
    const bool success = m_guard ? totals.stopSignal != 0 : totals.stopSignal == 0 && !LeftUndone(totals);
    // A failed run logs at 3, a successful run that found carriers at 4, and any other run at
    // kScanEnded's 6.
    const char* priority = !success ? "3" : totals.infected > 0 ? "4" : kScanEnded.priority;
    const auto count = [](std::int64_t value) { return std::to_string(value); };
    // For example: "scan ended: 3 files, 1 carriers, 1 removed, 0 not removed, 0 unreadable, 0
    // missing".
    std::string message = std::string(m_guard ? "guard stopped" : totals.stopSignal != 0 ? "scan stopped" : "scan ended") +
                          ": " + count(totals.files) + " files, " + count(totals.infected) + " carriers, " +
                          count(totals.removed) + " removed, " + count(totals.notRemoved) + " not removed, " +
                          count(totals.couldNotOpen + totals.unreadableFolders) + " unreadable, " +
                          count(totals.missing) + " missing";
    Send({{"MESSAGE", message},
          {"MESSAGE_ID", kScanEnded.messageId},
          {"PRIORITY", priority},
          {"FIXTARNEL_ACTION", "scan-summary"},
          {"FIXTARNEL_OUTCOME", success ? "success" : "failure"},
          {"FIXTARNEL_FILES", count(totals.files)},
          {"FIXTARNEL_FOLDERS", count(totals.folders)},
          {"FIXTARNEL_INFECTED", count(totals.infected)},
          {"FIXTARNEL_REMOVED", count(totals.removed)},
          {"FIXTARNEL_NOT_REMOVED", count(totals.notRemoved)},
          {"FIXTARNEL_UNREADABLE", count(totals.couldNotOpen + totals.unreadableFolders)},
          {"FIXTARNEL_MISSING", count(totals.missing)}});
}

void SystemJournal::RegistryDone(const RegistryOutcome& outcome) {
    const char* action = ActionName(outcome.verdict);
    Send({{"MESSAGE", std::string(outcome.value) + ": start-up value " + action},
          {"MESSAGE_ID", kStartupValue.messageId},
          {"PRIORITY", outcome.verdict == ScanVerdict::RemoveFailed ? "3" : kStartupValue.priority},
          {"FIXTARNEL_REGISTRY_VALUE", outcome.value},
          {"FIXTARNEL_ACTION", action}});
}

void SystemJournal::EventsLost() {
    Send({{"MESSAGE", "the kernel dropped file events; the watched folders are scanned again"},
          {"MESSAGE_ID", kEventsLost.messageId},
          {"PRIORITY", kEventsLost.priority},
          {"FIXTARNEL_ACTION", "events-lost"}});
}

void SystemJournal::Restored(const QuarantineRecord& record, bool restored, const char* reason) {
    // A failed restore logs at error, under its own MESSAGE_ID.
    const Kind& kind = restored ? kRestored : kNotRestored;
    std::string message = record.originalPath + ": " + record.threat + (restored ? " restored" : " not restored");
    // The reason follows a colon in the message and is also sent as FIXTARNEL_REASON.
    if (reason != nullptr) message += std::string(": ") + reason;
    Fields fields = {{"MESSAGE", message},
          {"MESSAGE_ID", kind.messageId},
          {"PRIORITY", kind.priority},
          {"FIXTARNEL_PATH", record.originalPath},
          {"FIXTARNEL_THREAT", record.threat},
          {"FIXTARNEL_ACTION", restored ? "restored" : "not-restored"},
          {"FIXTARNEL_FILE_HASH", record.evidence.sha256},
          {"FIXTARNEL_QUARANTINE_ID", record.id}};
    if (reason != nullptr) fields.emplace_back("FIXTARNEL_REASON", reason);
    Send(fields);
}
