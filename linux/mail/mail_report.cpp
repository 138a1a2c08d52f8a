/*
 * Turns the milter's events into up to three outputs, each of them optional: a timestamped text
 * row, an ECS JSON line and a journal record with a fixed MESSAGE_ID. Finding reports one carrier.
 * TempFailed and Unchecked report messages that were not checked whole, through the shared
 * NotChecked. Judged keeps running totals and, for messages with carriers, one tally per sending
 * client, which Summary then prints. Every public method takes m_lock first, so Row and
 * NotChecked, which take no lock of their own, only run under it, and lines from different threads
 * never interleave.
 */
#include "linux/mail/mail_report.h"

#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/reports/row_text.h"
#include "linux/reports/system_journal.h"
#include "linux/shared/evidence.h"

// The milter's kinds of event, each with the journal's MESSAGE_ID that the
// catalog explains.
struct MailKind {
    // The action text written as event.action and FIXTARNEL_ACTION, and the key that KindOf
    // matches.
    const char* action;
    // A fixed identifier per kind for the journal's MESSAGE_ID field, so that one catalog entry
    // can explain every record of that kind.
    const char* messageId;
    // The journal's PRIORITY as text, on the syslog scale: "4" (warning) for findings and
    // unchecked messages, "3" (error) for deferrals.
    const char* priority;
};

namespace {

// Written in place of a client address when the MTA gave none, in rows and journal text, and used
// as the tally key for such mail in Judged.
constexpr char kThisMachine[] = "this machine";

// The three outcomes a Finding can carry, matched by their action text.
constexpr MailKind kMailKinds[] = {
    {"rejected", "c8f709b2da664565999971a9a77e5e7d", "4"},
    {"held", "6738724211d744d1bd6dfb20392d9f23", "4"},
    {"found", "7baf5170ac75450399855229612cdd0a", "4"},  // monitor only: accepted
};
// Used only by TempFailed, through NotChecked.
constexpr MailKind kTempFailed = {"tempfailed", "11a13ed2824d412db1ca259c446774eb", "3"};
// Used only by Unchecked, for accepted and rejected messages alike; the outcome field tells them
// apart.
constexpr MailKind kUnchecked = {"not-fully-checked", "8c26f384a349463b9991a194a6fa967c", "4"};

// A linear match on the text, not on the pointer. An action that is not listed gets the first
// entry, "rejected", together with its id and priority.
const MailKind& KindOf(const char* action) {
    for (const MailKind& kind : kMailKinds)
        if (std::string(kind.action) == action) return kind;
    return kMailKinds[0];
}

// Wall-clock time, so a tally's first and last times read as calendar times in the summary.
struct timespec NowTimespec() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Repackages seconds and nanoseconds as the FileTime that IsoTime and EcsDocument::Time take.
FileTime TimeOf(const struct timespec& when) {
    return {when.tv_sec, static_cast<std::uint32_t>(when.tv_nsec), true};
}

// The client and the message as ECS names them.
void AddMailFields(EcsDocument& document, const SmtpClient& client, const MailEnvelope& envelope) {
    // Mail submitted on this machine (Postfix's non_smtpd_milters) has no
    // client address.
    if (!client.ip.empty()) {
        // The same address goes under both ECS names, so that queries on either field find it.
        document.Text("client.ip", client.ip);
        document.Text("source.ip", client.ip);
    }
    // A port of 0 means the MTA gave none, so no port field is written.
    if (client.port != 0) {
        document.Number("client.port", client.port);
        document.Number("source.port", client.port);
    }
    // The HELO name is whatever the client calls itself, as a workstation is.
    if (!client.helo.empty()) {
        document.Text("client.domain", client.helo);
        // Marks that client.domain holds the name the client gave in HELO.
        document.Flag("fixtarnel.client.helo_claimed", true);
    }
    if (!client.login.empty()) document.Text("client.user.name", client.login);
    if (!envelope.queueId.empty()) document.Text("email.local_id", envelope.queueId);
    if (!envelope.sender.empty()) document.Text("email.sender.address", envelope.sender);
    // From is a single address here, sent as a one-element list.
    if (!envelope.from.empty()) document.Texts("email.from.address", {envelope.from.c_str()});
    if (!envelope.recipients.empty()) document.Texts("email.to.address", envelope.recipients);
    if (!envelope.subject.empty()) document.Text("email.subject", envelope.subject);
    if (!envelope.messageId.empty()) document.Text("email.message_id", envelope.messageId);
    // Always written; it keeps its default, "unknown", unless the envelope set it.
    document.Text("email.direction", envelope.direction);
}

// For example, no address, HELO "pc1" and login "bob" give "client this machine (HELO pc1) login
// bob". The sender chose the HELO and the login, so both pass through EscapedName.
std::string ClientWords(const SmtpClient& client) {
    std::string words = "client " + (client.ip.empty() ? std::string(kThisMachine) : client.ip);
    if (!client.helo.empty()) words += " (HELO " + EscapedName(client.helo.c_str()) + ")";
    if (!client.login.empty()) words += " login " + EscapedName(client.login.c_str());
    return words;
}

// Adds each client and envelope field only when it is non-empty. The port and the recipients are
// not among them.
void AddJournalClient(SystemJournal::Fields& fields, const SmtpClient& client, const MailEnvelope& envelope) {
    if (!client.ip.empty()) fields.emplace_back("FIXTARNEL_CLIENT_IP", client.ip);
    if (!client.helo.empty()) fields.emplace_back("FIXTARNEL_CLIENT_HELO", client.helo);
    if (!client.login.empty()) fields.emplace_back("FIXTARNEL_CLIENT_USER", client.login);
    if (!envelope.sender.empty()) fields.emplace_back("FIXTARNEL_MAIL_SENDER", envelope.sender);
    if (!envelope.messageId.empty()) fields.emplace_back("FIXTARNEL_MAIL_MESSAGE_ID", envelope.messageId);
    if (!envelope.queueId.empty()) fields.emplace_back("FIXTARNEL_MAIL_QUEUE_ID", envelope.queueId);
}

// {"encrypted: a.zip/x", "damaged archive: b.zip"} gives "encrypted: a.zip/x; damaged archive:
// b.zip"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// Who reports mail: dashboards filter the filter's documents by dataset.
const ReportSource& MailSource() {
    // Built on the first call, as a function-local static whose initialization C++ makes
    // thread-safe. It copies ThisReportSource and changes only the dataset.
    static const ReportSource source = [] {
        ReportSource mail = ThisReportSource();
        mail.dataset = "fixtarnel.mail";
        return mail;
    }();
    return source;
}

}  // namespace

// Callers hold m_lock. Each row is the ISO time, a tab and the text, and it is flushed at once, so
// a reader of the file sees it immediately.
void MailReport::Row(const std::string& text) {
    if (m_rows == nullptr) return;
    const std::string row = IsoTime(Now()) + '\t' + text + '\n';
    std::fputs(row.c_str(), m_rows);
    std::fflush(m_rows);
}

void MailReport::Finding(const MailFinding& finding) {
    // All three pointers are dereferenced without a check, so a finding must have every one of
    // them set.
    const SmtpClient& client = *finding.client;
    const MailEnvelope& envelope = *finding.envelope;
    const AttachmentFinding& attachment = *finding.attachment;
    const char* threat = ThreatOf(attachment.threat.c_str());
    std::lock_guard<std::mutex> hold(m_lock);

    // For example: "client this machine\tdoc.zip/x.exe\t<threat>, message held, kept as <id>". The
    // same words become the JSON message.
    std::string words =
        ClientWords(client) + '\t' + EscapedName(attachment.name.c_str()) + '\t' + threat + ", message " + finding.action;
    if (!finding.quarantineId.empty()) words += ", kept as " + finding.quarantineId;
    Row(words);

    if (m_json != nullptr) {
        EcsDocument document;
        AddEventFields(document, MailSource(), "alert", "email", finding.action, true);
        document.Text("message", words);
        AddMailFields(document, client, envelope);
        EcsDocument file;
        file.Text("file.name", attachment.name);
        file.Number("file.size", static_cast<long long>(attachment.size));
        file.Text("file.hash.sha256", finding.sha256);
        // The one attachment, as the only object in email.attachments, with its name, size and
        // SHA-256.
        document.Objects("email.attachments", {file});
        AddThreat(document, threat);
        if (!finding.quarantineId.empty()) {
            document.Text("fixtarnel.quarantine.id", finding.quarantineId);
            document.Path("fixtarnel.quarantine.path", finding.quarantinePath.c_str(), "fixtarnel.quarantine.path_base64");
        }
        m_json->WriteLine(document.Line());
    }
    if (m_journal != nullptr) {
        // The MESSAGE_ID and PRIORITY come from the finding's action.
        const MailKind& kind = KindOf(finding.action);
        SystemJournal::Fields fields = {
            {"MESSAGE", ClientWords(client) + ": " + threat + " in " + attachment.name + ", message " + finding.action},
            {"MESSAGE_ID", kind.messageId},
            {"PRIORITY", kind.priority},
            {"FIXTARNEL_ACTION", finding.action},
            {"FIXTARNEL_THREAT", threat},
            {"FIXTARNEL_ATTACHMENT", attachment.name},
            {"FIXTARNEL_FILE_HASH", finding.sha256}};
        AddJournalClient(fields, client, envelope);
        if (!finding.quarantineId.empty()) fields.emplace_back("FIXTARNEL_QUARANTINE_ID", finding.quarantineId);
        m_journal->Record(fields);
    }

}

// Every call counts one message and adds its decoded bytes. Only messages with carriers reach the
// rejected and held counts and the sender tallies.
void MailReport::Judged(const SmtpClient& client, bool withCarriers, bool rejected, bool held,
                        unsigned long long decodedBytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_totals.messages;
    m_totals.decodedBytes += decodedBytes;
    if (!withCarriers) return;
    ++m_totals.withCarriers;
    if (rejected) ++m_totals.rejected;
    if (held) ++m_totals.held;
    const struct timespec now = NowTimespec();
    // Tallies are keyed by address alone, so one client using several HELO names still gets a
    // single row.
    const std::string ip = client.ip.empty() ? kThisMachine : client.ip;
    // A linear search. A known sender keeps the first non-empty HELO and login it was seen with;
    // an empty one is filled in by a later message.
    for (ClientTally& known : m_clients) {
        if (known.ip != ip) continue;
        ++known.messages;
        known.last = now;
        if (known.helo.empty()) known.helo = client.helo;
        if (known.login.empty()) known.login = client.login;
        return;
    }
    // A new sender is appended, which keeps m_clients in order of first carrier. It starts at one
    // message, with first and last both set to now.
    m_clients.push_back({ip, client.helo, client.login, 1, now, now});
}

// Counts the message among all messages as well, since a deferred message is given up on.
void MailReport::TempFailed(const SmtpClient& client, const MailEnvelope& envelope, const std::string& why) {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_totals.messages;
    ++m_totals.tempFailed;
    NotChecked(kTempFailed, client, envelope, "message not checked, deferred (451)", why, nullptr);
}

void MailReport::Unchecked(const SmtpClient& client, const MailEnvelope& envelope,
                           const std::vector<std::string>& what, bool rejected) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The condition picks which counter to increase; the message total is left as it is.
    ++(rejected ? m_totals.uncheckedRejected : m_totals.uncheckedAccepted);
    NotChecked(kUnchecked, client, envelope,
               rejected ? "message not fully checked, rejected" : "message not fully checked, accepted", Joined(what),
               rejected ? "rejected" : "accepted");
}

// Runs under the caller's m_lock and serves both TempFailed and Unchecked.
void MailReport::NotChecked(const MailKind& kind, const SmtpClient& client, const MailEnvelope& envelope,
                            const char* words, const std::string& why, const char* outcome) {
    // The reason can carry names that a sender chose, so the row escapes it.
    Row(ClientWords(client) + '\t' + words + ": " + EscapedName(why.c_str()));
    if (m_json != nullptr) {
        EcsDocument document;
        AddEventFields(document, MailSource(), "event", "email", kind.action, false);
        document.Text("message", client.ip + ": " + words + ": " + why);
        document.Text("event.reason", why);
        document.Text("fixtarnel.mail.outcome", outcome);
        AddMailFields(document, client, envelope);
        m_json->WriteLine(document.Line());
    }
    if (m_journal != nullptr) {
        SystemJournal::Fields fields = {{"MESSAGE", ClientWords(client) + ": " + words + ": " + why},
                                        {"MESSAGE_ID", kind.messageId},
                                        {"PRIORITY", kind.priority},
                                        {"FIXTARNEL_ACTION", kind.action},
                                        {"FIXTARNEL_REASON", why}};
        AddJournalClient(fields, client, envelope);
        m_journal->Record(fields);
    }
}

// Totals and tallies only ever grow. Summary reads them without resetting, so each call reports
// everything since construction.
void MailReport::Summary() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_rows != nullptr) {
        std::string table = "Senders of carriers, in the order they began:\n";
        // Tab-separated, one line per sender, in the same order as m_clients.
        table += "CLIENT\tHELO\tLOGIN\tMESSAGES\tFIRST\tLAST\n";
        for (const ClientTally& client : m_clients)
            table += client.ip + '\t' + EscapedName(client.helo.c_str()) + '\t' + EscapedName(client.login.c_str()) + '\t' +
                     GroupedCount(client.messages) + '\t' + IsoTime(TimeOf(client.first)) + '\t' +
                     IsoTime(TimeOf(client.last)) + '\n';
        // "not fully checked" adds the accepted and rejected counts together; for example, 3 and 2
        // give 5.
        table += GroupedCount(m_totals.messages) + " messages: " + GroupedCount(m_totals.withCarriers) +
                 " with carriers, " + GroupedCount(m_totals.uncheckedAccepted + m_totals.uncheckedRejected) +
                 " not fully checked, " + GroupedCount(m_totals.tempFailed) + " deferred.\n";
        std::fputs(table.c_str(), m_rows);
        std::fflush(m_rows);
    }
    // With no JSON report, the table is all that Summary writes.
    if (m_json == nullptr) return;
    EcsDocument document;
    AddEventFields(document, MailSource(), "event", "email", "mail-summary", true);
    document.Text("message", GroupedCount(m_totals.messages) + " messages, " + GroupedCount(m_totals.withCarriers) +
                                 " with carriers, from " + GroupedCount(static_cast<long long>(m_clients.size())) +
                                 " clients");
    document.Number("fixtarnel.summary.messages", m_totals.messages);
    document.Number("fixtarnel.summary.with_carriers", m_totals.withCarriers);
    document.Number("fixtarnel.summary.rejected", m_totals.rejected);
    document.Number("fixtarnel.summary.held", m_totals.held);
    document.Number("fixtarnel.summary.not_fully_checked_accepted", m_totals.uncheckedAccepted);
    document.Number("fixtarnel.summary.not_fully_checked_rejected", m_totals.uncheckedRejected);
    document.Number("fixtarnel.summary.deferred", m_totals.tempFailed);
    document.Number("fixtarnel.summary.decoded_bytes", static_cast<long long>(m_totals.decodedBytes));
    // One object per client, in table order. HELO and login are omitted when they are empty.
    std::vector<EcsDocument> rows(m_clients.size());
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        rows[i].Text("client", m_clients[i].ip);
        if (!m_clients[i].helo.empty()) rows[i].Text("helo", m_clients[i].helo);
        if (!m_clients[i].login.empty()) rows[i].Text("login", m_clients[i].login);
        rows[i].Number("messages", m_clients[i].messages);
        rows[i].Time("first", TimeOf(m_clients[i].first));
        rows[i].Time("last", TimeOf(m_clients[i].last));
    }
    document.Objects("fixtarnel.summary.senders", rows);
    m_json->WriteLine(document.Line());
}
