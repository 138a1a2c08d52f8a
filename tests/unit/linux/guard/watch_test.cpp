// The guard's loop over the seam, with the kernel's side played by the
// test on a real folder: what arrives is judged and reported as a scan's
// files are, lost events bring a new scan, the observers hear the totals
// once however the guard ends, and a broken watch ends it as a failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/signature.h"
#include "linux/guard/watch.h"
#include "linux/scan/scan.h"
#include "tests/unit/fake_system.h"

namespace {

using platform::WatchWait;

struct Recorder final : ScanObserver {
    std::vector<std::string> paths;
    int ends = 0;
    ScanTotals totals;
    void FileDone(const FileOutcome& outcome) override { paths.push_back(outcome.path); }
    void ScanEnded(const ScanTotals& ended) override {
        ++ends;
        totals = ended;
    }
};

// Each wait plays the next step of the script.
std::vector<std::function<WatchWait(const platform::FileArrivals&)>> g_steps;
std::size_t g_nextStep = 0;
int g_watches = 0;

// Where the watched folders stand: the guard reaches them only through the
// watch, and so does the kernel played here.
std::vector<std::string> g_watched;
// What the kernel says lies beneath a watched folder.
bool (*g_inWatchedFolder)(platform::Folder*) = nullptr;

void PlayTheKernel() {
    g_nextStep = 0;
    g_watched.clear();
    g_inWatchedFolder = [](platform::Folder*) { return true; };
    platform::g_platform.startWatching = [](const char* const* paths, std::size_t count, std::size_t*, const char**) {
        ++g_watches;
        g_watched.assign(paths, paths + count);
        return reinterpret_cast<platform::FileWatch*>(&g_steps);
    };
    platform::g_platform.waitForFileEvents = [](platform::FileWatch*, const platform::FileArrivals& arrivals) {
        return g_steps.at(g_nextStep++)(arrivals);
    };
    platform::g_platform.openWatchedFolder = [](platform::FileWatch*, std::size_t root) {
        const char* path = g_watched.at(root).c_str();
        return platform::DefaultCalls().openFolder(nullptr, path, path);
    };
    platform::g_platform.inWatchedFolder = [](platform::FileWatch*, std::size_t, platform::Folder* folder) {
        return g_inWatchedFolder(folder);
    };
    platform::g_platform.stopWatching = [](platform::FileWatch*) { --g_watches; };
    platform::g_platform.startProcessEvents = []() -> platform::ProcessWatch* {
        errno = EPERM;
        return nullptr;
    };
    platform::g_platform.eachProcessNamed = [](const char*, void (*)(void*, int), void*) {};
}

std::vector<unsigned char> Carrier() {
    return ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum);
}

TEST(Guard, ArrivalsAndLostEventsAreHandledUntilTheWatchEnds) {
    struct Case {
        WatchWait last;
        bool runs;  // what Run says
    };
    for (const Case& c : {Case{WatchWait::Stopped, true}, Case{WatchWait::Failed, false}}) {
        SeamGuard seam;
        TempFolder folder;
        const std::string first = folder.Write("there-at-start.exe", Carrier());
        std::string arrived, missed;
        g_steps = {
            [&](const platform::FileArrivals& arrivals) {
                arrived = folder.Write("arrived.exe", Carrier());
                platform::FileRef file;
                file.path = arrived.c_str();
                file.name = arrived.c_str();
                platform::EventWriter writer;
                writer.pid = 0;
                arrivals.file(arrivals.context, 0, file, kExeCarrierSize, writer);
                return WatchWait::Handled;
            },
            [&](const platform::FileArrivals&) {
                missed = folder.Write("event-lost.exe", Carrier());
                return WatchWait::Overflowed;
            },
            [&](const platform::FileArrivals&) {
                errno = EIO;
                return c.last;
            },
        };
        PlayTheKernel();

        std::string path = folder.path();
        const std::vector<ScanTarget> targets = {{path.data(), true}};
        std::unique_ptr<Guard> guard = Guard::Start(targets);
        ASSERT_NE(guard, nullptr);
        Recorder recorder;
        ScanTotals totals;
        testing::internal::CaptureStderr();
        EXPECT_EQ(guard->Run(ScanSettings{}, {&recorder}, totals), c.runs);
        const std::string said = testing::internal::GetCapturedStderr();
        guard.reset();

        // Without the right to follow processes it still guards, and says so once.
        std::string expected =
            "fixtarnel: watching 1 folder\n"
            "fixtarnel: writers are not named once they have exited: following processes takes CAP_NET_ADMIN\n"
            "fixtarnel: the kernel dropped events (its queue overflowed); scanning the watched folders again\n";
        if (!c.runs) expected += "fixtarnel: watching failed: Input/output error\n";
        EXPECT_EQ(said, expected);

        EXPECT_EQ(g_nextStep, g_steps.size());
        EXPECT_EQ(g_watches, 0) << "the watch was not stopped";
        EXPECT_EQ(recorder.paths, (std::vector<std::string>{first, arrived, missed}));
        EXPECT_EQ(recorder.ends, 1);
        EXPECT_EQ(recorder.totals.infected, 3);
        EXPECT_EQ(recorder.totals.removed, 3);
        EXPECT_EQ(recorder.totals.files, 3);  // each once: the new scan finds only the one it missed
        EXPECT_EQ(totals.infected, 3);
        for (const std::string& carrier : {first, arrived, missed}) EXPECT_NE(access(carrier.c_str(), F_OK), 0) << carrier;
    }
}

// Runs a guard over `folder` through the script in g_steps; what it said
// on stderr goes to `said`.
bool RunGuard(const std::string& folder, Recorder& recorder, std::string& said,
              const ScanSettings& settings = ScanSettings{}) {
    PlayTheKernel();
    std::string path = folder;
    std::unique_ptr<Guard> guard = Guard::Start({{path.data(), true}});
    EXPECT_NE(guard, nullptr);
    if (guard == nullptr) return false;
    ScanTotals totals;
    testing::internal::CaptureStderr();
    const bool ran = guard->Run(settings, {&recorder}, totals);
    said = testing::internal::GetCapturedStderr();
    return ran;
}

// The guard reaches its folder through the watch alone: once the kernel
// says it moved, rescans and reports follow it there; once it says it
// was removed, the guard ends as a failure.
TEST(Guard, FollowsAMovedFolderAndEndsWhenItIsRemoved) {
    SeamGuard seam;
    TempFolder folder;
    const std::string before = folder.path() + "/share";
    const std::string after = folder.path() + "/share.old";
    ASSERT_EQ(mkdir(before.c_str(), 0755), 0);
    const std::string first = folder.Write("share/first.exe", Carrier());
    std::string missed;
    g_steps = {
        [&](const platform::FileArrivals& arrivals) {
            EXPECT_EQ(std::rename(before.c_str(), after.c_str()), 0);
            // What takes the old name is none of the guard's concern.
            EXPECT_EQ(mkdir(before.c_str(), 0755), 0);
            folder.Write("share/elsewhere.exe", Carrier());
            g_watched[0] = after;
            arrivals.moved(arrivals.context, 0, after.c_str());
            missed = folder.Write("share.old/missed.exe", Carrier());
            return WatchWait::Overflowed;
        },
        [&](const platform::FileArrivals& arrivals) {
            arrivals.removed(arrivals.context, 0);
            return WatchWait::Removed;
        },
    };
    Recorder recorder;
    std::string said;
    EXPECT_FALSE(RunGuard(before, recorder, said));
    EXPECT_EQ(said, "fixtarnel: watching 1 folder\n"
                    "fixtarnel: writers are not named once they have exited: following processes takes "
                    "CAP_NET_ADMIN\n"
                    "fixtarnel: the watched folder '" + before + "' is now at '" + after + "'; watching it there\n"
                    "fixtarnel: the kernel dropped events (its queue overflowed); scanning the watched folders again\n"
                    "fixtarnel: cannot watch '" + after + "' any longer: it was removed\n");
    EXPECT_EQ(recorder.paths, (std::vector<std::string>{first, missed}));
    EXPECT_EQ(recorder.ends, 1);
    EXPECT_EQ(access((before + "/elsewhere.exe").c_str(), F_OK), 0) << "a carrier under the old name was removed";
}

// A new folder at the path the watched folder left is scanned at once,
// as the watched folders are at the start, and reported under that path,
// while the moved one is still guarded; a slot given up for a newer folder
// is said so. What the kernel side refuses is said, and guarding goes on.
TEST(Guard, GuardsANewFolderAtTheWatchedPath) {
    SeamGuard seam;
    TempFolder folder;
    const std::string named = folder.path() + "/drop";
    const std::string moved = folder.path() + "/drop.old";
    ASSERT_EQ(mkdir(named.c_str(), 0755), 0);
    std::string early, later, inMoved;
    g_steps = {
        [&](const platform::FileArrivals& arrivals) {
            EXPECT_EQ(std::rename(named.c_str(), moved.c_str()), 0);
            g_watched[0] = moved;
            arrivals.moved(arrivals.context, 0, moved.c_str());
            EXPECT_EQ(mkdir(named.c_str(), 0755), 0);
            // Written before the guard saw the new folder: its scan finds it.
            early = folder.Write("drop/early.exe", Carrier());
            g_watched.push_back(named);
            arrivals.renewed(arrivals.context, 1, named.c_str(), named.c_str());
            arrivals.refused(arrivals.context, (folder.path() + "/other").c_str(),
                             "it is a link, in a folder others may write");
            inMoved = folder.Write("drop.old/followed.exe", Carrier());
            return WatchWait::Overflowed;
        },
        [&](const platform::FileArrivals& arrivals) {
            // Too many moved away: the slot of the one gone longest is taken.
            EXPECT_EQ(std::rename(named.c_str(), (named + ".2").c_str()), 0);
            EXPECT_EQ(mkdir(named.c_str(), 0755), 0);
            later = folder.Write("drop/later.exe", Carrier());
            g_watched[0] = named;
            arrivals.renewed(arrivals.context, 0, named.c_str(), named.c_str());
            return WatchWait::Stopped;
        },
    };
    Recorder recorder;
    std::string said;
    EXPECT_TRUE(RunGuard(named, recorder, said));
    EXPECT_EQ(said, "fixtarnel: watching 1 folder\n"
                    "fixtarnel: writers are not named once they have exited: following processes takes "
                    "CAP_NET_ADMIN\n"
                    "fixtarnel: the watched folder '" + named + "' is now at '" + moved + "'; watching it there\n"
                    "fixtarnel: a new folder stands at '" + named + "'; watching it too\n"
                    "fixtarnel: not watching what now stands at '" + folder.path() +
                        "/other': it is a link, in a folder others may write\n"
                    "fixtarnel: the kernel dropped events (its queue overflowed); scanning the watched folders again\n"
                    "fixtarnel: no longer watching '" + moved + "': too many watched folders moved away\n"
                    "fixtarnel: a new folder stands at '" + named + "'; watching it too\n");
    EXPECT_EQ(recorder.paths, (std::vector<std::string>{early, inMoved, later}));
    for (const std::string& carrier : {early, inMoved, later}) EXPECT_NE(access(carrier.c_str(), F_OK), 0) << carrier;
}

// A folder that no longer lies beneath the watched folder is not walked,
// and a carrier whose folder left is neither removed nor reported.
TEST(Guard, LeavesWhatNoLongerLiesBeneathItsFolder) {
    SeamGuard seam;
    TempFolder folder;
    ASSERT_EQ(mkdir((folder.path() + "/left").c_str(), 0755), 0);
    const std::string stays = folder.Write("left/walked-out.exe", Carrier());
    const std::string goes = folder.Write("there.exe", Carrier());
    static struct stat left;
    ASSERT_EQ(stat((folder.path() + "/left").c_str(), &left), 0);
    std::string arrived;
    g_steps = {
        [&](const platform::FileArrivals& arrivals) {
            // Its folder left between the event and the removal.
            g_inWatchedFolder = [](platform::Folder*) { return false; };
            arrived = folder.Write("arrived.exe", Carrier());
            platform::Folder* open = platform::DefaultCalls().openFolder(nullptr, folder.path().c_str(), folder.path().c_str());
            platform::FileRef file;
            file.path = arrived.c_str();
            file.folder = open;
            file.name = "arrived.exe";
            arrivals.file(arrivals.context, 0, file, kExeCarrierSize, platform::EventWriter{});
            platform::DefaultCalls().closeFolder(open);
            return WatchWait::Stopped;
        },
    };
    PlayTheKernel();
    g_inWatchedFolder = [](platform::Folder* open) {
        platform::FileIdentity identity;
        return !platform::DefaultCalls().folderIdentity(open, &identity) || identity.inode != left.st_ino;
    };
    std::string path = folder.path();
    std::unique_ptr<Guard> guard = Guard::Start({{path.data(), true}});
    ASSERT_NE(guard, nullptr);
    Recorder recorder;
    ScanTotals totals;
    EXPECT_TRUE(guard->Run(ScanSettings{}, {&recorder}, totals));
    EXPECT_EQ(recorder.paths, std::vector<std::string>{goes});
    EXPECT_EQ(access(stays.c_str(), F_OK), 0) << "a carrier in a folder that left was removed";
    EXPECT_EQ(access(arrived.c_str(), F_OK), 0) << "a carrier whose folder left was removed";
    EXPECT_EQ(recorder.totals.notRemoved, 0);
}

// Another process (a second guard, say) removes or replaces a carrier
// between its event and this guard's work on it: no failure is reported.
// A carrier that really stays, or a file that really cannot be read, is.
TEST(Guard, ACarrierTakenFirstByAnotherIsNoFailure) {
    struct Case {
        const char* what;
        bool (*deleteFile)(const platform::FileRef&);
        platform::Handle (*openForReading)(platform::FileRef&);
        bool reported;
    };
    static const auto kTakeAway = [](const platform::FileRef& file) {
        unlink(file.path);  // another guard was quicker
        return platform::DefaultCalls().deleteFile(file);
    };
    static const auto kReplace = [](const platform::FileRef& file) {
        std::string other = std::string(file.path) + ".other";
        std::FILE* copy = std::fopen(other.c_str(), "w");
        std::fclose(copy);
        rename(other.c_str(), file.path);
        return platform::DefaultCalls().deleteFile(file);
    };
    static const auto kRefuse = [](const platform::FileRef&) { return false; };
    static const auto kAlreadyGone = [](platform::FileRef& file) {
        unlink(file.path);
        return platform::DefaultCalls().openForReading(file);
    };
    static const auto kUnreadable = [](platform::FileRef&) {
        errno = EACCES;
        return platform::kNoHandle;
    };
    const platform::Calls& real = platform::DefaultCalls();
    for (const Case& c : {
             Case{"removed by another before the deletion", kTakeAway, real.openForReading, false},
             Case{"replaced by another before the deletion", kReplace, real.openForReading, false},
             Case{"gone before it was opened", real.deleteFile, kAlreadyGone, false},
             Case{"a deletion that fails", kRefuse, real.openForReading, true},
             Case{"a file that cannot be read", real.deleteFile, kUnreadable, true},
         }) {
        SeamGuard seam;
        TempFolder folder;
        const std::string carrier = folder.path() + "/raced.exe";
        g_steps = {
            [&](const platform::FileArrivals& arrivals) {
                // Written once the first scan is over.
                folder.Write("raced.exe", Carrier());
                platform::g_platform.deleteFile = c.deleteFile;
                platform::g_platform.openForReading = c.openForReading;
                platform::Folder* open = real.openFolder(nullptr, folder.path().c_str(), folder.path().c_str());
                platform::FileRef file;
                file.path = carrier.c_str();
                file.folder = open;
                file.name = "raced.exe";
                arrivals.file(arrivals.context, 0, file, kExeCarrierSize, platform::EventWriter{});
                real.closeFolder(open);
                platform::g_platform.openForReading = real.openForReading;
                return WatchWait::Stopped;
            },
        };
        Recorder recorder;
        std::string said;
        EXPECT_TRUE(RunGuard(folder.path(), recorder, said)) << c.what;
        EXPECT_EQ(recorder.paths.size(), c.reported ? 1u : 0u) << c.what;
        EXPECT_EQ(recorder.totals.notRemoved + recorder.totals.couldNotOpen, c.reported ? 1 : 0) << c.what;
    }
}

TEST(Guard, RefusesAFileAndSaysWhyTheKernelRefused) {
    SeamGuard seam;
    TempFolder folder;
    std::string file = folder.Write("plain.txt", {'t'});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guard::Start({{file.data(), false}}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fixtarnel: cannot watch '" + file + "': not a folder; --watch guards folders\n");

    platform::g_platform.startWatching = [](const char* const*, std::size_t count, std::size_t* failed, const char**) {
        *failed = count;
        errno = EPERM;
        return static_cast<platform::FileWatch*>(nullptr);
    };
    std::string path = folder.path();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guard::Start({{path.data(), true}}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fixtarnel: --watch is not allowed: watching file systems takes root "
              "(CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH)\n");

    // Where the file system is at fault, the platform's words say which and why.
    platform::g_platform.startWatching = [](const char* const*, std::size_t, std::size_t* failed, const char** whyNot) {
        *failed = 0;
        *whyNot = "btrfs subvolumes cannot be watched by file-system marks on this kernel; watch the subvolume's top";
        errno = EXDEV;
        return static_cast<platform::FileWatch*>(nullptr);
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guard::Start({{path.data(), true}}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fixtarnel: cannot watch '" + path +
                  "': btrfs subvolumes cannot be watched by file-system marks on this kernel; watch the subvolume's top\n");
}

}  // namespace
