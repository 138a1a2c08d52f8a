// Who wrote each carrier the guard handles: the writing process and its
// user, and for a client of a Samba share the client's address, SMB user
// and workstation. An smbd child often exits before its event is read, so
// its connection is recorded when smbd forks it; a writer is named only
// when the pidfd identity proves it is the process recorded, since a
// wrong name is worse than none.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linux/guard/smb_sessions.h"
#include "linux/shared/writer.h"
#include "platform/platform.h"

// A connection whose session the table asks smbd's listing for.
struct SessionLookup {
    int pid = 0;
    std::uint64_t identity = 0;
    SmbStatusCommand command;
};

// The smbd children's connections, from their fork on. Not thread-safe.
class ConnectionTable {
public:
    // How long a connection is kept after its process exits: its events
    // may still wait in the kernel's queue.
    static constexpr double kKeptSeconds = 60;
    // How often smbd's sessions are listed for a connection that is not in
    // them yet; its session may still be being set up.
    static constexpr int kLookups = 6;
    // Programs that pose as smbd, each told of once, up to this many.
    static constexpr std::size_t kSaidAtMost = 64;

    // `smbStatus`: the smbstatus that lists smbd's sessions.
    explicit ConnectionTable(std::string smbStatus = kDistributionSmbStatus) : m_smbStatus(std::move(smbStatus)) {}

    // One process event; an smbd child's fork records its connection.
    // True when a connection's session is now to be looked up.
    bool Record(const platform::ProcessEvent& event, double now);
    // An smbd child already running when the guard starts: its session is
    // looked up at once.
    void RecordRunning(int pid) { Recorded(pid, 0); }
    // Fills in the process and client of `event`, or why they are unknown.
    void Name(const platform::EventWriter& event, double now, Writer& writer) const;
    // The workstation smbd listed for a connection of the client `ip` as
    // the user `uid`, or "".
    std::string WorkstationOf(const std::string& ip, long long uid) const;

    // The connections whose sessions are due to be looked up; `nextDue` is
    // lowered to when the next one will be.
    std::vector<SessionLookup> DueLookups(double now, double* nextDue);
    // What one listing of the sessions of the smbd `smbd` gave: `sessions`,
    // or null and why it failed. Every connection of that smbd is looked
    // for in it; those `asked` for and not there are asked again later.
    void Learn(const std::string& smbd, const std::vector<SmbSession>* sessions, const std::string& whyNot,
               const std::vector<SessionLookup>& asked, double now);

private:
    struct Connection {
        int pid = 0;
        std::uint64_t identity = 0;
        platform::ProcessFacts facts;
        platform::PeerAddress peer;
        std::uint32_t smbUid = 0;  // 0 until a change of user names it
        bool severalUsers = false;
        double exitedAt = -1;
        // From smbd's own listing of its sessions.
        SmbStatusCommand smbStatus;  // what lists them; not runnable when nothing can
        double nextLookup = -1;              // not before the client has logged on
        int lookups = 0;
        bool listed = false;  // its session was found
        long long sessionUid = -1;
        std::string sessionUser;
        std::string workstation;
        std::string whyNoWorkstation;
    };
    struct Exits {
        int count = 0;
        double last = 0;
    };
    void Recorded(int pid, double lookupAt);
    void SayOnce(const std::string& whyNot);
    void Forget(double now);
    const Connection* Find(const platform::EventWriter& event, double now, const char** why) const;

    std::string m_smbStatus;
    std::set<std::string> m_said;
    std::vector<Connection> m_connections;
    std::unordered_map<int, Exits> m_exits;  // of every process within kKeptSeconds
    double m_lostAt = -1e18;
    double m_forgotten = 0;
};

// Names writers for the guard: follows process events on a thread of its
// own while the guard runs, and tallies the carriers of each writer.
class WriterNames {
public:
    // Starts following forks before the guard's watch starts, so that no
    // writer of a file it sees went unseen; workstations are listed by the
    // smbstatus `smbStatus`. Without the rights, says why in `whyNot` and
    // names only the writers still running.
    static std::unique_ptr<WriterNames> Start(const std::string& smbStatus, std::string& whyNot);
    ~WriterNames();
    WriterNames(const WriterNames&) = delete;
    WriterNames& operator=(const WriterNames&) = delete;

    // Names the writer of a carrier and counts it in the outbreak.
    const Writer& NameCarrier(const platform::EventWriter& event);
    // Writers in the order of their first carrier, with the workstations
    // smbd has listed by now, also for clients whose carriers all came
    // before their sessions were listed.
    const std::vector<WriterTally>& Outbreak();

private:
    explicit WriterNames(const std::string& smbStatus) : m_table(smbStatus) {}
    void Listen();
    // Lists smbd's sessions for the connections due, on a thread of its
    // own: the guard never waits for smbstatus.
    void LookUpSessions();
    // Waits, briefly, until the process events sent so far are recorded:
    // a writer's fork and change of user come before its write, but may
    // still wait on the listener.
    void CatchUp(std::unique_lock<std::mutex>& lock);
    std::string UserName(long long uid);

    platform::ProcessWatch* m_events = nullptr;
    std::thread m_listener;
    std::thread m_sessionReader;
    std::mutex m_mutex;  // guards m_table, m_userNames, m_listening and m_stopping
    std::condition_variable m_listened;
    std::condition_variable m_lookupsDue;
    std::atomic<bool> m_stopping = false;
    bool m_listening = false;  // the listener has events in hand
    bool m_listenerGone = false;  // it failed: nothing will be recorded
    ConnectionTable m_table;
    std::unordered_map<long long, std::string> m_userNames;
    Writer m_writer;
    std::vector<WriterTally> m_outbreak;
    std::vector<long long> m_outbreakUids;  // the user of each row, as a uid
};
