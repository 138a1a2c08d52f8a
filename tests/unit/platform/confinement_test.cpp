// Confined workers, as hivex's child and the milter's judges run: what
// each can still do (read and write what it was handed, hivex's memfds
// through /proc/self/fd as hivex reaches them) and what it can no longer
// do, each tried from inside; and how the starter waits for a worker,
// gives up on one that never answers, and kills it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using platform::g_platform;
using platform::Handle;
using platform::WorkerConfinement;
using Calls = WorkerConfinement::Calls;

// Runs `act` in a worker confined to `calls`, keeping a memfd that holds
// "hive"; its exit status, or 128 + the signal that ended it.
int InConfinedWorker(Calls calls, const std::function<int(int kept)>& act) {
    // The four bytes "hive" let each case check from inside that the worker sees this very file; a
    // -1 from here matches no expected status, since every case expects 0 or 128 plus a signal.
    const int kept = memfd_create("kept", MFD_CLOEXEC);
    if (kept < 0 || write(kept, "hive", 4) != 4) return -1;
    // Job carries both the act and the kept descriptor through the single context pointer that the
    // worker function is given.
    struct Job {
        const std::function<int(int)>* act;
        int kept;
    } job = {&act, kept};
    const Handle keptHandles[] = {kept};
    // Only the handles listed in kept are meant to reach the worker; talks is not set here, and
    // endsWithCaller ties the worker to this thread.
    WorkerConfinement confinement;
    confinement.calls = calls;
    confinement.kept = keptHandles;
    confinement.keptCount = 1;
    confinement.endsWithCaller = true;
    Handle channel = platform::kNoHandle;
    platform::Worker* worker = g_platform.startConfinedWorker(
        confinement,
        [](void* context, Handle) {
            const Job& job = *static_cast<const Job*>(context);
            _exit((*job.act)(job.kept));
        },
        nullptr, &job, &channel);
    // Closed before the null check, so a failed start leaks nothing either.
    close(kept);
    if (worker == nullptr) return -1;
    // Not killing lets the worker end by itself, so its status or signal belongs to the case
    // alone.
    const platform::WorkerEnd end = g_platform.endWorker(worker, false);
    g_platform.close(channel);
    // A case that returns 1 gives 1; one ended for growing a file gives 128 + SIGXFSZ.
    return end.signal != 0 ? 128 + end.signal : end.status;
}

TEST(Confinement, EachWorkerKeepsWhatItWasHandedAndNothingElse) {
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);  // not among those kept
    // Parser cases run only under ParseHandedFiles, Judge cases only under ReadWriteAndMemory, and
    // Both cases under each.
    enum Who { Both, Parser, Judge };
    struct Case {
        Who who;
        const char* what;
        std::function<int(int kept)> act;
        // The exit status expected, or 128 plus the signal expected to end the worker.
        int status;
    };
    // Returning 1 or 2 tells a call that worked from one refused without a kill. The parser's
    // forbidden calls end it with SIGSYS, the judge's fail with EPERM, and a judge's write past
    // the end of its file brings SIGXFSZ, the signal for a passed file-size limit.
    const Case cases[] = {
        {Both, "keeps no other descriptor",
         [other](int) {
             char byte;
             // EBADF shows the number names nothing in the worker, which is more than the call
             // merely being refused.
             return read(other, &byte, 1) < 0 && errno == EBADF ? 0 : 1;
         },
         0},
        {Both, "writes its standard streams nowhere",
         [](int) {
             struct stat out;
             // makedev(1, 3) is the character device of /dev/null on Linux, so standard output is
             // open but leads nowhere.
             return fstat(1, &out) == 0 && S_ISCHR(out.st_mode) && out.st_rdev == makedev(1, 3) ? 0 : 1;
         },
         0},
        {Parser, "reads and writes its memfd by /proc/self/fd",
         [](int kept) {
             char path[64], bytes[4];
             std::snprintf(path, sizeof path, "/proc/self/fd/%d", kept);
             // A fresh open through /proc/self/fd is how hivex reaches the memfd, so the parser's
             // path rules must allow it; the pwrite at offset 4 lengthens the file, which a judge
             // may not do.
             const int in = open(path, O_RDWR);
             return in >= 0 && pread(in, bytes, 4, 0) == 4 && std::memcmp(bytes, "hive", 4) == 0 &&
                            pwrite(in, "x", 1, 4) == 1
                        ? 0
                        : 1;
         },
         0},
        {Parser, "opens no file of the system",
         [](int) { return g_platform.hasLandlock() && open("/etc/passwd", O_RDONLY) >= 0 ? 1 : 0; }, 0},
        {Parser, "runs no program", [](int) { execl("/bin/true", "true", nullptr); return 1; }, 128 + SIGSYS},
        {Parser, "forks no process", [](int) { return fork() >= 0 ? 1 : 2; }, 128 + SIGSYS},
        {Judge, "reads what it was handed",
         [](int kept) {
             char bytes[4];
             // The starter's write of "hive" left the offset at 4, so the judge seeks back before
             // reading.
             return lseek(kept, 0, SEEK_SET) == 0 && read(kept, bytes, 4) == 4 && std::memcmp(bytes, "hive", 4) == 0
                        ? 0
                        : 1;
         },
         0},
        {Judge, "is refused opening a file, gracefully",
         [](int) { return open("/dev/null", O_RDONLY) < 0 && errno == EPERM ? 0 : 1; }, 0},
        {Judge, "is refused forking, gracefully", [](int) { return fork() < 0 && errno == EPERM ? 0 : 1; }, 0},
        {Judge, "is refused a socket, gracefully",
         [](int) { return socket(AF_UNIX, SOCK_STREAM, 0) < 0 && errno == EPERM ? 0 : 1; }, 0},
        {Judge, "grows no file", [](int kept) { return write(kept, "x", 1) == 1 ? 1 : 2; }, 128 + SIGXFSZ},
    };
    for (const Case& c : cases) {
        // Each case runs under every confinement its Who allows, and a failure message names the
        // worker it ran in.
        for (const Calls calls : {Calls::ParseHandedFiles, Calls::ReadWriteAndMemory}) {
            const bool parser = calls == Calls::ParseHandedFiles;
            if ((c.who == Parser && !parser) || (c.who == Judge && parser)) continue;
            EXPECT_EQ(InConfinedWorker(calls, c.act), c.status) << (parser ? "hivex's child " : "a judge ") << c.what;
        }
    }
    close(other);
}

// A worker that talks, tells its pid, then waits to be told something.
platform::Worker* StartTeller(Calls calls, bool endsWithCaller, Handle* channel) {
    // talks gives the worker a channel; endsWithCaller is left to the caller so the tests can try
    // both.
    WorkerConfinement confinement;
    confinement.calls = calls;
    confinement.talks = true;
    confinement.endsWithCaller = endsWithCaller;
    return g_platform.startConfinedWorker(
        confinement,
        [](void*, Handle channel) {
            // The pid is told first, so the starter can look the worker up in /proc; then the
            // worker reads until the channel gives end of file or an error, and returns.
            const int pid = getpid();
            char byte;
            // A failed write skips the wait, and the worker's function returns at once.
            if (g_platform.writeFromWorker(channel, &pid, sizeof pid))
                while (g_platform.read(channel, &byte, 1) > 0) {
                }
        },
        nullptr, nullptr, channel);
}

// The pid the worker tells once it is confined; 0 if it tells none.
int PidOf(Handle channel) {
    int pid = 0;
    // Any outcome but Done, including the ten-second deadline passing, gives 0, which every caller
    // asserts against.
    return g_platform.receiveFromWorker(channel, &pid, sizeof pid,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(10)) ==
                   platform::WorkerTalk::Done
               ? pid
               : 0;
}

std::string StatusLine(const std::string& status, const std::string& name) {
    // Searching for "\n" + name + ":\t" matches a whole field name at the start of a line, so
    // "Cap" could never match "CapEff". The file's first line has no newline before it and is
    // never found.
    const std::size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return "(missing)";
    // The 3 skips the newline, colon and tab: for "\nUid:\t" found at p, the value starts at p +
    // 6. On a last line with no newline, find gives npos and substr stops at the end. Trailing
    // spaces are dropped before comparing.
    const std::size_t from = at + name.size() + 3;
    std::string line = status.substr(from, status.find('\n', from) - from);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// What /proc shows of each worker, beyond what it could tell itself: the
// judge may not even ask who it is.
TEST(Confinement, EachWorkerHasNoRightsAsTheSystemSeesIt) {
    // Each confinement is checked by one teller, started the same way.
    for (const Calls calls : {Calls::ParseHandedFiles, Calls::ReadWriteAndMemory}) {
        const char* who = calls == Calls::ParseHandedFiles ? "hivex's child" : "a judge";
        Handle channel = platform::kNoHandle;
        platform::Worker* worker = StartTeller(calls, true, &channel);
        ASSERT_NE(worker, nullptr);
        const int pid = PidOf(channel);
        ASSERT_NE(pid, 0);
        const std::string proc = "/proc/" + std::to_string(pid);
        std::ifstream in(proc + "/status");
        const std::string status(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(StatusLine(status, "NoNewPrivs"), "1") << who;
        // Seccomp 2 is the kernel's filter mode; NoNewPrivs 1 is the flag that the worker's own
        // prctl check reads.
        EXPECT_EQ(StatusLine(status, "Seccomp"), "2") << who;
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(StatusLine(status, set), "0000000000000000") << who << " " << set;
        // Only a test run as root can see uid and gid changed, groups and the bounding set
        // emptied, and dumpability lost; the four id fields are the real, effective, saved and
        // filesystem ids.
        if (geteuid() == 0) {
            EXPECT_EQ(StatusLine(status, "Uid"), "65534\t65534\t65534\t65534") << who;
            EXPECT_EQ(StatusLine(status, "Gid"), "65534\t65534\t65534\t65534") << who;
            EXPECT_EQ(StatusLine(status, "Groups"), "") << who;
            EXPECT_EQ(StatusLine(status, "CapBnd"), "0000000000000000") << who;
            // No longer dumpable, its private /proc files are root's, not its own.
            struct stat own;
            ASSERT_EQ(stat((proc + "/fd").c_str(), &own), 0);
            EXPECT_EQ(own.st_uid, 0u) << who << " may be traced";
        }
        // Closing the channel gives the teller's read loop end of file, so it should end within
        // five seconds; endWorker then finishes it either way.
        g_platform.close(channel);
        EXPECT_TRUE(g_platform.waitForWorker(worker, 5000)) << who;
        g_platform.endWorker(worker, true);
    }
}

TEST(ConfinedWorker, OneThatNeverAnswersIsGivenUpOnWhenItsTimeIsUpAndKilled) {
    Handle channel = platform::kNoHandle;
    // This teller does not end with its thread, so only what this test does to it ends it.
    platform::Worker* worker = StartTeller(Calls::ReadWriteAndMemory, false, &channel);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(PidOf(channel), 0);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t length = 0;
    // An eight-byte message is asked for that never comes, so receiving must stop at the 300 ms
    // deadline; the bounds allow 10 ms of clock slack below and a generous limit above.
    EXPECT_EQ(g_platform.receiveFromWorker(channel, &length, sizeof length, start + std::chrono::milliseconds(300)),
              platform::WorkerTalk::TimeUp);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The worker still sits in its read, so it has not ended after 100 ms, and endWorker must kill
    // it, reporting SIGKILL.
    EXPECT_FALSE(g_platform.waitForWorker(worker, 100)) << "it was still waiting";
    const platform::WorkerEnd end = g_platform.endWorker(worker, true);
    EXPECT_EQ(end.signal, SIGKILL);
    g_platform.close(channel);
}

TEST(ConfinedWorker, OneWhoseChannelCloses_EndsOfItself) {
    Handle channel = platform::kNoHandle;
    platform::Worker* worker = StartTeller(Calls::ReadWriteAndMemory, false, &channel);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(PidOf(channel), 0);
    const char greeting = 'x';
    // The worker reads the byte and keeps waiting; only closing the channel gives its read end of
    // file, after which its function returns and it ends with status 0 and no signal.
    EXPECT_EQ(g_platform.sendToWorker(channel, &greeting, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
              platform::WorkerTalk::Done);
    g_platform.close(channel);
    EXPECT_TRUE(g_platform.waitForWorker(worker, 5000));
    const platform::WorkerEnd end = g_platform.endWorker(worker, false);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 0);
}

// hivex's child dies with the thread that waits for it; the milter's
// judges are kept by a pool for any thread, and outlive the one that
// started them.
TEST(ConfinedWorker, EndsWithTheThreadThatStartedItOnlyWhenAskedTo) {
    // With endsWithCaller the worker must be gone within 5 s of its thread ending; without it, the
    // worker still running after 300 ms counts as proof that it outlived its thread. The kill ends
    // it in both runs.
    for (const bool endsWithCaller : {true, false}) {
        Handle channel = platform::kNoHandle;
        platform::Worker* worker = nullptr;
        // The thread ends only once the worker is confined and told its pid.
        int pid = 0;
        // Joining before the waits makes sure the starting thread has already ended when the
        // worker is waited on.
        std::thread([&] {
            worker = StartTeller(Calls::ReadWriteAndMemory, endsWithCaller, &channel);
            if (worker != nullptr) pid = PidOf(channel);
        }).join();
        ASSERT_NE(worker, nullptr);
        ASSERT_NE(pid, 0);
        EXPECT_EQ(g_platform.waitForWorker(worker, endsWithCaller ? 5000 : 300), endsWithCaller)
            << (endsWithCaller ? "it outlived its thread" : "it died with its thread");
        g_platform.endWorker(worker, true);
        g_platform.close(channel);
    }
}

}  // namespace
