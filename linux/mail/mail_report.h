// What the milter tells: each carrier found in a message as a row, an ECS
// document (email.*, the SMTP client, the threat) and a journal record,
// and an outbreak summary by sending client on demand and at the end.
// Every name in it comes from a sender: rows show control characters as
// '?', and the JSON report escapes them.
#pragma once

#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "linux/mail/message_check.h"

class JsonReport;
class SystemJournal;
struct MailKind;

// The SMTP client as the MTA saw it; the HELO name as the client claimed it.
struct SmtpClient {
    std::string ip;
    unsigned port = 0;
    std::string helo;
    std::string login;  // the SASL login, when the client authenticated
};

struct MailEnvelope {
    std::string queueId;
    std::string sender;  // MAIL FROM
    std::vector<std::string> recipients;
    std::string from;  // the From header
    std::string subject;
    std::string messageId;
    const char* direction = "unknown";  // "inbound", "outbound" or "unknown", by the client's network
};

// One carrier in one message, and what became of the message: "rejected",
// "held", or "found" (monitor only: accepted).
struct MailFinding {
    const SmtpClient* client;
    const MailEnvelope* envelope;
    const AttachmentFinding* attachment;
    std::string sha256;
    const char* action;
    std::string quarantineId;  // the message kept whole in the quarantine
    std::string quarantinePath;
};

// A row of the outbreak summary: one sending client, first sender first.
struct ClientTally {
    std::string ip;
    std::string helo;
    std::string login;
    long long messages = 0;
    struct timespec first = {}, last = {};
};

struct MailTotals {
    long long messages = 0;     // judged, or given up on
    long long withCarriers = 0;
    long long rejected = 0;
    long long held = 0;
    long long uncheckedAccepted = 0;
    long long uncheckedRejected = 0;
    long long tempFailed = 0;
    unsigned long long decodedBytes = 0;
};

class MailReport {
public:
    // Any of `rows`, `json` and `journal` may be null.
    MailReport(std::FILE* rows, JsonReport* json, SystemJournal* journal)
        : m_rows(rows), m_json(json), m_journal(journal) {}

    void Finding(const MailFinding& finding);
    // A message that could not be judged now (451): `why` in a few words.
    void TempFailed(const SmtpClient& client, const MailEnvelope& envelope, const std::string& why);
    // A message whose parts could not all be checked: accepted with a
    // header saying so, or rejected.
    void Unchecked(const SmtpClient& client, const MailEnvelope& envelope, const std::vector<std::string>& what,
                   bool rejected);
    // Each message judged, once, after its findings: the totals and, for a
    // message with carriers, its sender's row of the outbreak summary.
    void Judged(const SmtpClient& client, bool withCarriers, bool rejected, bool held,
                unsigned long long decodedBytes);

    // The outbreak summary: a table on the rows, and a JSON summary object.
    void Summary();

private:
    void Row(const std::string& text);
    // A message not checked whole, of `kind`, in the rows' `words`, with why.
    void NotChecked(const MailKind& kind, const SmtpClient& client, const MailEnvelope& envelope,
                    const char* words, const std::string& why, const char* outcome);

    std::mutex m_lock;
    std::FILE* m_rows;
    JsonReport* m_json;
    SystemJournal* m_journal;
    MailTotals m_totals;
    std::vector<ClientTally> m_clients;
};
