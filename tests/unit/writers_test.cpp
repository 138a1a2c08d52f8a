// The table of smbd children's connections, with the processes played by
// the test behind the seam: a writer is named only when it is provably
// the process recorded at its fork, and otherwise says what is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "cli/writers.h"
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
    EXPECT_EQ(writer.whyUnknown, "");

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
         "the SMB user: not seen on this connection"},
        {"two users", "/usr/sbin/smbd", "10.0.0.9", {2001, 2002}, false, -1, "10.0.0.9", -1,
         "the SMB user: several users on one connection"},
        {"events lost", "/usr/sbin/smbd", "10.0.0.9", {2001}, true, 0.5, "", -1,
         "the writer exited, and process events were lost meanwhile (pid 200)"},
        {"kept a minute", "/usr/sbin/smbd", "10.0.0.9", {2001}, false, 59, "10.0.0.9", 2001, ""},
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

}  // namespace
