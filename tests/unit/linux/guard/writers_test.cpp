// The table of smbd children's connections, with the processes played by
// the test behind the seam: a writer is named only when it is provably
// the process recorded at its fork, and otherwise says what is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/guard/writers.h"
#include "tests/unit/fake_system.h"

namespace {

using Kind = platform::ProcessEvent::Kind;

// A process as the fake kernel knows it. A pidfd is the index of the
// incarnation it holds, plus an offset.
struct FakeProcess {
    // Several entries may share a pid. A later entry is a newer incarnation that reuses the pid of
    // an earlier one.
    int pid;
    // The value processIdentity reports for this incarnation's pidfd. Tests give each entry its
    // own value, so a reused pid never looks like the process recorded before it.
    std::uint64_t identity;
    const char* executable;
    const char* peer;  // null: no TCP socket
    // describeProcess reports this as the effective uid. When a client is not named, the writer
    // must show this uid as a local process.
    std::uint32_t euid = 0;
    // Exit clears this flag. After that, openProcess, processNamed, describeProcess,
    // processArguments and processPeer all treat the entry as gone.
    bool alive = true;
    int ownNamespacePid = 0;  // 0: the same as pid
    std::string arguments = "smbd --foreground -s /srv/smb.conf";  // split at spaces
};
// Every incarnation, in order of creation. The index is the incarnation number that PidfdOf and
// WrittenBy take.
std::vector<FakeProcess> g_processes;
// Incarnation i holds pidfd 1000 + i, so incarnation 2 holds 1002. Pidfds at or above this value
// never meet kDaemonPidfd.
constexpr int kFirstPidfd = 1000;

// The smbd that forked every child, and which paths only root may change.
constexpr int kDaemonPid = 90;
// This is one below kFirstPidfd. Held(999) computes the index 999 - 1000 = -1, which wraps to the
// largest size_t, so it returns null.
constexpr int kDaemonPidfd = 999;
// The defaults describe root's smbd at /usr/sbin/smbd. PlayTheProcesses restores them, and single
// cases change the uid, the program or whether it still runs.
struct FakeDaemon {
    std::uint32_t realUid = 0;
    const char* executable = "/usr/sbin/smbd";
    bool alive = true;
} g_daemon;
// Paths that rootsOwn refuses, each with a message that quotes the path.
std::set<std::string> g_othersMayChange;
// rootsOwn hands this back as the opened, checked file. The smbstatus run is expected to receive
// it as "3: 77".
constexpr platform::Handle kCheckedConfiguration = 77;

// Hashes the path under device 1. The same path always yields the same identity, and different
// paths almost surely differ.
platform::FileIdentity FileOf(const char* path) {
    return {1, std::hash<std::string>()(path)};
}

int PidfdOf(std::size_t incarnation) {
    return kFirstPidfd + static_cast<int>(incarnation);
}

// Maps a pidfd back to its incarnation. Any pidfd below kFirstPidfd wraps to a huge index and
// gives null.
const FakeProcess* Held(int pidfd) {
    const auto index = static_cast<std::size_t>(pidfd - kFirstPidfd);
    return index < g_processes.size() ? &g_processes[index] : nullptr;
}

// Installs the fake calls on platform::g_platform. A SeamGuard must already exist in the test. It
// also resets every global above, so no case sees another's processes, daemon or refused paths.
void PlayTheProcesses() {
    g_processes.clear();
    g_daemon = FakeDaemon();
    g_othersMayChange.clear();
    auto& calls = platform::g_platform;
    calls.openProcess = [](int pid) {
        // The daemon answers only while alive. Otherwise the newest live incarnation holding the
        // pid wins. The call returns -1 when none is alive, as for a pid that has exited.
        if (pid == kDaemonPid) return g_daemon.alive ? kDaemonPidfd : -1;
        for (std::size_t i = g_processes.size(); i-- > 0;)
            if (g_processes[i].pid == pid && g_processes[i].alive) return PidfdOf(i);
        return -1;
    };
    // The fake pidfds hold nothing, so closing them does nothing.
    calls.close = [](platform::Handle) {};
    // Compares only the last path component with the name. A dead process or a path without a
    // slash (such as "") is never named.
    calls.processNamed = [](int pid, const char* name) {
        for (std::size_t i = g_processes.size(); i-- > 0;) {
            if (g_processes[i].pid != pid || !g_processes[i].alive) continue;
            const char* slash = std::strrchr(g_processes[i].executable, '/');
            return slash != nullptr && std::strcmp(slash + 1, name) == 0;
        }
        return false;
    };
    calls.processIdentity = [](int pidfd, std::uint64_t* identity) {
        *identity = pidfd == kDaemonPidfd ? 5 : Held(pidfd)->identity;
        return true;
    };
    calls.rootsOwn = [](int pidfd, int pid, const char* path, platform::FileIdentity* identity,
                        platform::Handle* opened, char* whyNot, std::size_t size) {
        // Only two callers are accepted: the daemon's own pidfd with its pid, or -1 with pid 0 for
        // this process's root. Any other pair fails the test and prints the path.
        const bool fromDaemon = pidfd == kDaemonPidfd && pid == kDaemonPid;
        EXPECT_TRUE(fromDaemon || (pidfd == -1 && pid == 0)) << path;
        // The refusal text has the same wording the tests expect inside their longer messages.
        if (g_othersMayChange.contains(path)) {
            std::snprintf(whyNot, size, "'%s' may be written by others", path);
            return false;
        }
        // Both outputs are optional; a null pointer means the caller wants neither the identity
        // nor an open handle.
        if (identity != nullptr) *identity = FileOf(path);
        if (opened != nullptr) *opened = kCheckedConfiguration;
        return true;
    };
    calls.describeProcess = [](int pidfd, int pid, platform::ProcessFacts* facts) {
        // The daemon's parent is pid 1. Asking with the daemon's pidfd but another pid still fills
        // the facts, yet it returns false.
        if (pidfd == kDaemonPidfd) {
            std::strcpy(facts->command, "smbd");
            std::strcpy(facts->executable, g_daemon.executable);
            facts->executableFile = FileOf(g_daemon.executable);
            facts->realUid = g_daemon.realUid;
            facts->parentPid = 1;
            return pid == kDaemonPid;
        }
        // Every child reports the daemon as its parent. This is what lets the table reach the
        // daemon and check it.
        const FakeProcess* process = Held(pidfd);
        if (!process->alive || process->pid != pid) return false;
        const char* slash = std::strrchr(process->executable, '/');
        // An empty executable has no slash, so the command still reads "smbd". This plays a child
        // that shows no executable while it exits.
        std::strcpy(facts->command, slash != nullptr ? slash + 1 : "smbd");
        std::strcpy(facts->executable, process->executable);
        facts->executableFile = FileOf(process->executable);
        facts->effectiveUid = process->euid;
        facts->parentPid = kDaemonPid;
        // When no own-namespace pid was set, the plain pid is reported. Only the listing tests set
        // 25 or 26.
        facts->ownNamespacePid = process->ownNamespacePid != 0 ? process->ownNamespacePid : pid;
        return true;
    };
    calls.processArguments = [](int pidfd, int pid, char* text, std::size_t size, std::size_t* length) {
        const FakeProcess* process = Held(pidfd);
        // Fails when the text plus one terminator does not fit. "smbd -s/etc/a.conf" has 18
        // characters and becomes "smbd\0-s/etc/a.conf\0", which is 19 bytes.
        if (!process->alive || process->pid != pid || process->arguments.size() + 1 > size) return false;
        std::string arguments = process->arguments + " ";
        std::replace(arguments.begin(), arguments.end(), ' ', '\0');
        std::memcpy(text, arguments.data(), arguments.size());
        *length = arguments.size();
        return true;
    };
    // The port is always 50000, which is the port the listings put in their hostnames. A null peer
    // plays a process with no TCP socket and fails.
    calls.processPeer = [](int pidfd, int, platform::PeerAddress* peer) {
        const FakeProcess* process = Held(pidfd);
        if (!process->alive || process->peer == nullptr) return false;
        std::strcpy(peer->ip, process->peer);
        peer->port = 50000;
        return true;
    };
}

// The effective uid matters only for ChangedUser events. Forked, Exited and Lost leave it 0.
platform::ProcessEvent Event(Kind kind, int pid, std::uint32_t euid = 0) {
    platform::ProcessEvent event;
    event.kind = kind;
    event.pid = pid;
    event.effectiveUid = euid;
    return event;
}

// The event of a file written by incarnation `incarnation`, read while it
// still runs or after it exited.
platform::EventWriter WrittenBy(std::size_t incarnation) {
    // A running incarnation gives its pidfd. An exited one gives kWriterExited, as when the event
    // is read after the writer ended.
    platform::EventWriter writer;
    writer.pid = g_processes[incarnation].pid;
    writer.pidfd = g_processes[incarnation].alive ? PidfdOf(incarnation) : platform::kWriterExited;
    // The owner of the written file. Tests expect it back as fileOwnerUid when no writer can be
    // named.
    writer.fileOwner = 2001;
    return writer;
}

// The entry is marked dead before the Exited event is recorded, so whatever the table asks while
// recording already sees the process gone.
void Exit(ConnectionTable& table, std::size_t incarnation, double now) {
    g_processes[incarnation].alive = false;
    table.Record(Event(Kind::Exited, g_processes[incarnation].pid), now);
}

// The child runs as uid 2001 and then returns to root, yet the writer is still reported with uid
// 2001. So a return to uid 0 between requests does not replace the user already seen.
TEST(ConnectionTable, NamesAnSmbdChildOnlyAsTheProcessRecordedAtItsFork) {
    SeamGuard seam;
    PlayTheProcesses();
    ConnectionTable table;
    g_processes.push_back({100, 7, "/usr/sbin/smbd", "10.0.0.23"});
    table.Record(Event(Kind::Forked, 100), 1);
    table.Record(Event(Kind::ChangedUser, 100, 2001), 1.1);
    table.Record(Event(Kind::ChangedUser, 100, 0), 1.2);  // back to root between requests

    Writer writer;
    table.Name(WrittenBy(0), 2, writer);
    EXPECT_EQ(writer.clientIp, "10.0.0.23");
    EXPECT_EQ(writer.uid, 2001);
    EXPECT_EQ(writer.command, "smbd");
    // Only the workstation is missing here, because no smbstatus listing has been learned yet.
    EXPECT_EQ(writer.whyUnknown, "the workstation: not yet listed by smbd");

    // Exited before its event is read: still named, from the table.
    Exit(table, 0, 3);
    // Read with kWriterExited: the answer can only come from what the table recorded while the
    // child ran.
    table.Name(WrittenBy(0), 4, writer);
    EXPECT_EQ(writer.clientIp, "10.0.0.23");
    EXPECT_EQ(writer.uid, 2001);

    // Its pid given to a local program that writes and runs on: the pidfd
    // tells them apart.
    g_processes.push_back({100, 8, "/usr/bin/cp", nullptr, 0});
    table.Record(Event(Kind::Forked, 100), 5);
    table.Name(WrittenBy(1), 6, writer);
    EXPECT_EQ(writer.command, "cp");
    EXPECT_EQ(writer.clientIp, "");
    EXPECT_EQ(writer.uid, 0);

    // Once that one has exited too, a write by "pid 100" could be either's.
    Exit(table, 1, 7);
    // Both incarnations recorded for pid 100 have exited. With no pidfd to choose between them,
    // only the file owner is reported.
    table.Name(WrittenBy(0), 8, writer);
    EXPECT_EQ(writer.clientIp, "");
    EXPECT_EQ(writer.uid, -1);
    EXPECT_EQ(writer.whyUnknown, "the writer exited, and its pid was used again (pid 100)");
    EXPECT_EQ(writer.fileOwnerUid, 2001);

    // Without a pidfd from the kernel, not even a process still running is
    // taken for the one recorded.
    g_processes.push_back({100, 9, "/usr/sbin/smbd", "10.0.0.24"});
    table.Record(Event(Kind::Forked, 100), 9);
    // Incarnation 2 is alive and is an smbd with a client. Without a pidfd from the kernel it is
    // still not named.
    platform::EventWriter noPidfd = WrittenBy(2);
    noPidfd.pidfd = platform::kNoWriterPidfd;
    table.Name(noPidfd, 10, writer);
    EXPECT_EQ(writer.clientIp, "");
    EXPECT_EQ(writer.whyUnknown, "the kernel gave no pidfd for the writer (pid 100)");
}

TEST(ConnectionTable, SaysWhatIsMissingAndWhy) {
    struct Case {
        const char* what;
        const char* executable;
        const char* peer;
        std::vector<std::uint32_t> users;
        bool lost;            // process events were dropped after the fork
        double readAfterExit;  // seconds; negative: read while it runs
        const char* client;
        long long uid;
        const char* why;
    };
    // Neither the cp nor an smbd without a peer is still known 0.5 s after exiting. The "kept a
    // minute" and "then forgotten" cases show that an exited child survives 59 s but not 61 s.
    const Case cases[] = {
        {"not an smbd child", "/usr/bin/cp", nullptr, {}, false, 0.5, "", -1,
         "the writer exited before it was recorded (pid 200)"},
        {"smbd, no client", "/usr/sbin/smbd", nullptr, {}, false, 0.5, "", -1,
         "the writer exited before it was recorded (pid 200)"},
        {"no user seen", "/usr/sbin/smbd", "10.0.0.9", {}, false, 0.5, "10.0.0.9", -1,
         "the SMB user: not seen on this connection; the workstation: the connection ended before smbd listed it"},
        {"two users", "/usr/sbin/smbd", "10.0.0.9", {2001, 2002}, false, -1, "10.0.0.9", -1,
         "the SMB user: several users on one connection; the workstation: not yet listed by smbd"},
        {"events lost", "/usr/sbin/smbd", "10.0.0.9", {2001}, true, 0.5, "", -1,
         "the writer exited, and process events were lost meanwhile (pid 200)"},
        {"kept a minute", "/usr/sbin/smbd", "10.0.0.9", {2001}, false, 59, "10.0.0.9", 2001,
         "the workstation: the connection ended before smbd listed it"},
        {"then forgotten", "/usr/sbin/smbd", "10.0.0.9", {2001}, false, 61, "", -1,
         "the writer exited before it was recorded (pid 200)"},
        // Its executable already let go: an exiting smbd child shows root.
        {"exiting as it was read", "", nullptr, {}, false, -1, "", -1,
         "the writer showed no executable: it was exiting, or is a kernel thread (pid 200)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh seam, fake and table, so incarnation 0 is always the pid-200
        // child with identity 9.
        SeamGuard seam;
        PlayTheProcesses();
        ConnectionTable table;
        g_processes.push_back({200, 9, c.executable, c.peer});
        table.Record(Event(Kind::Forked, 200), 10);
        for (std::uint32_t user : c.users) table.Record(Event(Kind::ChangedUser, 200, user), 10.1);
        // The lost event carries pid 0. It falls between the fork and the exit, so the exit cannot
        // be matched with certainty.
        if (c.lost) table.Record(Event(Kind::Lost, 0), 10.2);
        double now = 11;
        // A negative value means the writer is named while it runs, at time 11.
        if (c.readAfterExit >= 0) {
            Exit(table, 0, 11);
            // For example, 59 gives now = 70, 59 s after the exit at 11, and 61 gives now = 72.
            now += c.readAfterExit;
            table.Record(Event(Kind::Exited, 999), now);  // another process's exit lets time pass
        }
        Writer writer;
        table.Name(WrittenBy(0), now, writer);
        EXPECT_EQ(writer.clientIp, c.client);
        EXPECT_EQ(writer.uid, c.uid);
        EXPECT_EQ(writer.whyUnknown, c.why);
    }
}

TEST(ConnectionTable, RecordsSmbdChildrenAlreadyRunning) {
    SeamGuard seam;
    PlayTheProcesses();
    ConnectionTable table;
    // Listed with peer fe80::1: the table must keep an IPv6 address as it stands.
    g_processes.push_back({300, 11, "/usr/sbin/smbd", "fe80::1"});
    g_processes.push_back({301, 12, "/usr/sbin/smbd", nullptr});  // the daemon itself
    // These were not recorded at a fork, so they are learned from their running state instead.
    table.RecordRunning(300);
    table.RecordRunning(301);
    // Naming comes after the exit, so the answer for pid 300 must come from what RecordRunning
    // stored.
    Exit(table, 0, 1);
    Writer writer;
    table.Name(WrittenBy(0), 2, writer);
    EXPECT_EQ(writer.clientIp, "fe80::1");
    table.Name(WrittenBy(1), 2, writer);
    EXPECT_EQ(writer.clientIp, "");
    EXPECT_EQ(writer.whyUnknown, "an smbd child, not recorded at its fork: no client");
}

// smbstatus, as the test plays it: what it prints, its exit status, and
// the command it was run as.
std::string g_listing;
// Cleared on each run, so after several runs it holds only the last one's arguments.
std::vector<std::string> g_ranAs;
// Never set, so neither ListSmbSessions nor runProgram is ever asked to give up.
const std::atomic<bool> kGoOn = false;

// The fake runProgram records its arguments and any handed-on handle as "3: N". It then returns
// status 0 with the listing, cut to the buffer size, and ignores its time limit.
void PlaySmbStatus(std::string listing) {
    g_listing = std::move(listing);
    g_ranAs.clear();
    platform::g_platform.runProgram = [](const char* const* arguments, platform::Handle handedOn, char* output,
                                         std::size_t size, std::size_t* length, int, const std::atomic<bool>*) {
        g_ranAs.clear();
        for (; *arguments != nullptr; ++arguments) g_ranAs.emplace_back(*arguments);
        if (handedOn != platform::kNoHandle) g_ranAs.push_back("3: " + std::to_string(handedOn));
        *length = std::min(size, g_listing.size());
        std::memcpy(output, g_listing.data(), *length);
        return 0;
    };
}

// A listing of one session: "PID ADDRESS MACHINE USER UID".
std::string ListingOf(const char* pid, const char* address, const char* machine, const char* user, int uid) {
    // 512 bytes hold any listing built here. Fields appear in the JSON shape the tests feed to
    // ListSmbSessions, with the address in "hostname" as "ipv4:ip:port".
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"sessions": {"1": {"server_id": {"pid": "%s"}, "uid": %d, "username": "%s", )"
                  R"("remote_machine": "%s", "hostname": "%s"}}})",
                  pid, uid, user, machine, address);
    return text;
}

TEST(ConnectionTable, TakesTheWorkstationOnlyFromTheSessionOfThatVeryConnection) {
    struct Case {
        const char* what;
        bool loggedOn;  // a change of user was seen; else it ran before the guard
        std::string listing;
        const char* workstation;
        long long uid;
        const char* clientUser;
        const char* why;
    };
    // The child is pid 200 here and 25 in smbd's own pid namespace; its
    // client is 10.0.0.9, port 50000; smbd itself is pid 100.
    const Case cases[] = {
        {"listed", true, ListingOf("25", "ipv4:10.0.0.9:50000", "pc-ann", "ann", 2001), "pc-ann", 2001, "ann", ""},
        {"listed, seen only in the listing", false,
         ListingOf("25", "ipv6:::ffff:10.0.0.9:50000", "pc-ann", "ANN", 2001), "pc-ann", 2001, "ANN", ""},
        {"no NetBIOS session", true, ListingOf("25", "ipv4:10.0.0.9:50000", "10.0.0.9", "ann", 2001), "", 2001,
         "ann", "the workstation: the client named none (it opened no NetBIOS session)"},
        {"another smbd's child of the same pid", true,
         ListingOf("25", "ipv4:10.0.0.9:50001", "pc-eve", "eve", 2005), "", 2001, "",
         "the workstation: smbd did not list the session"},
        {"still logging on", true, ListingOf("25", "ipv4:10.0.0.9:50000", "pc-ann", "(auth in progress)", -1), "",
         2001, "", "the workstation: smbd did not list the session"},
        {"a pid of this namespace", true, ListingOf("200", "ipv4:10.0.0.9:50000", "pc-eve", "eve", 2005), "",
         2001, "", "the workstation: smbd did not list the session"},
        {"smbstatus cannot read the configuration", true,
         "Can't load /proc/self/fd/3 - run testparm to debug it\n{\"sessions\": {}}", "", 2001, "",
         "the workstation: smbstatus: Can't load /proc/self/fd/3 - run testparm to debug it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeamGuard seam;
        PlayTheProcesses();
        PlaySmbStatus(c.listing);
        ConnectionTable table;
        // The child is pid 200 here but pid 25 in its own namespace. A listing row must match 25,
        // and the "a pid of this namespace" case shows that a row with 200 is ignored.
        g_processes.push_back({200, 9, "/usr/sbin/smbd", "10.0.0.9"});
        g_processes[0].ownNamespacePid = 25;
        // A child that logged on gets uid 2001 from its change of user. Otherwise it is recorded
        // as already running, and the uid and user can only come from the listing.
        if (c.loggedOn) {
            table.Record(Event(Kind::Forked, 200), 10);
            EXPECT_TRUE(table.Record(Event(Kind::ChangedUser, 200, 2001), 10.1));
        } else {
            table.RecordRunning(200);
        }
        double now = 10.1;
        // Up to kLookups rounds, one second apart. Rounds with nothing due are skipped, and only
        // the first due lookup's command is run.
        for (int round = 0; round < ConnectionTable::kLookups; ++round, now += 1) {
            double nextDue = 1e300;
            const std::vector<SessionLookup> due = table.DueLookups(now, &nextDue);
            if (due.empty()) continue;
            std::vector<SmbSession> sessions;
            std::string whyNot;
            const bool listed = ListSmbSessions(due[0].command, sessions, whyNot, kGoOn);
            // A null session list tells Learn that the listing failed, with whyNot giving the
            // reason. Every due lookup is passed along, so one listing can answer them all.
            table.Learn(due[0].command.smbd, listed ? &sessions : nullptr, whyNot, due, now);
        }
        // smbstatus reads the configuration through /proc/self/fd/3. The checked file's handle 77
        // is handed on as descriptor 3.
        EXPECT_EQ(g_ranAs, (std::vector<std::string>{"/usr/bin/smbstatus", "--json", "--processes", "--fast",
                                                     "--configfile=/proc/self/fd/3", "3: 77"}));
        Writer writer;
        table.Name(WrittenBy(0), now, writer);
        EXPECT_EQ(writer.clientIp, "10.0.0.9");
        EXPECT_EQ(writer.workstation, c.workstation);
        EXPECT_EQ(writer.uid, c.uid);
        EXPECT_EQ(writer.clientUser, c.clientUser);
        EXPECT_EQ(writer.whyUnknown, c.why);
    }
}

// A listing taken for one connection names every other of the same smbd
// that it shows, even one that logged on while it was taken, but none of
// another smbd's children, whose numbers may be the same.
TEST(ConnectionTable, OneListingServesEveryConnectionOfThatSmbdOnly) {
    SeamGuard seam;
    PlayTheProcesses();
    PlaySmbStatus(R"({"sessions": {)"
                  R"("1": {"server_id": {"pid": "25"}, "uid": 2001, "username": "ann", "remote_machine": "pc-ann", "hostname": "ipv4:10.0.0.9:50000"},)"
                  R"("2": {"server_id": {"pid": "26"}, "uid": 2002, "username": "bob", "remote_machine": "pc-bob", "hostname": "ipv4:10.0.0.8:50000"}}})");
    ConnectionTable table;
    g_processes.push_back({200, 9, "/usr/sbin/smbd", "10.0.0.9"});
    g_processes.push_back({201, 10, "/usr/sbin/smbd", "10.0.0.8"});
    g_processes.push_back({202, 11, "/usr/sbin/smbd", "10.0.0.8"});
    g_processes[0].ownNamespacePid = 25;
    g_processes[1].ownNamespacePid = 26;
    g_processes[2].ownNamespacePid = 26;
    // A different configuration path puts this child under another smbd's command. The listing row
    // for pid 26 must therefore not name it.
    g_processes[2].arguments = "smbd -s /containers/other/smb.conf";
    // Only pid 200 changes user, so exactly one lookup is due. The listing it brings must still
    // name pid 201.
    for (int pid : {200, 201, 202}) table.Record(Event(Kind::Forked, pid), 10);
    table.Record(Event(Kind::ChangedUser, 200, 2001), 10.1);
    double nextDue = 1e300;
    const std::vector<SessionLookup> due = table.DueLookups(10.1, &nextDue);
    ASSERT_EQ(due.size(), 1u);
    std::vector<SmbSession> sessions;
    std::string whyNot;
    ASSERT_TRUE(ListSmbSessions(due[0].command, sessions, whyNot, kGoOn));
    table.Learn(due[0].command.smbd, &sessions, whyNot, due, 10.2);
    const char* expected[] = {"pc-ann", "pc-bob", ""};
    for (std::size_t i = 0; i < 3; ++i) {
        Writer writer;
        table.Name(WrittenBy(i), 10.3, writer);
        EXPECT_EQ(writer.workstation, expected[i]) << g_processes[i].pid;
    }
}

TEST(SmbStatus, IsRunWithTheConfigurationSmbdWasStartedWith) {
    struct Case {
        const char* arguments;
        const char* configuration;  // null: none can be named
    };
    const Case cases[] = {
        {"/opt/samba/sbin/smbd -s/etc/a.conf", "/etc/a.conf"},
        {"smbd --foreground --configfile=/etc/b.conf", "/etc/b.conf"},
        {"smbd --configfile /etc/c.conf -D", "/etc/c.conf"},
        {"smbd --foreground", ""},
        {"smbd -s relative.conf", nullptr},
    };
    // pid 90 with identity 5 matches what the fake reports for the daemon's pidfd.
    const SmbDaemon daemon = {kDaemonPid, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        SeamGuard seam;
        PlayTheProcesses();
        g_processes.push_back({200, 9, "/opt/samba/sbin/smbd", "10.0.0.9"});
        g_processes[0].arguments = c.arguments;
        SmbStatusCommand command;
        std::string whyNot;
        platform::ProcessFacts child;
        // Only the executable is filled in; the configuration comes from the child's arguments
        // read through its pidfd.
        std::strcpy(child.executable, "/opt/samba/sbin/smbd");
        const bool found = SmbStatusCommandFor(PidfdOf(0), 200, child, daemon, "/opt/samba/bin/smbstatus", command, whyNot);
        // Found only when a configuration can be named. "--foreground" alone yields an empty
        // configuration, but a relative path yields none. whyNot is printed if the result is
        // unexpected.
        ASSERT_EQ(found, c.configuration != nullptr) << whyNot;
        if (!found) continue;
        EXPECT_EQ(command.program, "/opt/samba/bin/smbstatus");
        EXPECT_EQ(command.configuration, c.configuration);
    }
    // Children of one smbd share a listing; an smbd of the same
    // configuration path in another mount namespace (a container) does not.
    SeamGuard seam;
    PlayTheProcesses();
    g_processes.push_back({200, 9, "/usr/sbin/smbd", "10.0.0.9"});
    g_processes.push_back({201, 10, "/usr/sbin/smbd", "10.0.0.8"});
    SmbStatusCommand first, second, contained;
    std::string whyNot;
    platform::ProcessFacts child;
    std::strcpy(child.executable, "/usr/sbin/smbd");
    // Same daemon and same configuration: only the mount namespace in the child's facts changes
    // between the commands compared.
    child.mountNamespace = 4026531841;
    ASSERT_TRUE(SmbStatusCommandFor(PidfdOf(0), 200, child, daemon, kDistributionSmbStatus, first, whyNot));
    ASSERT_TRUE(SmbStatusCommandFor(PidfdOf(1), 201, child, daemon, kDistributionSmbStatus, second, whyNot));
    child.mountNamespace = 4026532999;
    ASSERT_TRUE(SmbStatusCommandFor(PidfdOf(1), 201, child, daemon, kDistributionSmbStatus, contained, whyNot));
    // The smbd value is what decides which connections one listing may serve.
    EXPECT_EQ(first.smbd, second.smbd);
    EXPECT_NE(first.smbd, contained.smbd);

    std::vector<SmbSession> sessions;
    // A cut-off document and an object without "sessions" are both rejected.
    EXPECT_FALSE(ReadSmbSessions("{\"sessions\": [", sessions));
    EXPECT_FALSE(ReadSmbSessions("{}", sessions));
}

// A program that only calls itself smbd names no client: its daemon must
// be root's, running a program only root may change, the child's too.
// Each impostor is told of once, and its writers are named as the local
// processes they are.
TEST(ConnectionTable, TakesOnlyRootsSambaForSamba) {
    struct Case {
        const char* what;
        std::uint32_t daemonRealUid;
        const char* daemonExecutable;
        const char* childExecutable;
        const char* othersMayChange;  // a path rootsOwn refuses, or ""
        const char* said;             // on stderr; "" when the client is named
    };
    const Case cases[] = {
        {"root's Samba", 0, "/usr/sbin/smbd", "/usr/sbin/smbd", "", ""},
        {"a user's copy", 4242, "/home/eve/sbin/smbd", "/home/eve/sbin/smbd", "",
         "fixtarnel: smbd at /home/eve/sbin/smbd is not root's: the smbd that forked it runs as uid 4242: its "
         "clients are not named\n"},
        {"root's run of a copy others may change", 0, "/srv/drop/smbd", "/srv/drop/smbd", "/srv/drop/smbd",
         "fixtarnel: smbd at /srv/drop/smbd is not root's: '/srv/drop/smbd' may be written by others: its clients "
         "are not named\n"},
        {"forked by another program", 0, "/usr/sbin/nmbd", "/home/eve/smbd", "",
         "fixtarnel: smbd at /home/eve/smbd is not root's: the process that forked it runs /usr/sbin/nmbd: its "
         "clients are not named\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeamGuard seam;
        PlayTheProcesses();
        // The daemon's uid, program and refused paths vary per case. The children always share one
        // executable.
        g_daemon.realUid = c.daemonRealUid;
        g_daemon.executable = c.daemonExecutable;
        if (*c.othersMayChange != '\0') g_othersMayChange.insert(c.othersMayChange);
        ConnectionTable table;
        g_processes.push_back({200, 9, c.childExecutable, "10.0.0.9"});
        g_processes.push_back({201, 10, c.childExecutable, "10.0.0.8"});
        // Running as 4242 and never recorded at a fork. It is named in root's case, and otherwise
        // shown as a local process with uid 4242.
        g_processes.push_back({202, 11, c.childExecutable, "10.0.0.7", 4242});  // forked before the guard
        // Two forks and a change of user happen, yet the expected text holds one line: each
        // impostor is reported once.
        testing::internal::CaptureStderr();
        table.Record(Event(Kind::Forked, 200), 10);
        table.Record(Event(Kind::Forked, 201), 10);
        table.Record(Event(Kind::ChangedUser, 200, 4242), 10.1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
        const bool named = *c.said == '\0';
        for (std::size_t i = 0; i < 3; ++i) {
            Writer writer;
            table.Name(WrittenBy(i), 11, writer);
            // Every message ends "its clients are not named". In those cases each writer shows its
            // own executable and effective uid, with nothing said to be unknown.
            EXPECT_EQ(writer.clientIp, named ? g_processes[i].peer : "") << i;
            if (!named) {
                EXPECT_EQ(writer.executable, c.childExecutable);
                EXPECT_EQ(writer.uid, g_processes[i].euid);
                EXPECT_EQ(writer.whyUnknown, "");
            }
        }
    }
}

// smbstatus runs only from a path only root may change, and reads smbd's
// configuration only as the file checked, handed on as a descriptor.
TEST(SmbStatus, RunsOnlyWhatOnlyRootMayChange) {
    struct Case {
        const char* what;
        const char* othersMayChange;
        bool daemonExited;
        const char* whyNot;  // "" when it runs
    };
    const Case cases[] = {
        {"both root's", "", false, ""},
        {"smbstatus in a user's folder", "/usr/bin/smbstatus", false,
         "smbstatus at /usr/bin/smbstatus is not root's: '/usr/bin/smbstatus' may be written by others"},
        {"a configuration others may change", "/srv/smb.conf", false,
         "smbd's configuration file /srv/smb.conf is not root's: '/srv/smb.conf' may be written by others"},
        {"smbd gone, its pid free for another", "", true, "the smbd serving the session exited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeamGuard seam;
        PlayTheProcesses();
        PlaySmbStatus(ListingOf("25", "ipv4:10.0.0.9:50000", "pc-ann", "ann", 2001));
        if (*c.othersMayChange != '\0') g_othersMayChange.insert(c.othersMayChange);
        // A dead daemon makes openProcess(90) return -1, so its pid cannot be checked against the
        // recorded identity 5.
        g_daemon.alive = !c.daemonExited;
        SmbStatusCommand command;
        // The command is built by hand, so only the checks inside ListSmbSessions are exercised.
        command.program = kDistributionSmbStatus;
        command.configuration = "/srv/smb.conf";
        command.daemon = {kDaemonPid, 5};
        std::vector<SmbSession> sessions;
        std::string whyNot;
        const bool listed = ListSmbSessions(command, sessions, whyNot, kGoOn);
        EXPECT_EQ(listed, *c.whyNot == '\0');
        EXPECT_EQ(whyNot, c.whyNot);
        // PlaySmbStatus cleared g_ranAs, so it stays empty exactly when smbstatus was never
        // started.
        EXPECT_EQ(g_ranAs.empty(), !listed);
    }
}

// smbstatus is run through the real seam: what it prints and how it
// ends come back, and a listing that hangs never holds the guard. It gets
// no environment, no capability and no descriptor but the one handed on.
TEST(RunProgram, GivesOutputAndStatusAndNeverWaitsPastItsTime) {
    TempFolder folder;
    const std::string handed = folder.path() + "/handed";
    FILE* file = std::fopen(handed.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("handed on\n", file);
    std::fclose(file);
    // Close-on-exec is set, so descriptor 3 reaches the child only if runProgram passes it on
    // deliberately.
    const int handedOn = open(handed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(handedOn, 0);
    const int notHandedOn = open(handed.c_str(), O_RDONLY);  // inheritable, yet not passed
    struct Case {
        const char* script;
        bool handOn;
        int seconds;
        bool abandoned;
        int status;
        int error;
        std::string output;
    };
    // The output buffer holds 64 bytes. '%080d' prints 80, so the run fails with EFBIG but keeps
    // the first 64 bytes.
    const Case cases[] = {
        {"echo listed", false, 5, false, 0, 0, "listed\n"},
        {"echo partly; exit 3", false, 5, false, 3, 0, "partly\n"},
        {"printf '%080d' 0", false, 5, false, -1, EFBIG, std::string(64, '0')},
        {"exec sleep 30", false, 1, false, -1, ETIMEDOUT, ""},
        {"exec sleep 30", false, 30, true, -1, ECANCELED, ""},
        // The shell exports PWD itself; ls lists 0, 1, 2, 3 and its own.
        {"env | grep -v ^PWD= | wc -l; grep -c '^CapEff:.0*$' /proc/self/status; ls /proc/self/fd | wc -l; cat <&3",
         true, 5, false, 0, 0, "0\n1\n5\nhanded on\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const char* arguments[] = {"/bin/sh", "-c", c.script, nullptr};
        char output[64];
        std::size_t length = 0;
        const std::atomic<bool> abandon = c.abandoned;
        const auto began = std::chrono::steady_clock::now();
        // errno is reset so that a value left from earlier calls cannot pass as the run's error.
        errno = 0;
        const int status = platform::g_platform.runProgram(arguments, c.handOn ? handedOn : platform::kNoHandle, output,
                                                           sizeof output, &length, c.seconds, &abandon);
        const int error = errno;
        // Even the two 30-second sleeps must return within 3 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
        EXPECT_EQ(status, c.status);
        if (status < 0) {
            EXPECT_EQ(error, c.error);
        }
        // Output is compared even on failure, as for "partly" with status 3 and the 64 zeros.
        EXPECT_EQ(std::string(output, length), c.output);
    }
    ::close(handedOn);
    ::close(notHandedOn);
    const char* missing[] = {"/nonexistent/smbstatus", nullptr};
    char output[8];
    std::size_t length = 0;
    // A program that cannot be started yields status 127, not a negative result.
    EXPECT_EQ(platform::g_platform.runProgram(missing, platform::kNoHandle, output, sizeof output, &length, 5, &kGoOn), 127);
}

// What only root may change, through the real seam: the file and every
// folder above it root's, none that others may write but a sticky one of
// root's, no link on the way; from this process's root or another's.
TEST(RootsOwn, OnlyWhatNoOneElseMayChange) {
    // Giving files to uid 4242 needs root, so without it the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "owners other than oneself take root";
    TempFolder folder;
    const std::string& t = folder.path();
    struct Layout {
        const char* path;
        mode_t mode;  // 0: a link to "bin"
        uid_t owner;
    };
    // Folders come before what they hold, because each entry is created inside the ones listed
    // earlier.
    const Layout layout[] = {
        {"bin", 0755, 0}, {"bin/prog", 0755, 0}, {"bin/theirs", 0755, 4242}, {"bin/group", 0775, 0},
        {"open", 0777, 0}, {"open/prog", 0755, 0}, {"sticky", 01777, 0}, {"sticky/prog", 0755, 0},
        {"home", 0755, 4242}, {"home/prog", 0755, 0}, {"link", 0, 0},
    };
    for (const Layout& entry : layout) {
        const std::string path = t + "/" + entry.path;
        // Mode 0 makes a relative symbolic link to "bin", so "link/prog" reaches a trusted file
        // through a link.
        if (entry.mode == 0) {
            ASSERT_EQ(symlink("bin", path.c_str()), 0);
            continue;
        }
        // Top-level entries with others-execute set are folders (bin, open, sticky, home).
        // Everything with a slash is a file starting "#!".
        if ((entry.mode & S_IXOTH) != 0 && std::strchr(entry.path, '/') == nullptr) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            folder.Write(entry.path, {'#', '!'});
        }
        // Ownership and mode are set after creation. A folder is first made 0700 and only then
        // opened to others or made sticky.
        ASSERT_EQ(chown(path.c_str(), entry.owner, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), entry.mode), 0);
    }
    struct Case {
        const char* path;
        const char* whyNot;  // after the temporary folder's path; "" when trusted
    };
    const Case cases[] = {
        {"/bin/prog", ""},
        {"/sticky/prog", ""},
        {"/bin/theirs", "/bin/theirs' belongs to uid 4242"},
        {"/bin/group", "/bin/group' may be written by others"},
        {"/open/prog", "/open' may be written by others"},
        {"/home/prog", "/home' belongs to uid 4242"},
        {"/link/prog", "/link' is a link"},
        {"/bin/missing", "/bin/missing' cannot be opened: No such file or directory"},
        {"/bin", "/bin' is no regular file"},
        {"/bin/../bin/prog", "/bin/..' climbs up"},
    };
    // A pidfd for this very process, so each path is also checked from this process's root as
    // reached by its pid.
    const int own = platform::g_platform.openProcess(getpid());
    for (const Case& c : cases) {
        for (const int pid : {0, static_cast<int>(getpid())}) {
            SCOPED_TRACE(std::string(c.path) + (pid == 0 ? "" : ", from this process's root by pid"));
            const std::string path = t + c.path;
            char whyNot[512] = {};
            platform::FileIdentity identity;
            platform::Handle opened = platform::kNoHandle;
            const bool trusted =
                platform::g_platform.rootsOwn(pid == 0 ? -1 : own, pid, path.c_str(), &identity, &opened, whyNot, sizeof whyNot);
            EXPECT_EQ(trusted, *c.whyNot == '\0');
            if (!trusted) {
                // The message quotes the first path component that fails, followed by its reason.
                EXPECT_EQ(whyNot, "'" + t + c.whyNot);
                EXPECT_EQ(opened, platform::kNoHandle);
                continue;
            }
            // The very file checked comes back open.
            struct stat status;
            // A trusted path hands back its identity, which must equal the inode stat finds.
            // Reading the two "#!" bytes shows the handle is open on that file.
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            EXPECT_EQ(identity.inode, status.st_ino);
            char head[2];
            EXPECT_EQ(read(static_cast<int>(opened), head, 2), 2);
            ::close(static_cast<int>(opened));
        }
    }
    ::close(own);
}

// Before Linux 6.9 every pidfd has the same inode: a process is then told
// by its pid and start time, read while the pidfd shows it alive.
TEST(ProcessIdentity, HoldsWithoutUniquePidfsInodes) {
    for (const bool unique : {true, false}) {
        SCOPED_TRACE(unique ? "pidfs inodes" : "pid and start time");
        SeamGuard seam;
        // Forcing this to false makes identity come from pid and start time instead of the pidfd's
        // inode.
        if (!unique) platform::g_platform.uniquePidfsInodes = [] { return false; };
        const pid_t child = fork();
        // The child waits until it is killed, so it is alive for the first three identities.
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        const int childPidfd = platform::g_platform.openProcess(child);
        const int childAgain = platform::g_platform.openProcess(child);
        const int own = platform::g_platform.openProcess(getpid());
        std::uint64_t first = 0, again = 0, ownIdentity = 0, afterExit = 0;
        EXPECT_TRUE(platform::g_platform.processIdentity(childPidfd, &first));
        EXPECT_TRUE(platform::g_platform.processIdentity(childAgain, &again));
        EXPECT_TRUE(platform::g_platform.processIdentity(own, &ownIdentity));
        // Two pidfds for one process must give one identity, and this process must give another.
        EXPECT_EQ(first, again);
        EXPECT_NE(first, ownIdentity);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // Gone: its pid may name another process now.
        EXPECT_EQ(platform::g_platform.processIdentity(childPidfd, &afterExit), unique);
        for (const int pidfd : {childPidfd, childAgain, own}) ::close(pidfd);
    }
}

}  // namespace
