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
#include <string>

#include "linux/guard/writers.h"
#include "tests/unit/fake_system.h"

namespace {

using Kind = platform::ProcessEvent::Kind;

// A process as the fake kernel knows it. A pidfd is the index of the
// incarnation it holds, plus an offset.
struct FakeProcess {
    int pid;
    std::uint64_t identity;
    const char* executable;
    const char* peer;  // null: no TCP socket
    std::uint32_t euid = 0;
    bool alive = true;
    int ownNamespacePid = 0;  // 0: the same as pid
    std::string arguments = "smbd --foreground -s /srv/smb.conf";  // split at spaces
};
std::vector<FakeProcess> g_processes;
constexpr int kFirstPidfd = 1000;

int PidfdOf(std::size_t incarnation) {
    return kFirstPidfd + static_cast<int>(incarnation);
}

const FakeProcess* Held(int pidfd) {
    const auto index = static_cast<std::size_t>(pidfd - kFirstPidfd);
    return index < g_processes.size() ? &g_processes[index] : nullptr;
}

void PlayTheProcesses() {
    g_processes.clear();
    auto& calls = platform::g_platform;
    calls.openProcess = [](int pid) {
        for (std::size_t i = g_processes.size(); i-- > 0;)
            if (g_processes[i].pid == pid && g_processes[i].alive) return PidfdOf(i);
        return -1;
    };
    calls.close = [](platform::Handle) {};
    calls.processNamed = [](int pid, const char* name) {
        for (std::size_t i = g_processes.size(); i-- > 0;) {
            if (g_processes[i].pid != pid || !g_processes[i].alive) continue;
            const char* slash = std::strrchr(g_processes[i].executable, '/');
            return slash != nullptr && std::strcmp(slash + 1, name) == 0;
        }
        return false;
    };
    calls.processIdentity = [](int pidfd, std::uint64_t* identity) {
        *identity = Held(pidfd)->identity;
        return true;
    };
    calls.describeProcess = [](int pidfd, int pid, platform::ProcessFacts* facts) {
        const FakeProcess* process = Held(pidfd);
        if (!process->alive || process->pid != pid) return false;
        const char* slash = std::strrchr(process->executable, '/');
        std::strcpy(facts->command, slash != nullptr ? slash + 1 : "smbd");
        std::strcpy(facts->executable, process->executable);
        facts->effectiveUid = process->euid;
        facts->parentPid = 100;  // the smbd that forked them all
        facts->ownNamespacePid = process->ownNamespacePid != 0 ? process->ownNamespacePid : pid;
        return true;
    };
    calls.processArguments = [](int pidfd, int pid, char* text, std::size_t size, std::size_t* length) {
        const FakeProcess* process = Held(pidfd);
        if (!process->alive || process->pid != pid || process->arguments.size() + 1 > size) return false;
        std::string arguments = process->arguments + " ";
        std::replace(arguments.begin(), arguments.end(), ' ', '\0');
        std::memcpy(text, arguments.data(), arguments.size());
        *length = arguments.size();
        return true;
    };
    calls.processPeer = [](int pidfd, int, platform::PeerAddress* peer) {
        const FakeProcess* process = Held(pidfd);
        if (!process->alive || process->peer == nullptr) return false;
        std::strcpy(peer->ip, process->peer);
        peer->port = 50000;
        return true;
    };
}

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
    platform::EventWriter writer;
    writer.pid = g_processes[incarnation].pid;
    writer.pidfd = g_processes[incarnation].alive ? PidfdOf(incarnation) : platform::kWriterExited;
    writer.fileOwner = 2001;
    return writer;
}

void Exit(ConnectionTable& table, std::size_t incarnation, double now) {
    g_processes[incarnation].alive = false;
    table.Record(Event(Kind::Exited, g_processes[incarnation].pid), now);
}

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
    EXPECT_EQ(writer.whyUnknown, "the workstation: not yet listed by smbd");

    // Exited before its event is read: still named, from the table.
    Exit(table, 0, 3);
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
    table.Name(WrittenBy(0), 8, writer);
    EXPECT_EQ(writer.clientIp, "");
    EXPECT_EQ(writer.uid, -1);
    EXPECT_EQ(writer.whyUnknown, "the writer exited, and its pid was used again (pid 100)");
    EXPECT_EQ(writer.fileOwnerUid, 2001);

    // Without a pidfd from the kernel, not even a process still running is
    // taken for the one recorded.
    g_processes.push_back({100, 9, "/usr/sbin/smbd", "10.0.0.24"});
    table.Record(Event(Kind::Forked, 100), 9);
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
        SeamGuard seam;
        PlayTheProcesses();
        ConnectionTable table;
        g_processes.push_back({200, 9, c.executable, c.peer});
        table.Record(Event(Kind::Forked, 200), 10);
        for (std::uint32_t user : c.users) table.Record(Event(Kind::ChangedUser, 200, user), 10.1);
        if (c.lost) table.Record(Event(Kind::Lost, 0), 10.2);
        double now = 11;
        if (c.readAfterExit >= 0) {
            Exit(table, 0, 11);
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
    g_processes.push_back({300, 11, "/usr/sbin/smbd", "fe80::1"});
    g_processes.push_back({301, 12, "/usr/sbin/smbd", nullptr});  // the daemon itself
    table.RecordRunning(300);
    table.RecordRunning(301);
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
std::vector<std::string> g_ranAs;
const std::atomic<bool> kGoOn = false;

void PlaySmbStatus(std::string listing) {
    g_listing = std::move(listing);
    g_ranAs.clear();
    platform::g_platform.runProgram = [](const char* const* arguments, char* output, std::size_t size,
                                         std::size_t* length, int, const std::atomic<bool>*) {
        g_ranAs.clear();
        for (; *arguments != nullptr; ++arguments) g_ranAs.emplace_back(*arguments);
        *length = std::min(size, g_listing.size());
        std::memcpy(output, g_listing.data(), *length);
        return 0;
    };
}

// A listing of one session: "PID ADDRESS MACHINE USER UID".
std::string ListingOf(const char* pid, const char* address, const char* machine, const char* user, int uid) {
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
         "Can't load /proc/100/root/srv/smb.conf - run testparm to debug it\n{\"sessions\": {}}", "", 2001, "",
         "the workstation: smbstatus: Can't load /proc/100/root/srv/smb.conf - run testparm to debug it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeamGuard seam;
        PlayTheProcesses();
        PlaySmbStatus(c.listing);
        ConnectionTable table;
        g_processes.push_back({200, 9, "/usr/sbin/smbd", "10.0.0.9"});
        g_processes[0].ownNamespacePid = 25;
        if (c.loggedOn) {
            table.Record(Event(Kind::Forked, 200), 10);
            EXPECT_TRUE(table.Record(Event(Kind::ChangedUser, 200, 2001), 10.1));
        } else {
            table.RecordRunning(200);
        }
        double now = 10.1;
        for (int round = 0; round < ConnectionTable::kLookups; ++round, now += 1) {
            double nextDue = 1e300;
            const std::vector<SessionLookup> due = table.DueLookups(now, &nextDue);
            if (due.empty()) continue;
            std::vector<SmbSession> sessions;
            std::string whyNot;
            const bool listed = ListSmbSessions(due[0].command.arguments, sessions, whyNot, kGoOn);
            table.Learn(due[0].command.smbd, listed ? &sessions : nullptr, whyNot, due, now);
        }
        EXPECT_EQ(g_ranAs, (std::vector<std::string>{"/usr/bin/smbstatus", "--json", "--processes", "--fast",
                                                     "--configfile=/proc/100/root/srv/smb.conf"}));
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
    g_processes[2].arguments = "smbd -s /containers/other/smb.conf";
    for (int pid : {200, 201, 202}) table.Record(Event(Kind::Forked, pid), 10);
    table.Record(Event(Kind::ChangedUser, 200, 2001), 10.1);
    double nextDue = 1e300;
    const std::vector<SessionLookup> due = table.DueLookups(10.1, &nextDue);
    ASSERT_EQ(due.size(), 1u);
    std::vector<SmbSession> sessions;
    std::string whyNot;
    ASSERT_TRUE(ListSmbSessions(due[0].command.arguments, sessions, whyNot, kGoOn));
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
        {"/opt/samba/sbin/smbd -s/etc/a.conf", "--configfile=/proc/100/root/etc/a.conf"},
        {"smbd --foreground --configfile=/etc/b.conf", "--configfile=/proc/100/root/etc/b.conf"},
        {"smbd --configfile /etc/c.conf -D", "--configfile=/proc/100/root/etc/c.conf"},
        {"smbd --foreground", ""},
        {"smbd -s relative.conf", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        SeamGuard seam;
        PlayTheProcesses();
        g_processes.push_back({200, 9, "/opt/samba/sbin/smbd", "10.0.0.9"});
        g_processes[0].arguments = c.arguments;
        SmbStatusCommand command;
        std::string whyNot;
        platform::ProcessFacts child;
        std::strcpy(child.executable, "/opt/samba/sbin/smbd");
        child.parentPid = 100;
        const bool found = SmbStatusCommandFor(PidfdOf(0), 200, child, command, whyNot);
        ASSERT_EQ(found, c.configuration != nullptr) << whyNot;
        if (!found) continue;
        EXPECT_EQ(command.arguments.front(), "/opt/samba/bin/smbstatus");
        EXPECT_EQ(command.arguments.back(), *c.configuration != '\0' ? c.configuration : "--fast");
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
    child.parentPid = 100;
    child.mountNamespace = 4026531841;
    ASSERT_TRUE(SmbStatusCommandFor(PidfdOf(0), 200, child, first, whyNot));
    ASSERT_TRUE(SmbStatusCommandFor(PidfdOf(1), 201, child, second, whyNot));
    child.mountNamespace = 4026532999;
    ASSERT_TRUE(SmbStatusCommandFor(PidfdOf(1), 201, child, contained, whyNot));
    EXPECT_EQ(first.smbd, second.smbd);
    EXPECT_NE(first.smbd, contained.smbd);

    std::vector<SmbSession> sessions;
    EXPECT_FALSE(ReadSmbSessions("{\"sessions\": [", sessions));
    EXPECT_FALSE(ReadSmbSessions("{}", sessions));
}

// smbstatus is run through the real seam: what it prints and how it
// ends come back, and a listing that hangs never holds the guard.
TEST(RunProgram, GivesOutputAndStatusAndNeverWaitsPastItsTime) {
    struct Case {
        const char* script;
        int seconds;
        bool abandoned;
        int status;
        int error;
        const char* output;
    };
    const Case cases[] = {
        {"echo listed", 5, false, 0, 0, "listed\n"},
        {"echo partly; exit 3", 5, false, 3, 0, "partly\n"},
        {"echo 0123456789abcdef", 5, false, -1, EFBIG, "01234567"},
        {"exec sleep 30", 1, false, -1, ETIMEDOUT, ""},
        {"exec sleep 30", 30, true, -1, ECANCELED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const char* arguments[] = {"/bin/sh", "-c", c.script, nullptr};
        char output[8];
        std::size_t length = 0;
        const std::atomic<bool> abandon = c.abandoned;
        const auto began = std::chrono::steady_clock::now();
        errno = 0;
        const int status = platform::g_platform.runProgram(arguments, output, sizeof output, &length, c.seconds, &abandon);
        const int error = errno;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
        EXPECT_EQ(status, c.status);
        if (status < 0) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(std::string(output, length), c.output);
    }
    const char* missing[] = {"/nonexistent/smbstatus", nullptr};
    char output[8];
    std::size_t length = 0;
    EXPECT_EQ(platform::g_platform.runProgram(missing, output, sizeof output, &length, 5, &kGoOn), 127);
}

}  // namespace
