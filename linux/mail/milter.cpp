/*
 * Connects libmilter's callbacks for each connection to the judging of whole messages. Negotiate
 * allocates a Session for each SMTP connection and stores it as the context's private data.
 * Connect, Helo, MailFrom and Recipient fill in its client and envelope, and Header and Body
 * rebuild the raw message within the byte limit. EndOfMessage hands the message to JudgeInChild
 * and turns the outcome into a reject, a tempfail, a hold or an accept with the check header.
 * Abort resets the message, and Close frees the Session. RunMilter fills the global g_run that
 * every callback reads, sets up signals and the summary thread, then hands control to smfi_main.
 */
#include "linux/mail/milter.h"

#include <arpa/inet.h>
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "linux/mail/judge_child.h"
#include "linux/quarantine/quarantine.h"
#include "linux/reports/json_report.h"
#include "linux/shared/evidence.h"
#include "platform/platform.h"

const char kCheckHeader[] = "X-FixTarnel";

namespace {

// Reply texts and header values carry names the sender chose: kept to
// printable ASCII and this length, with '%' doubled for the MTA.
constexpr std::size_t kMaxWords = 200;
constexpr char kVersion[] = "fixtarnel " FIXTARNEL_VERSION;

// The run's settings and reports, which libmilter's callbacks reach only
// through globals.
struct Run {
    const MilterSettings* settings;
    bool monitorOnly;
    const Quarantine* quarantine;
    MailReport* report;
};
// Written once by RunMilter before smfi_main starts any callback, and only read afterwards.
Run g_run;

// One SMTP connection, and the message in hand on it.
struct Session {
    // Set in Negotiate to the agreed steps; Continue and Header test its SMFIP_NR_* and
    // SMFIP_HDR_LEADSPC bits.
    unsigned long steps = 0;  // the protocol steps the MTA agreed to, SMFIP_*
    SmtpClient client;
    MailEnvelope envelope;
    std::string message;  // headers, an empty line, the body
    // Whether the blank line between headers and body has been collected: Body adds it before the
    // first chunk, and EndOfMessage adds it when no chunk came.
    bool bodyStarted = false;
    // Set by Collect once the limit is passed; from then on message stays empty until NewMessage.
    bool tooLarge = false;
    // How many check headers the message arrived with, so that MarkChecked can delete each one
    // before adding its own.
    int incomingCheckHeaders = 0;

    // Resets what belongs to one message and leaves the client alone, since one connection can
    // send several messages; called at MAIL FROM and on abort.
    void NewMessage() {
        envelope = MailEnvelope();
        message.clear();
        bodyStarted = false;
        tooLarge = false;
        incomingCheckHeaders = 0;
    }
};

// Null when Negotiate could not allocate the Session, or after Close; the callbacks that need it
// answer SMFIS_TEMPFAIL then.
Session* SessionOf(SMFICTX* context) {
    return static_cast<Session*>(smfi_getpriv(context));
}

// What a callback answers: nothing at all where the MTA agreed to wait
// for no reply.
sfsistat Continue(SMFICTX* context, unsigned long noReplyStep) {
    // A connection without a Session always gets SMFIS_CONTINUE here.
    const Session* session = SessionOf(context);
    return session != nullptr && (session->steps & noReplyStep) != 0 ? SMFIS_NOREPLY : SMFIS_CONTINUE;
}

// Each byte outside 0x20..0x7e becomes '?', and only the first kMaxWords bytes are kept, with
// "..." after them when more came. For a reply '%' is doubled, so "50%\x01" gives "50%%?" for a
// reply and "50%?" for a header.
std::string Words(const std::string& text, bool forReply) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMaxWords; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        if (c == '%' && forReply) out += '%';
    }
    if (text.size() > kMaxWords) out += "...";
    return out;
}

void Reply(SMFICTX* context, const char* code, const char* extended, const std::string& text) {
    std::string words = Words(text, true);
    smfi_setreply(context, const_cast<char*>(code), const_cast<char*>(extended), words.data());
}

// "<ann@example.org>" as the address alone.
std::string Address(const char* text) {
    std::string address = text != nullptr ? text : "";
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = address.substr(1, address.size() - 2);
    return address;
}

std::string Trimmed(const char* text) {
    std::string value = text != nullptr ? text : "";
    // Whitespace alone gives an empty string; " Re: hi\r\n" gives "Re: hi".
    const std::size_t start = value.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    const std::size_t end = value.find_last_not_of(" \t\r\n");
    return value.substr(start, end - start + 1);
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    // "; " goes between parts, never before the first: {"a", "b"} gives "a; b".
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

sfsistat Negotiate(SMFICTX* context, unsigned long offeredActions, unsigned long offeredSteps, unsigned long,
                   unsigned long, unsigned long* actions, unsigned long* steps, unsigned long* actions2,
                   unsigned long* steps2) {
    // Adding the check header and deleting forged ones are always needed, and holding also needs
    // SMFIF_QUARANTINE; an MTA that does not offer them all gets SMFIS_REJECT here.
    unsigned long wantedActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    if (g_run.settings->action == MilterAction::Hold) wantedActions |= SMFIF_QUARANTINE;
    if ((offeredActions & wantedActions) != wantedActions) return SMFIS_REJECT;
    // Every event not needed is left out, and every event kept is sent
    // without waiting for an answer: the round trips cost more than judging.
    const unsigned long wantedSteps = SMFIP_NOUNKNOWN | SMFIP_NODATA | SMFIP_NOEOH | SMFIP_NR_CONN | SMFIP_NR_HELO |
                                      SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_BODY |
                                      SMFIP_HDR_LEADSPC;
    *actions = wantedActions;
    *steps = offeredSteps & wantedSteps;
    *actions2 = 0;
    *steps2 = 0;
    // Created at the first callback of a connection and owned through the context until Close
    // deletes it.
    auto* session = new (std::nothrow) Session;
    if (session == nullptr) return SMFIS_TEMPFAIL;
    session->steps = *steps;
    smfi_setpriv(context, session);
    return SMFIS_CONTINUE;
}

sfsistat Connect(SMFICTX* context, char*, _SOCK_ADDR* address) {
    Session* session = SessionOf(context);
    if (session == nullptr) return SMFIS_TEMPFAIL;
    // For any family but IPv4 and IPv6, ip stays empty and port is left as it was, and MailFrom
    // then sets no direction.
    char text[INET6_ADDRSTRLEN] = "";
    if (address != nullptr && address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        session->client.port = ntohs(v4->sin_port);
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        session->client.port = ntohs(v6->sin6_port);
    }
    session->client.ip = text;
    return Continue(context, SMFIP_NR_CONN);
}

sfsistat Helo(SMFICTX* context, char* name) {
    if (Session* session = SessionOf(context)) session->client.helo = Trimmed(name);
    return Continue(context, SMFIP_NR_HELO);
}

sfsistat MailFrom(SMFICTX* context, char** arguments) {
    Session* session = SessionOf(context);
    if (session == nullptr) return SMFIS_TEMPFAIL;
    // Each MAIL FROM opens a new message, so whatever the previous message on this connection left
    // behind is dropped first.
    session->NewMessage();
    session->envelope.sender = Address(arguments[0]);
    // Null when the MTA passes no SMTP AUTH login; the login is then empty.
    const char* login = smfi_getsymval(context, const_cast<char*>("{auth_authen}"));
    session->client.login = login != nullptr ? login : "";
    const std::vector<Network>& internal = g_run.settings->internal;
    // With no internal networks configured or no client IP, direction is left unset; otherwise a
    // client inside an internal network sends outbound mail and any other sends inbound.
    if (!internal.empty() && !session->client.ip.empty())
        session->envelope.direction = InNetworks(session->client.ip, internal) ? "outbound" : "inbound";
    return Continue(context, SMFIP_NR_MAIL);
}

sfsistat Recipient(SMFICTX* context, char** arguments) {
    if (Session* session = SessionOf(context)) session->envelope.recipients.push_back(Address(arguments[0]));
    return Continue(context, SMFIP_NR_RCPT);
}

// Appends to the message in hand while it stays within the limit; past
// it, the message is only counted and will be marked as not checked.
void Collect(Session& session, const char* bytes, std::size_t size) {
    if (session.tooLarge) return;
    // With a limit of 1000 and 990 bytes held, a 20-byte chunk marks the message too large, and
    // every later header or chunk is ignored.
    if (session.message.size() + size > g_run.settings->limits.messageBytes) {
        session.tooLarge = true;
        // Swapping with an empty string frees the buffer's capacity, which clear() would keep.
        std::string().swap(session.message);
        return;
    }
    session.message.append(bytes, size);
}

sfsistat Header(SMFICTX* context, char* name, char* value) {
    Session* session = SessionOf(context);
    if (session == nullptr) return SMFIS_TEMPFAIL;
    // Counted whatever the case of the name, since header names compare case-insensitively.
    if (strcasecmp(name, kCheckHeader) == 0) ++session->incomingCheckHeaders;
    MailEnvelope& envelope = session->envelope;
    // Only the first Subject, Message-ID and From are kept for the reports.
    if (envelope.subject.empty() && strcasecmp(name, "Subject") == 0) envelope.subject = Trimmed(value);
    if (envelope.messageId.empty() && strcasecmp(name, "Message-ID") == 0) envelope.messageId = Trimmed(value);
    if (envelope.from.empty() && strcasecmp(name, "From") == 0) envelope.from = Trimmed(value);
    // With the leading space kept, the header is given back as it came.
    const char* separator = (session->steps & SMFIP_HDR_LEADSPC) != 0 ? ":" : ": ";
    // Each header becomes one line ended by CRLF, as in the message the MTA received.
    const std::string line = std::string(name) + separator + value + "\r\n";
    Collect(*session, line.data(), line.size());
    return Continue(context, SMFIP_NR_HDR);
}

sfsistat Body(SMFICTX* context, unsigned char* bytes, size_t size) {
    Session* session = SessionOf(context);
    if (session == nullptr) return SMFIS_TEMPFAIL;
    if (!session->bodyStarted) {
        session->bodyStarted = true;
        // No header callback adds the blank line that ends the headers, so it goes in before the
        // first chunk.
        Collect(*session, "\r\n", 2);
    }
    Collect(*session, reinterpret_cast<const char*>(bytes), size);
    return Continue(context, SMFIP_NR_BODY);
}

// Our header on every message let through; a forged one is removed first.
void MarkChecked(SMFICTX* context, const Session& session, const std::string& words) {
    // smfi_chgheader with a null value deletes the occurrence at that 1-based index; every counted
    // one is deleted, from the last down to the first.
    for (int index = session.incomingCheckHeaders; index >= 1; --index)
        smfi_chgheader(context, const_cast<char*>(kCheckHeader), index, nullptr);
    // The outcome goes through Words without doubling '%', since it becomes a header value, not a
    // reply.
    std::string value = std::string(kVersion) + ": " + Words(words, false);
    smfi_addheader(context, const_cast<char*>(kCheckHeader), value.data());
}

sfsistat Carriers(SMFICTX* context, Session& session, const MessageCheck& check) {
    // The whole message is kept only when a quarantine was given and the filter is not in
    // monitor-only mode.
    const bool keep = g_run.quarantine != nullptr && !g_run.monitorOnly;
    const char* action = g_run.monitorOnly ? "found"
                         : g_run.settings->action == MilterAction::Hold ? "held"
                                                                          : "rejected";
    // EndOfMessage calls this only when there is a carrier, so front() has one; the first carrier
    // names the threat for the quarantine, the reply and the header.
    const AttachmentFinding& first = check.carriers.front();
    const char* threat = ThreatOf(first.threat.c_str());
    std::string id;
    if (keep) {
        // Named by the MTA's queue ID, or "message.eml" when there is none.
        const std::string name = (session.envelope.queueId.empty() ? "message" : session.envelope.queueId) + ".eml";
        // When keeping fails, the error is logged and id stays empty, so the findings carry no
        // quarantine path and the message is still refused or held.
        if (!g_run.quarantine->KeepMessage(session.message, first.threat.c_str(), name, id))
            std::fprintf(stderr, "fixtarnel: cannot keep a message of %s in the quarantine '%s': %s\n",
                         session.client.ip.c_str(), g_run.quarantine->path().c_str(), std::strerror(errno));
    }
    // One finding for each carrier, each with the SHA-256 of its own bytes and with the same
    // action and quarantine path.
    for (const AttachmentFinding& carrier : check.carriers)
        g_run.report->Finding({&session.client, &session.envelope, &carrier,
                               Sha256Hex(carrier.content.data(), carrier.content.size()), action, id,
                               id.empty() ? std::string() : g_run.quarantine->path() + id});
    // Outside monitor-only mode, a message with a carrier is either held or rejected, never both.
    const bool held = !g_run.monitorOnly && g_run.settings->action == MilterAction::Hold;
    const bool rejected = !g_run.monitorOnly && !held;
    g_run.report->Judged(session.client, true, rejected, held, check.decodedBytes);
    const std::string found = std::string(threat) + " in the attachment " + first.name;
    if (rejected) {
        Reply(context, "550", "5.7.1", "Message refused: it carries " + found);
        return SMFIS_REJECT;
    }
    if (held) {
        std::string reason = Words(found, false);
        // The reason goes through Words like the header, and the message is accepted into the
        // MTA's hold queue.
        smfi_quarantine(context, reason.data());
    }
    MarkChecked(context, session, (held ? "held: " : "found, monitor only: ") + found);
    return SMFIS_ACCEPT;
}

sfsistat EndOfMessage(SMFICTX* context) {
    Session* session = SessionOf(context);
    if (session == nullptr) return SMFIS_TEMPFAIL;
    // A message without a body chunk still gets the blank line after its headers.
    if (!session->bodyStarted) Collect(*session, "\r\n", 2);
    const char* queueId = smfi_getsymval(context, const_cast<char*>("i"));
    session->envelope.queueId = queueId != nullptr ? queueId : "";

    MessageCheck check;
    // A message over the limit never reaches the child; it counts as unchecked, which
    // rejectUnchecked may refuse.
    if (session->tooLarge) {
        check.unchecked.push_back("larger than " + std::to_string(g_run.settings->limits.messageBytes) + " bytes");
    } else {
        ChildJudgement judgement = JudgeInChild(session->message, g_run.settings->limits);
        if (judgement.outcome != ChildJudgement::Judged) {
            const std::string why = judgement.outcome == ChildJudgement::TimedOut
                                        ? "not judged within " + std::to_string(g_run.settings->limits.seconds) + " s"
                                        : judgement.whyFailed;
            g_run.report->TempFailed(session->client, session->envelope, why);
            // A failure to judge defers the message with 451 so that the sender retries, except in
            // monitor-only mode, where it is accepted and marked.
            if (g_run.monitorOnly) {
                MarkChecked(context, *session, "not checked: " + why);
                return SMFIS_ACCEPT;
            }
            Reply(context, "451", "4.7.1", "Message not checked for malware now; please try again later");
            return SMFIS_TEMPFAIL;
        }
        check = std::move(judgement.check);
    }
    // Carriers come before unchecked parts, so a message with both is handled as carrying the
    // worm.
    if (!check.carriers.empty()) return Carriers(context, *session, check);
    if (!check.unchecked.empty()) {
        // An incomplete check is refused only when rejectUnchecked is set and the filter is not in
        // monitor-only mode; otherwise the message is accepted with the reasons in its header.
        const bool reject = g_run.settings->rejectUnchecked && !g_run.monitorOnly;
        g_run.report->Unchecked(session->client, session->envelope, check.unchecked, reject);
        g_run.report->Judged(session->client, false, false, false, check.decodedBytes);
        if (reject) {
            Reply(context, "550", "5.7.1", "Message refused: it could not be checked for malware: " + Joined(check.unchecked));
            return SMFIS_REJECT;
        }
        MarkChecked(context, *session, "not fully checked: " + Joined(check.unchecked));
        return SMFIS_ACCEPT;
    }
    g_run.report->Judged(session->client, false, false, false, check.decodedBytes);
    MarkChecked(context, *session, "no carrier found");
    return SMFIS_ACCEPT;
}

sfsistat Abort(SMFICTX* context) {
    // The collected bytes and the envelope go, and the Session stays for the connection's next
    // message.
    if (Session* session = SessionOf(context)) session->NewMessage();
    return SMFIS_CONTINUE;
}

sfsistat Close(SMFICTX* context) {
    // With the pointer cleared after the delete, a later callback on this context finds null, not
    // freed memory.
    delete SessionOf(context);
    smfi_setpriv(context, nullptr);
    return SMFIS_CONTINUE;
}

// SIGUSR1 asks for the outbreak summary while the filter runs.
void* SummaryOnRequest(void* signals) {
    // Each SIGUSR1 taken from the set writes one summary; the loop never ends, so the thread lasts
    // as long as the process.
    for (;;) {
        int signal = 0;
        if (sigwait(static_cast<sigset_t*>(signals), &signal) == 0) g_run.report->Summary();
    }
    return nullptr;
}

// libmilter keeps its listening socket to itself, and writes each reply
// and header change as a small write of its own: over TCP, Nagle's
// algorithm then holds the next one back until the mail server's delayed
// acknowledgement of the last. A connection takes TCP_NODELAY from the
// socket it was accepted on, so it is set there, found among our own
// descriptors as the TCP socket that listens.
void NoDelayOnListeningSockets() {
    // Descriptors 0 to 1023 are probed. A closed number, a socket that does not listen, one that
    // is not a stream, or one that is not IPv4 or IPv6 is skipped.
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0, type = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage address{};
        socklen_t addressSize = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
        size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6))
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

}  // namespace

int RunMilter(const MilterSettings& settings, bool monitorOnly, const Quarantine* quarantine, MailReport& report) {
    // Set first, since every callback reads it.
    g_run = {&settings, monitorOnly, quarantine, &report};
    if (platform::g_platform.effectiveUser() == 0)
        std::fputs("fixtarnel: the mail filter runs as root; it needs no rights: run it as a user of its own, "
                   "as its unit does\n",
                   stderr);
    // Before any thread is started, as StartMessageChecks requires.
    StartMessageChecks();
    // Every thread blocks the signals libmilter's own thread waits for, and
    // SIGUSR1, which the summary's thread waits for.
    static sigset_t summarySignals;
    sigemptyset(&summarySignals);
    sigaddset(&summarySignals, SIGUSR1);
    sigset_t blocked = summarySignals;
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, stop);
    // Blocked before the summary thread and libmilter's threads are created, so each inherits the
    // mask and these signals arrive only through sigwait.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    pthread_t summaryThread;
    // If the thread cannot start, SIGUSR1 stays blocked and no summary is written on request.
    if (pthread_create(&summaryThread, nullptr, SummaryOnRequest, &summarySignals) == 0) pthread_detach(summaryThread);

    smfiDesc description = {};
    description.xxfi_name = const_cast<char*>("fixtarnel");
    description.xxfi_version = SMFI_VERSION;
    // The same actions that Negotiate asks for.
    description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS |
                             (settings.action == MilterAction::Hold ? SMFIF_QUARANTINE : 0);
    description.xxfi_connect = Connect;
    description.xxfi_helo = Helo;
    description.xxfi_envfrom = MailFrom;
    description.xxfi_envrcpt = Recipient;
    description.xxfi_header = Header;
    description.xxfi_body = Body;
    description.xxfi_eom = EndOfMessage;
    description.xxfi_abort = Abort;
    description.xxfi_close = Close;
    description.xxfi_negotiate = Negotiate;
    // smfi_opensocket(true) removes a stale Unix socket file first, and opens the socket now so
    // that NoDelayOnListeningSockets can find it before smfi_main.
    if (smfi_setconn(const_cast<char*>(settings.socket)) != MI_SUCCESS || smfi_register(description) != MI_SUCCESS ||
        smfi_opensocket(true) != MI_SUCCESS) {
        std::fprintf(stderr, "fixtarnel: cannot listen for the mail server at '%s'\n", settings.socket);
        return 2;
    }
    NoDelayOnListeningSockets();
    std::fprintf(stderr, "fixtarnel: filtering mail at %s\n", settings.socket);
    // libmilter owns SIGINT, SIGTERM and SIGHUP: any of them ends smfi_main.
    const int status = smfi_main();
    // Written once more after smfi_main returns, whatever ended it.
    report.Summary();
    return status == MI_SUCCESS ? 0 : 2;
}

extern "C" int fixtarnel_filter_mail(const MailFilterRun* run) {
    // The report lives on this frame for the whole of RunMilter, and the callbacks reach it
    // through g_run.
    MailReport report(run->rows, run->json, run->journal);
    return RunMilter(*run->settings, run->monitorOnly, run->quarantine, report);
}
