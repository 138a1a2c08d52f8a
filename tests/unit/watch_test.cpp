// The guard's loop over the seam, with the kernel's side played by the
// test on a real folder: what arrives is judged and reported as a scan's
// files are, lost events bring a new scan, the observers hear the totals
// once however the guard ends, and a broken watch ends it as a failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "cli/scan.h"
#include "cli/watch.h"
#include "engine/signature.h"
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

void PlayTheKernel() {
    g_nextStep = 0;
    platform::g_platform.startWatching = [](const char* const*, std::size_t, std::size_t*) {
        ++g_watches;
        return reinterpret_cast<platform::FileWatch*>(&g_steps);
    };
    platform::g_platform.waitForFileEvents = [](platform::FileWatch*, const platform::FileArrivals& arrivals) {
        return g_steps.at(g_nextStep++)(arrivals);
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

TEST(Guard, RefusesAFileAndSaysWhyTheKernelRefused) {
    SeamGuard seam;
    TempFolder folder;
    std::string file = folder.Write("plain.txt", {'t'});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Guard::Start({{file.data(), false}}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fixtarnel: cannot watch '" + file + "': not a folder; --watch guards folders\n");

    platform::g_platform.startWatching = [](const char* const*, std::size_t count, std::size_t* failed) {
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
}

}  // namespace
