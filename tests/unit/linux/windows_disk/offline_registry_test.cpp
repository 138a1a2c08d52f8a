// The hive of a Windows disk is changed only through whole files: each
// step of the change through the seam, in the order that keeps the old
// hive safe, a crash or a failure at any step leaving it as it was, and
// exactly the start-up value deleted.
#include <fcntl.h>
#include <hivex.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "fake_system.h"
#include "linux/windows_disk/offline_registry.h"
#include "tools/hive_fixture.h"

namespace {

using platform::g_platform;
using platform::Handle;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FolderList(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
    return list;
}

// The names of the values of the Run key, in order; "(unreadable)" when
// hivex refuses the hive.
std::string RunValues(const std::string& hivePath) {
    hive_h* hive = hivex_open(hivePath.c_str(), 0);
    if (hive == nullptr) return "(unreadable)";
    hive_node_h key = hivex_root(hive);
    for (const char* name : {"Microsoft", "Windows", "CurrentVersion", "Run"})
        key = key != 0 ? hivex_node_get_child(hive, key, name) : 0;
    std::string names;
    hive_value_h* values = key != 0 ? hivex_node_values(hive, key) : nullptr;
    for (hive_value_h* value = values; value != nullptr && *value != 0; ++value) {
        char* name = hivex_value_key(hive, *value);
        if (!names.empty()) names += ' ';
        names += name;
        std::free(name);
    }
    std::free(values);
    hivex_close(hive);
    return names;
}

// A disk whose hive holds the fixture's Run key.
class OfflineRegistryTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(config);
        ASSERT_TRUE(MakeHive(hive, HiveContent{}));
        original = ReadAll(hive);
    }
    void TearDown() override { g_platform = platform::DefaultCalls(); }

    std::unique_ptr<OfflineRegistry> Open() {
        std::string whyNot;
        std::unique_ptr<OfflineRegistry> registry = OfflineRegistry::Open(disk.path().c_str(), false, whyNot);
        EXPECT_NE(registry, nullptr) << whyNot;
        return registry;
    }

    TempFolder disk;
    const std::string config = disk.path() + "/Windows/System32/config";
    const std::string hive = config + "/SOFTWARE";
    std::string original;
};

// What the seam was asked, in order, with the files named as made.
std::vector<std::string> g_steps;
std::map<Handle, std::string> g_names;

// The names of the files made beside the hive, and a check at the rename
// that the new hive is already whole: readable, and without the value.
void RecordSteps(const std::string& config) {
    static std::string folder;
    folder = config;
    g_steps.clear();
    g_names.clear();
    g_platform.createFileLike = [](platform::Folder* in, const char* name, Handle model) {
        const Handle file = platform::DefaultCalls().createFileLike(in, name, model);
        g_names[file] = name;
        g_steps.push_back(std::string("create ") + name);
        return file;
    };
    g_platform.copyContent = [](Handle from, Handle to) {
        g_steps.push_back("copy the hive to " + g_names[to]);
        return platform::DefaultCalls().copyContent(from, to);
    };
    g_platform.flushFile = [](Handle file) {
        g_steps.push_back("flush " + g_names[file]);
        return platform::DefaultCalls().flushFile(file);
    };
    g_platform.replaceFile = [](platform::Folder* in, const char* from, const char* to) {
        g_steps.push_back(std::string("rename ") + from + " to " + to + ", holding " +
                          RunValues(folder + "/" + from));
        return platform::DefaultCalls().replaceFile(in, from, to);
    };
}

TEST_F(OfflineRegistryTest, BacksUpThenWritesAndFlushesTheNewHiveBeforeItTakesTheName) {
    std::unique_ptr<OfflineRegistry> registry = Open();
    RecordSteps(config);
    const std::vector<RegistryOutcome> outcomes = registry->RemoveStartupValue(false);

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].verdict, ScanVerdict::Deleted);
    EXPECT_STREQ(outcomes[0].value, "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\update");
    EXPECT_EQ(outcomes[0].backupPath, hive + ".fixtarnel-backup");
    EXPECT_EQ(g_steps, (std::vector<std::string>{
                           "create SOFTWARE.fixtarnel-backup",
                           "copy the hive to SOFTWARE.fixtarnel-backup",
                           "flush SOFTWARE.fixtarnel-backup",
                           "create SOFTWARE.fixtarnel-new",
                           "copy the hive to SOFTWARE.fixtarnel-new",
                           "flush SOFTWARE.fixtarnel-new",
                           "rename SOFTWARE.fixtarnel-new to SOFTWARE, holding Audio Backup",
                       }));
    EXPECT_EQ(FolderList(config), "SOFTWARE SOFTWARE.fixtarnel-backup");
    EXPECT_EQ(ReadAll(hive + ".fixtarnel-backup"), original);
    EXPECT_EQ(RunValues(hive), "Audio Backup");
}

TEST_F(OfflineRegistryTest, CrashBetweenWriteAndRenameLeavesTheOldHive) {
    std::unique_ptr<OfflineRegistry> registry = Open();
    g_platform.replaceFile = [](platform::Folder*, const char*, const char*) -> bool { _exit(3); };
    EXPECT_EXIT(registry->RemoveStartupValue(false), testing::ExitedWithCode(3), "");

    EXPECT_EQ(ReadAll(hive), original);
    EXPECT_EQ(ReadAll(hive + ".fixtarnel-backup"), original);
    EXPECT_EQ(RunValues(hive + ".fixtarnel-new"), "Audio Backup");

    // The next run takes names of its own: nothing the crash left is replaced.
    g_platform = platform::DefaultCalls();
    registry = Open();
    ASSERT_EQ(registry->RemoveStartupValue(false).at(0).verdict, ScanVerdict::Deleted);
    EXPECT_EQ(RunValues(hive), "Audio Backup");
    EXPECT_EQ(FolderList(config),
              "SOFTWARE SOFTWARE.fixtarnel-backup SOFTWARE.fixtarnel-backup.1 SOFTWARE.fixtarnel-new");
    EXPECT_EQ(ReadAll(hive + ".fixtarnel-backup.1"), original);
}

// Which call of the seam fails, and how; every other call is the real one.
struct Failure {
    const char* step;
    int createCall, copyCall, flushCall, replaceCall;  // 1-based; 0 never
    int error;
};
Failure g_failure;
int g_creates, g_copies, g_flushes, g_replaces;

bool FailsNow(int& calls, int failing) {
    if (++calls != failing) return false;
    errno = g_failure.error;
    return true;
}

void InjectFailure(const Failure& failure) {
    g_failure = failure;
    g_creates = g_copies = g_flushes = g_replaces = 0;
    g_platform.createFileLike = [](platform::Folder* in, const char* name, Handle model) {
        return FailsNow(g_creates, g_failure.createCall) ? platform::kNoHandle
                                                         : platform::DefaultCalls().createFileLike(in, name, model);
    };
    g_platform.copyContent = [](Handle from, Handle to) {
        return !FailsNow(g_copies, g_failure.copyCall) && platform::DefaultCalls().copyContent(from, to);
    };
    g_platform.flushFile = [](Handle file) {
        return !FailsNow(g_flushes, g_failure.flushCall) && platform::DefaultCalls().flushFile(file);
    };
    g_platform.replaceFile = [](platform::Folder* in, const char* from, const char* to) {
        return !FailsNow(g_replaces, g_failure.replaceCall) && platform::DefaultCalls().replaceFile(in, from, to);
    };
}

TEST_F(OfflineRegistryTest, AFailureAtAnyStepLeavesTheHiveAsItWasAndNothingBeside) {
    const Failure failures[] = {
        {"creating the backup", 1, 0, 0, 0, EROFS},
        {"copying the hive", 0, 1, 0, 0, ENOSPC},
        {"flushing the backup", 0, 0, 1, 0, EIO},
        {"creating the new hive", 2, 0, 0, 0, ENOSPC},
        {"copying the new hive", 0, 2, 0, 0, ENOSPC},
        {"flushing the new hive", 0, 0, 2, 0, EIO},
        {"renaming", 0, 0, 0, 1, EXDEV},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.step);
        std::unique_ptr<OfflineRegistry> registry = Open();
        InjectFailure(failure);
        const std::vector<RegistryOutcome> outcomes = registry->RemoveStartupValue(false);
        g_platform = platform::DefaultCalls();

        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].verdict, ScanVerdict::RemoveFailed);
        EXPECT_EQ(outcomes[0].backupPath, nullptr);
        EXPECT_EQ(registry->whyNotRemoved(), std::strerror(failure.error));
        EXPECT_EQ(ReadAll(hive), original);
        EXPECT_EQ(FolderList(config), "SOFTWARE");
    }
}

// Whatever stands at the hive's name once it was read is neither parsed
// here nor replaced: the backup keeps the bytes read, and nothing is left.
TEST_F(OfflineRegistryTest, AHiveSwappedAfterItsReadingIsLeftAlone) {
    std::unique_ptr<OfflineRegistry> registry = Open();
    ASSERT_TRUE(MakeHive(config + "/other", HiveContent{.startupValue = false}));
    const std::string other = ReadAll(config + "/other");
    ASSERT_EQ(std::rename((config + "/other").c_str(), hive.c_str()), 0);

    const std::vector<RegistryOutcome> outcomes = registry->RemoveStartupValue(false);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].verdict, ScanVerdict::RemoveFailed);
    EXPECT_NE(registry->whyNotRemoved().find("another file took its name"), std::string::npos)
        << registry->whyNotRemoved();
    EXPECT_EQ(ReadAll(hive), other);
    EXPECT_EQ(FolderList(config), "SOFTWARE");
}

TEST_F(OfflineRegistryTest, DeletesTheValueInAnyCaseAndNoLookAlike) {
    hive_h* writable = hivex_open(hive.c_str(), HIVEX_OPEN_WRITE);
    ASSERT_NE(writable, nullptr);
    hive_node_h run = hivex_root(writable);
    for (const char* name : {"Microsoft", "Windows", "CurrentVersion", "Run"})
        run = hivex_node_get_child(writable, run, name);
    char data[] = "x";
    std::vector<hive_set_value> values;
    for (const char* name : {"updater", "UPDATE", "update.old", "upd", "Update"})
        values.push_back({const_cast<char*>(name), hive_t_REG_SZ, sizeof data, data});
    ASSERT_EQ(hivex_node_set_values(writable, run, values.size(), values.data(), 0), 0);
    ASSERT_EQ(hivex_commit(writable, nullptr, 0), 0);
    hivex_close(writable);

    EXPECT_EQ(Open()->RemoveStartupValue(false).size(), 1u);
    EXPECT_EQ(RunValues(hive), "updater update.old upd");
}

// How hivex's child ends, as the seam tells it; what was asked of it.
struct ChildEnd {
    const char* what;
    bool hangs;
    platform::WorkerEnd end;
    const char* why;
};
const ChildEnd* g_child;
platform::WorkerConfinement g_confinement;
int g_waited;
bool g_killed;

void FakeChild(const ChildEnd& child) {
    g_child = &child;
    g_waited = 0;
    g_killed = false;
    g_platform.startConfinedWorker = [](const platform::WorkerConfinement& confinement,
                                        void (*)(void*, Handle), void (*)(void*, Handle, int), void*,
                                        Handle* channel) {
        g_confinement = confinement;
        // A pipe whose worker wrote nothing.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return static_cast<platform::Worker*>(nullptr);
        close(ends[1]);
        *channel = ends[0];
        static int worker;
        return reinterpret_cast<platform::Worker*>(&worker);
    };
    g_platform.waitForWorker = [](platform::Worker*, int milliseconds) {
        g_waited = milliseconds;
        return !g_child->hangs;
    };
    g_platform.endWorker = [](platform::Worker*, bool kill) {
        g_killed = kill;
        return g_child->end;
    };
}

// A hive that hivex hangs or crashes on, or that its child ends without
// reporting on, is not read: the disk is not called clean, nothing on it
// changes, and a hung child is killed when its minute is up. The child
// parses in the parser's confinement and dies with the thread waiting
// for it.
TEST_F(OfflineRegistryTest, AChildThatHangsCrashesOrTellsNothingLeavesTheDiskUnread) {
    const ChildEnd children[] = {
        {"hangs", true, {0, SIGKILL}, "hivex did not finish with it within 60 s"},
        {"crashes", false, {0, SIGSEGV}, "hivex crashed on it (Segmentation fault)"},
        {"gives up", false, {1, 0}, "hivex gave up on it (status 1)"},
        {"ends without its report", false, {0, 0}, "hivex gave up on it (status 0)"},
    };
    for (const ChildEnd& child : children) {
        SCOPED_TRACE(child.what);
        FakeChild(child);
        std::string whyNot;
        EXPECT_EQ(OfflineRegistry::Open(disk.path().c_str(), false, whyNot), nullptr);
        g_platform = platform::DefaultCalls();
        EXPECT_EQ(whyNot, hive + ": a damaged registry hive: " + child.why);
        EXPECT_EQ(g_waited, 60000);
        EXPECT_EQ(g_killed, child.hangs);
        EXPECT_EQ(g_confinement.calls, platform::WorkerConfinement::Calls::ParseHandedFiles);
        EXPECT_EQ(g_confinement.keptCount, 2u);
        EXPECT_FALSE(g_confinement.talks);
        EXPECT_TRUE(g_confinement.endsWithCaller);
        EXPECT_EQ(ReadAll(hive), original);
        EXPECT_EQ(FolderList(config), "SOFTWARE");
    }
}

TEST_F(OfflineRegistryTest, ADryRunAndAnAbsentValueWriteNothing) {
    EXPECT_EQ(Open()->RemoveStartupValue(true).at(0).verdict, ScanVerdict::Found);
    EXPECT_EQ(ReadAll(hive), original);
    ASSERT_TRUE(MakeHive(hive, HiveContent{.startupValue = false}));
    const std::string clean = ReadAll(hive);
    EXPECT_TRUE(Open()->RemoveStartupValue(false).empty());
    EXPECT_EQ(ReadAll(hive), clean);
    EXPECT_EQ(FolderList(config), "SOFTWARE");
}

}  // namespace
