/*
 * Names who wrote each file the guard reports: the process and its user, and for a Samba client
 * its address, SMB user and workstation. ConnectionTable records each smbd child at its fork, or
 * at start for those already running, with its pidfd identity, peer socket and smbstatus command,
 * then follows its exits and changes of user. Name matches a write's pidfd identity against those
 * records and otherwise describes the still-running process. WriterNames runs two threads over one
 * table under m_mutex: Listen feeds process events into Record, and LookUpSessions runs smbstatus
 * for the connections DueLookups returns and hands each listing to Learn. NameCarrier first lets
 * CatchUp drain pending events, then names the writer and tallies it per client and user for
 * Outbreak.
 */
#include "linux/guard/writers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

using platform::g_platform;

namespace {

// Every time in this file (nextLookup, exitedAt, m_lostAt, exit times) uses this monotonic base,
// so only differences between them carry meaning.
double SecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Compares only the last path component: "/usr/sbin/smbd" gives "smbd" and matches,
// "/opt/bin/smbd-test" does not; a path with no slash is compared whole.
bool IsSmbd(const platform::ProcessFacts& facts) {
    const char* slash = std::strrchr(facts.executable, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : facts.executable, "smbd") == 0;
}

// Another part of the writer that is not known, and why.
void AddWhy(Writer& writer, const std::string& why) {
    // Reasons accumulate, so a writer lacking both parts reads "the SMB user: ...; the
    // workstation: ...".
    if (!writer.whyUnknown.empty()) writer.whyUnknown += "; ";
    writer.whyUnknown += why;
}

// Numbered("the writer exited", 42) gives "the writer exited (pid 42)".
std::string Numbered(const char* text, int pid) {
    return std::string(text) + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

// `lookupAt` is -1 for a fork, so no lookup is due until a change of user schedules one, and 0
// from RecordRunning, which DueLookups treats as already past. A connection is kept only when all
// four facts are read and ServedByRootsSamba accepts it; a failing SmbStatusCommandFor still keeps
// it, with the reason stored, so its writes keep address and user.
void ConnectionTable::Recorded(int pid, double lookupAt) {
    // Every fork on the machine comes here; most are no smbd's.
    if (!g_platform.processNamed(pid, "smbd")) return;
    const int pidfd = g_platform.openProcess(pid);
    if (pidfd < 0) return;  // gone already: its files, if any, name it through their own pidfd
    Connection connection;
    connection.pid = pid;
    connection.nextLookup = lookupAt;
    SmbDaemon daemon;
    std::string whyNot;
    // The identity is read first, pinning the record to this very process; if any read fails the
    // child is dropped without a word.
    if (g_platform.processIdentity(pidfd, &connection.identity) &&
        g_platform.describeProcess(pidfd, pid, &connection.facts) && IsSmbd(connection.facts) &&
        g_platform.processPeer(pidfd, pid, &connection.peer)) {
        if (ServedByRootsSamba(pidfd, pid, connection.facts, daemon, whyNot)) {
            if (!SmbStatusCommandFor(pidfd, pid, connection.facts, daemon, m_smbStatus, connection.smbStatus,
                                     connection.whyNoWorkstation))
                connection.whyNoWorkstation = "the workstation: " + connection.whyNoWorkstation;
            m_connections.push_back(std::move(connection));
        } else {
            SayOnce(whyNot);
        }
    }
    // Closed on every path once opened: the record keeps the identity, never the descriptor.
    g_platform.close(pidfd);
}

void ConnectionTable::SayOnce(const std::string& whyNot) {
    // One line for each program that is no Samba of root's, however many
    // connections it opens; a flood of new ones is told no further.
    if (whyNot.empty() || m_said.size() >= kSaidAtMost || !m_said.insert(whyNot).second) return;
    std::fprintf(stderr, "fixtarnel: %s: its clients are not named\n", whyNot.c_str());
    std::fflush(stderr);
}

// Returns true only when a ChangedUser event made some connection's first lookup due, so the
// caller can wake the session reader.
bool ConnectionTable::Record(const platform::ProcessEvent& event, double now) {
    using Kind = platform::ProcessEvent::Kind;
    bool lookupDue = false;
    switch (event.kind) {
    case Kind::Forked:
        Recorded(event.pid, -1);
        break;
    case Kind::Exited: {
        Exits& exits = m_exits[event.pid];
        // Counts exits of this pid that follow one another within kKeptSeconds: exits at 10 and 50
        // give 2, at 10 and 80 reset to 1. Find trusts a pid alone only when the count is 1.
        exits.count = now - exits.last < kKeptSeconds ? exits.count + 1 : 1;
        exits.last = now;
        for (Connection& connection : m_connections)
            if (connection.pid == event.pid && connection.exitedAt < 0) connection.exitedAt = now;
        break;
    }
    case Kind::ChangedUser:
        // Between requests an smbd child is root again; the user it
        // becomes for a request is the SMB user's account. By then the
        // client has logged on, and smbd lists its session.
        if (event.effectiveUid == 0) break;
        for (Connection& connection : m_connections) {
            if (connection.pid != event.pid || connection.exitedAt >= 0) continue;
            // The first non-root uid fixes smbUid; a different one later marks the connection as
            // shared, and Name then gives it no uid.
            if (connection.smbUid == 0) connection.smbUid = event.effectiveUid;
            else if (connection.smbUid != event.effectiveUid) connection.severalUsers = true;
            // Only a forked connection still waiting (nextLookup -1) with a runnable smbstatus is
            // scheduled, once.
            if (connection.nextLookup < 0 && connection.smbStatus.runnable()) {
                connection.nextLookup = now;
                lookupDue = true;
            }
        }
        break;
    case Kind::Lost:
        // For kKeptSeconds after a loss, Find refuses to name exited writers by pid alone.
        m_lostAt = now;
        break;
    }
    // Pruning runs at most about once a second, and only as events arrive.
    if (now - m_forgotten > 1) Forget(now);
    return lookupDue;
}

// Skips connections with no runnable smbstatus, not yet scheduled, already listed, out of tries or
// exited; for later ones only lowers `nextDue`, which the caller seeds with a sentinel. Returned
// entries are copies, so the caller can run them unlocked.
std::vector<SessionLookup> ConnectionTable::DueLookups(double now, double* nextDue) {
    std::vector<SessionLookup> due;
    for (const Connection& connection : m_connections) {
        if (!connection.smbStatus.runnable() || connection.nextLookup < 0 || connection.listed ||
            connection.lookups >= kLookups || connection.exitedAt >= 0)
            continue;
        if (connection.nextLookup > now) {
            *nextDue = std::min(*nextDue, connection.nextLookup);
            continue;
        }
        due.push_back({connection.pid, connection.identity, connection.smbStatus});
    }
    return due;
}

// Every unlisted connection of this smbd is matched against the listing, not only those asked, so
// one listing can settle another connection's pending lookup; unasked ones not found are left
// alone.
void ConnectionTable::Learn(const std::string& smbd, const std::vector<SmbSession>* sessions,
                            const std::string& whyNot, const std::vector<SessionLookup>& asked, double now) {
    for (Connection& connection : m_connections) {
        if (connection.listed || connection.smbStatus.smbd != smbd) continue;
        const bool wasAsked = std::any_of(asked.begin(), asked.end(), [&connection](const SessionLookup& lookup) {
            return lookup.pid == connection.pid && lookup.identity == connection.identity;
        });
        if (sessions == nullptr) {
            if (!wasAsked) continue;
            // Setting lookups to kLookups stops DueLookups from asking again for this connection.
            connection.lookups = kLookups;
            connection.whyNoWorkstation = "the workstation: " + whyNot;
            continue;
        }
        // Only a session of this very child and socket is this connection's:
        // another smbd's listing may hold the same pid.
        const SmbSession* found = nullptr;
        bool severalSessions = false;
        for (const SmbSession& session : *sessions) {
            // The pid is compared as smbd sees it in its own namespace, together with the peer
            // address and port of the recorded socket.
            if (session.pid != connection.facts.ownNamespacePid || session.ip != connection.peer.ip ||
                session.port != connection.peer.port)
                continue;
            // Repeated entries with the same uid and machine count as one session; any difference
            // marks several.
            if (found != nullptr && (found->uid != session.uid || found->machine != session.machine))
                severalSessions = true;
            found = &session;
        }
        if (found == nullptr) {
            if (!wasAsked) continue;
            // Logging on takes a moment; a busy smbd takes longer.
            ++connection.lookups;
            // Retry delays double: lookups 1 to 5 give 0.05, 0.1, 0.2, 0.4 and 0.8 seconds; at 6
            // DueLookups stops asking, after about 1.55 seconds in all.
            connection.nextLookup = now + 0.05 * (1 << (connection.lookups - 1));
            if (connection.lookups == kLookups)
                connection.whyNoWorkstation = "the workstation: smbd did not list the session";
            continue;
        }
        // Marked listed even with several sessions, so no more lookups are made for it.
        connection.listed = true;
        if (severalSessions) {
            connection.whyNoWorkstation = "the workstation: several sessions on one connection";
            continue;
        }
        connection.sessionUid = found->uid;
        connection.sessionUser = found->user;
        connection.workstation = found->machine;
        connection.whyNoWorkstation =
            found->machine.empty() ? "the workstation: the client named none (it opened no NetBIOS session)" : "";
    }
}

// Drops connections that exited over kKeptSeconds ago and exit counts idle that long; running
// connections stay however old.
void ConnectionTable::Forget(double now) {
    m_forgotten = now;
    std::erase_if(m_connections, [now](const Connection& connection) {
        return connection.exitedAt >= 0 && now - connection.exitedAt > kKeptSeconds;
    });
    std::erase_if(m_exits, [now](const auto& entry) { return now - entry.second.last > kKeptSeconds; });
}

// With a pidfd, only pid plus identity matches, and a failed identity read gives null with `why`
// unset. Without one, the last exited connection of that pid is trusted only with no loss in the
// window and exactly one exit of the pid: pid 500 exiting, being forked again and exiting gives
// count 2 and is refused.
const ConnectionTable::Connection* ConnectionTable::Find(const platform::EventWriter& event, double now,
                                                         const char** why) const {
    if (event.pidfd >= 0) {
        std::uint64_t identity = 0;
        if (!g_platform.processIdentity(event.pidfd, &identity)) return nullptr;
        for (const Connection& connection : m_connections)
            if (connection.pid == event.pid && connection.identity == identity) return &connection;
        return nullptr;
    }
    // The writer had exited when its event was read: the pid alone names
    // it only if no other process of that pid ended meanwhile.
    const Connection* found = nullptr;
    for (const Connection& connection : m_connections)
        if (connection.pid == event.pid && connection.exitedAt >= 0) found = &connection;
    const auto exits = m_exits.find(event.pid);
    if (found == nullptr) {
        *why = "the writer exited before it was recorded";
    } else if (now - m_lostAt < kKeptSeconds) {
        *why = "the writer exited, and process events were lost meanwhile";
        found = nullptr;
    } else if (exits == m_exits.end() || exits->second.count != 1) {
        *why = "the writer exited, and its pid was used again";
        found = nullptr;
    }
    return found;
}

// Resets the writer, then tries in turn: outside the namespace, no pidfd from the kernel, a
// recorded connection, the live process described, nfsd, no executable, and finally an unrecorded
// smbd child.
void ConnectionTable::Name(const platform::EventWriter& event, double now, Writer& writer) const {
    writer = Writer();
    writer.fileOwnerUid = event.fileOwner;
    writer.pid = event.pid;
    if (event.pid == 0) {
        writer.whyUnknown = "the writer runs outside the guard's pid namespace";
        return;
    }
    if (event.pidfd == platform::kNoWriterPidfd) {
        writer.whyUnknown = Numbered("the kernel gave no pidfd for the writer", event.pid);
        return;
    }
    const char* why = nullptr;
    if (const Connection* connection = Find(event, now, &why)) {
        writer.command = connection->facts.command;
        writer.executable = connection->facts.executable;
        writer.clientIp = connection->peer.ip;
        writer.clientPort = connection->peer.port;
        writer.clientUser = connection->sessionUser;
        writer.workstation = connection->workstation;
        // The uid comes from the change of user first, then from the listing; a shared connection
        // gets none.
        if (connection->severalUsers) AddWhy(writer, "the SMB user: several users on one connection");
        else if (connection->smbUid != 0) writer.uid = connection->smbUid;
        else if (connection->sessionUid >= 0) writer.uid = connection->sessionUid;
        else AddWhy(writer, "the SMB user: not seen on this connection");
        // With a workstation nothing is missing; otherwise the most specific stored reason is
        // added.
        if (!writer.workstation.empty()) return;
        if (!connection->whyNoWorkstation.empty()) AddWhy(writer, connection->whyNoWorkstation);
        else if (connection->exitedAt >= 0) AddWhy(writer, "the workstation: the connection ended before smbd listed it");
        else AddWhy(writer, "the workstation: not yet listed by smbd");
        return;
    }
    platform::ProcessFacts facts;
    // A negative pidfd here is an exited writer with no usable record; a failed description is
    // treated as the writer having exited, keeping Find's reason if it gave one.
    if (event.pidfd < 0 || !g_platform.describeProcess(event.pidfd, event.pid, &facts)) {
        writer.whyUnknown = Numbered(why != nullptr ? why : "the writer exited while it was read", event.pid);
        return;
    }
    writer.command = facts.command;
    writer.executable = facts.executable;
    if (facts.executable[0] == '\0' && std::strncmp(facts.command, "nfsd", 4) == 0) {
        writer.whyUnknown = "nfsd: the kernel NFS server names no client";
        return;
    }
    // A process that is exiting has let go of its executable, and an smbd
    // child then shows root, not its SMB user: nothing of it is trusted.
    if (facts.executable[0] == '\0') {
        writer.whyUnknown =
            Numbered("the writer showed no executable: it was exiting, or is a kernel thread", event.pid);
        return;
    }
    // An ordinary local process keeps its effective uid and returns below; only an smbd of root's
    // Samba goes on.
    writer.uid = facts.effectiveUid;
    SmbDaemon daemon;
    std::string whyNot;
    if (!IsSmbd(facts) || !ServedByRootsSamba(event.pidfd, event.pid, facts, daemon, whyNot)) return;
    // An smbd child not seen at its fork: while it runs, its socket still
    // names the client.
    platform::PeerAddress peer;
    if (g_platform.processPeer(event.pidfd, event.pid, &peer)) {
        writer.clientIp = peer.ip;
        writer.clientPort = peer.port;
    }
    // Between requests an smbd child runs as root, so its effective uid is dropped and the reason
    // depends on whether its socket gave a client.
    writer.uid = -1;
    writer.whyUnknown = writer.clientIp.empty() ? "an smbd child, not recorded at its fork: no client"
                                                : "the SMB user: the smbd child was not recorded at its fork";
}

// The first connection from `ip` with a workstation, one user only, and a uid (smbUid once seen,
// else the listed one) equal to `uid`.
std::string ConnectionTable::WorkstationOf(const std::string& ip, long long uid) const {
    for (const Connection& connection : m_connections)
        if (connection.peer.ip == ip && !connection.workstation.empty() && !connection.severalUsers &&
            (connection.smbUid != 0 ? connection.smbUid : connection.sessionUid) == uid)
            return connection.workstation;
    return "";
}

// Process events start before the running smbd children are recorded, so one forked in between is
// still seen; the table is filled before either thread starts and needs no lock yet.
std::unique_ptr<WriterNames> WriterNames::Start(const std::string& smbStatus, std::string& whyNot) {
    std::unique_ptr<WriterNames> names(new WriterNames(smbStatus));
    names->m_events = g_platform.startProcessEvents();
    if (names->m_events == nullptr) {
        // errno is read at once, before other calls can change it.
        const int reason = errno;
        whyNot = "writers are not named once they have exited: ";
        if (reason == EPERM || reason == EACCES)
            whyNot += "following processes takes CAP_NET_ADMIN";
        else if (reason == ENOTSUP)
            whyNot += "the kernel tells of processes only in its first pid namespace";
        else if (reason == EPROTONOSUPPORT)
            whyNot += "the kernel tells of processes only in its first network namespace";
        else
            whyNot += std::strerror(reason);
    }
    g_platform.eachProcessNamed(
        "smbd", [](void* table, int pid) { static_cast<ConnectionTable*>(table)->RecordRunning(pid); },
        &names->m_table);
    // The listener runs only when events could be followed; the session reader always does, for
    // children recorded as running.
    if (names->m_events != nullptr) names->m_listener = std::thread(&WriterNames::Listen, names.get());
    names->m_sessionReader = std::thread(&WriterNames::LookUpSessions, names.get());
    return names;
}

// The listener is interrupted and joined before the watch is stopped, so it never waits on a
// stopped watch. m_stopping is set under the mutex so the session reader cannot miss the notify
// between its check and its wait.
WriterNames::~WriterNames() {
    if (m_events != nullptr) {
        g_platform.interruptProcessEvents(m_events);
        m_listener.join();
        g_platform.stopProcessEvents(m_events);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_lookupsDue.notify_all();
    m_sessionReader.join();
}

void WriterNames::Listen() {
    // UserName is called before m_mutex is taken, as it locks the mutex itself; it caches the name
    // so NameCarrier later finds it without a lookup.
    const auto each = [](void* self, const platform::ProcessEvent& event) {
        auto& names = *static_cast<WriterNames*>(self);
        // The user's name is looked up here, off the guard's path.
        if (event.kind == platform::ProcessEvent::Kind::ChangedUser && event.effectiveUid != 0)
            names.UserName(event.effectiveUid);
        bool lookupDue;
        {
            std::lock_guard<std::mutex> lock(names.m_mutex);
            // Set while a batch is being recorded; CatchUp waits until it falls.
            names.m_listening = true;
            lookupDue = names.m_table.Record(event, SecondsNow());
        }
        if (lookupDue) names.m_lookupsDue.notify_all();
    };
    for (;;) {
        // After each batch the flag is cleared and CatchUp's waiters woken, whatever the result.
        const platform::ProcessWait wait = g_platform.waitForProcessEvents(m_events, each, this);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_listening = false;
        }
        m_listened.notify_all();
        if (wait == platform::ProcessWait::Stopped) return;
        if (wait == platform::ProcessWait::Failed) {
            // Forks from here on go unseen: no exited writer is named again.
            each(this, platform::ProcessEvent());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_listening = false;
            m_listenerGone = true;
            return;
        }
    }
}

void WriterNames::LookUpSessions() {
    bool saidWhyNot = false;
    // An smbd whose listing failed is not asked again for ten seconds:
    // each new connection would otherwise cost a failing smbstatus.
    std::map<std::string, std::pair<double, std::string>> failed;
    // The lock is held throughout except while smbstatus runs.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        double nextDue = 1e300;
        const std::vector<SessionLookup> due = m_table.DueLookups(SecondsNow(), &nextDue);
        if (due.empty()) {
            // 1e300 means nothing is scheduled: wait for a notify instead of a timeout.
            if (nextDue == 1e300) m_lookupsDue.wait(lock);
            else m_lookupsDue.wait_for(lock, std::chrono::duration<double>(nextDue - SecondsNow()));
            continue;
        }
        // Unlocked while listing, so neither Listen nor NameCarrier waits on smbstatus.
        lock.unlock();
        // One listing serves every connection of the same smbd.
        struct Listing {
            bool listed = false;
            std::vector<SmbSession> sessions;
            std::string whyNot;
        };
        std::map<std::string, Listing> listings;
        const double began = SecondsNow();
        for (const SessionLookup& lookup : due) {
            if (listings.contains(lookup.command.smbd)) continue;
            Listing& listing = listings[lookup.command.smbd];
            const auto failure = failed.find(lookup.command.smbd);
            // A failure less than ten seconds old is reused as this listing's reason without
            // running smbstatus.
            if (failure != failed.end() && began < failure->second.first) {
                listing.whyNot = failure->second.second;
                continue;
            }
            // m_stopping is passed so a listing can end early on shutdown; a failure during
            // shutdown is not cached.
            listing.listed = ListSmbSessions(lookup.command, listing.sessions, listing.whyNot, m_stopping);
            if (listing.listed || m_stopping) continue;
            failed[lookup.command.smbd] = {SecondsNow() + 10, listing.whyNot};
            // Said once for the life of the thread, however many smbd fail.
            if (!saidWhyNot) {
                std::fprintf(stderr, "fixtarnel: workstations are not named: %s\n", listing.whyNot.c_str());
                saidWhyNot = true;
            }
        }
        lock.lock();
        const double now = SecondsNow();
        // Every listing is learned with all lookups asked, so connections not found get their next
        // retry time.
        for (const auto& [smbd, listing] : listings)
            m_table.Learn(smbd, listing.listed ? &listing.sessions : nullptr, listing.whyNot, due, now);
        // Listing costs smbstatus's time: at most half of a core goes to it,
        // however many clients connect.
        m_lookupsDue.wait_for(lock, std::chrono::duration<double>(now - began), [this] { return m_stopping.load(); });
    }
}

// A cached name returns at once; otherwise it is looked up unlocked and cached, "" for a negative
// uid or a failed lookup. Two threads looking up one uid at once both store, and emplace keeps the
// first.
std::string WriterNames::UserName(long long uid) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto known = m_userNames.find(uid);
        if (known != m_userNames.end()) return known->second;
    }
    char text[platform::kNameSize];
    const std::string name =
        uid >= 0 && g_platform.userName(static_cast<std::uint32_t>(uid), text, sizeof text) ? text : "";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userNames.emplace(uid, name);
    return name;
}

// Returns at once with no listener or a failed one; otherwise waits while a batch is in hand or
// the kernel still holds events, at most 200 ms in all.
void WriterNames::CatchUp(std::unique_lock<std::mutex>& lock) {
    if (m_events == nullptr || m_listenerGone) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (m_listening || g_platform.processEventsPending(m_events))
        if (m_listened.wait_until(lock, until) == std::cv_status::timeout) return;
}

// The returned reference is to m_writer, which the next call overwrites. Names are looked up after
// the lock is released, as UserName locks it itself.
const Writer& WriterNames::NameCarrier(const platform::EventWriter& event) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        CatchUp(lock);
        m_table.Name(event, SecondsNow(), m_writer);
        if (event.pidfd == platform::kWriterExited && m_events == nullptr && !m_writer.whyUnknown.empty())
            m_writer.whyUnknown += " (process events are not followed)";
    }
    if (m_writer.uid >= 0) m_writer.userName = UserName(m_writer.uid);
    // With an address but no listed SMB user, the client user is the local account name of the
    // uid.
    if (!m_writer.clientIp.empty() && m_writer.clientUser.empty()) m_writer.clientUser = m_writer.userName;
    m_writer.fileOwnerName = UserName(m_writer.fileOwnerUid);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    WriterTally row;
    // A process named whole, with no client, wrote on this machine itself.
    row.client = !m_writer.clientIp.empty()                         ? m_writer.clientIp
                 : m_writer.whyUnknown.empty() && m_writer.uid >= 0 ? "this machine"
                                                                    : "unknown";
    row.workstation = m_writer.workstation;
    row.user = !m_writer.userName.empty() ? m_writer.userName
               : m_writer.uid >= 0        ? std::to_string(m_writer.uid)
                                          : "?";
    // Rows are keyed by client and user: a repeat only raises the count and last time.
    for (WriterTally& known : m_outbreak) {
        if (known.client == row.client && known.user == row.user) {
            ++known.carriers;
            known.last = now;
            // Its first carriers may come before smbd has listed its session.
            if (known.workstation.empty()) known.workstation = row.workstation;
            return m_writer;
        }
    }
    row.carriers = 1;
    row.first = row.last = now;
    m_outbreak.push_back(row);
    // m_outbreakUids runs parallel to m_outbreak, index for index, for Outbreak's workstation
    // lookup.
    m_outbreakUids.push_back(m_writer.uid);
    return m_writer;
}

// Fills each still-empty workstation from the table with the row's client and uid; a row of "this
// machine" or "unknown" matches no peer address.
const std::vector<WriterTally>& WriterNames::Outbreak() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < m_outbreak.size(); ++i)
        if (m_outbreak[i].workstation.empty())
            m_outbreak[i].workstation = m_table.WorkstationOf(m_outbreak[i].client, m_outbreakUids[i]);
    return m_outbreak;
}
