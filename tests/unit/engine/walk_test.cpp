/*
 * Tests WalkFolder, which walks a folder tree depth first and drives a WalkActions table. The
 * table holds a handler for each file, a stop query, an optional check before a folder is walked,
 * and a context pointer passed to all three. The fixture writes handled files and entry checks
 * into the fake seam's event list beside its opendir and closedir events, so a test can compare
 * the whole order of calls. A final test uses the real seam on a tree deeper than PATH_MAX and
 * checks that a carrier at its bottom is found and deleted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/removal.h"
#include "engine/signature.h"
#include "engine/walk.h"
#include "fake_system.h"

namespace {

using platform::EntryKind;
using Events = std::vector<std::string>;

// Short names for the kinds the fake listing returns. Skip marks entries the walk must ignore,
// such as links and fifos.
constexpr EntryKind kFile = EntryKind::File;
constexpr EntryKind kFolder = EntryKind::Folder;
constexpr EntryKind kSkip = EntryKind::Skip;

// Records every file handed on among the seam's events, and sets the stop
// flag while handling the file named `stopAt`.
class WalkTest : public FakeSystemTest {
protected:
    // folderPath is a copy passed as writable text because WalkFolder takes char*. walkedPath then
    // captures it up to its first null, so a test can see whether the walk left that text as it
    // was.
    void Walk(std::string folderPath) {
        // The lambdas capture nothing and reach the fixture through the context, which is the
        // table's last member.
        const WalkActions actions = {
            [](void* context, platform::FileRef& file) {
                auto* self = static_cast<WalkTest*>(context);
                self->fake.events.push_back(std::string("file ") + file.path);
                // Stop is raised after the file is recorded, so the file that stops the walk still
                // shows up.
                if (self->stopAt == file.path) self->stop = true;
            },
            [](void* context) { return static_cast<WalkTest*>(context)->stop; },
            [](void* context, platform::Folder*, const char* name, const char*) {
                auto* self = static_cast<WalkTest*>(context);
                // A null name marks the top folder, logged as '(top)' so that it can be refused
                // like any other.
                const std::string shown = name != nullptr ? name : "(top)";
                self->fake.events.push_back("enter? " + shown);
                // Returning false refuses the folder.
                return self->refused.count(shown) == 0;
            },
            this,
        };
        WalkFolder(folderPath.data(), actions);
        walkedPath = folderPath.c_str();  // up to a terminator the walk may have written
    }
    // Keeps only 'file ' events and strips that five-character prefix, leaving the paths in the
    // order they were handed on.
    Events Files() const {
        Events files;
        for (const std::string& event : fake.events)
            if (event.rfind("file ", 0) == 0) files.push_back(event.substr(5));
        return files;
    }
    std::string stopAt;
    bool stop = false;
    std::set<std::string> refused;  // folder names (or "(top)") not to walk
    std::string walkedPath;
};

// Each subfolder is opened, checked and walked in full where it is listed, before the later files
// of its parent, and closed before the parent goes on. An empty folder is still opened, checked
// and closed.
TEST_F(WalkTest, HandsOnFilesInPreOrderAndEntersEachSubfolderWhereItComesUp) {
    fake.folders["/t"] = {{"a", kFile}, {"sub", kFolder}, {"b", kFile}, {"empty", kFolder}, {"c", kFile}};
    fake.folders["/t/sub"] = {{"s1", kFile}, {"deep", kFolder}, {"s2", kFile}};
    fake.folders["/t/sub/deep"] = {{"d", kFile}};
    fake.folders["/t/empty"] = {};
    Walk("/t");
    EXPECT_EQ(fake.events, (Events{
                               "opendir /t",
                               "enter? (top)",
                               "file /t/a",
                               "opendir /t/sub",
                               "enter? sub",
                               "file /t/sub/s1",
                               "opendir /t/sub/deep",
                               "enter? deep",
                               "file /t/sub/deep/d",
                               "closedir /t/sub/deep",
                               "file /t/sub/s2",
                               "closedir /t/sub",
                               "file /t/b",
                               "opendir /t/empty",
                               "enter? empty",
                               "closedir /t/empty",
                               "file /t/c",
                               "closedir /t",
                           }));
}

// Only folder entries named exactly '.' or '..' are skipped. '...' and '.hidden' are walked, and
// files named '.' and '..' are handed on. Skip entries are neither walked nor handed on, even when
// a listing exists behind them. A folder that fails to open is passed over without ending the
// walk.
TEST_F(WalkTest, SkipsDotFoldersLinksAndWhatCannotBeOpened) {
    fake.folders["/t"] = {
        {".", kFolder},   {"..", kFolder},     {"...", kFolder}, {".hidden", kFolder},
        {".", kFile},     {"..", kFile},       {"link", kSkip},  {"fifo", kSkip},
        {"locked", kFolder},  // listed, but cannot be opened: skipped silently
        {"x", kFile},
    };
    fake.folders["/t/..."] = {{"in-dots", kFile}};
    fake.folders["/t/.hidden"] = {{"in-hidden", kFile}};
    fake.folders["/t/link"] = {{"behind-link", kFile}};
    Walk("/t");
    EXPECT_EQ(Files(), (Events{"/t/.../in-dots", "/t/.hidden/in-hidden", "/t/.", "/t/..", "/t/x"}));
}

// A refused folder is closed at once and nothing in it is handed on; a
// refused top ends the walk before it lists anything.
TEST_F(WalkTest, RefusedFoldersAreClosedUnwalked) {
    fake.folders["/t"] = {{"a", kFile}, {"skip", kFolder}, {"keep", kFolder}};
    fake.folders["/t/skip"] = {{"hidden", kFile}};
    fake.folders["/t/keep"] = {{"k", kFile}};
    refused = {"skip"};
    Walk("/t");
    EXPECT_EQ(Files(), (Events{"/t/a", "/t/keep/k"}));
    // The refused folder was opened for its check and is then closed.
    EXPECT_NE(std::find(fake.events.begin(), fake.events.end(), "closedir /t/skip"), fake.events.end());

    fake.events.clear();
    refused = {"(top)"};
    Walk("/t");
    // With the top refused, only its open, check and close take place.
    EXPECT_EQ(fake.events, (Events{"opendir /t", "enter? (top)", "closedir /t"}));
}

TEST_F(WalkTest, WalksNothingWhenTheFolderCannotBeOpened) {
    // A path that is a file and a path that does not exist both fail to open as folders, so no
    // event is recorded.
    fake.files["/t"].content = {'x'};
    Walk("/t");
    Walk("/missing");
    EXPECT_TRUE(fake.events.empty());
}

// The top is opened and checked before the first stop query, and nothing further is listed once it
// says stop.
TEST_F(WalkTest, StopFromTheStartOpensAndClosesOnlyTheTopFolder) {
    fake.folders["/t"] = {{"sub", kFolder}, {"a", kFile}};
    fake.folders["/t/sub"] = {{"s", kFile}};
    stop = true;
    Walk("/t");
    EXPECT_EQ(fake.events, (Events{"opendir /t", "enter? (top)", "closedir /t"}));
}

// After the stop, no file at any level is handed on: d2, s2 and z are skipped. Each open folder is
// then closed, innermost first.
TEST_F(WalkTest, StopDuringAFileEndsEveryLevelAndClosesEveryFolder) {
    fake.folders["/t"] = {{"a", kFile}, {"sub", kFolder}, {"z", kFile}};
    fake.folders["/t/sub"] = {{"deep", kFolder}, {"s2", kFile}};
    fake.folders["/t/sub/deep"] = {{"d1", kFile}, {"d2", kFile}};
    stopAt = "/t/sub/deep/d1";
    Walk("/t");
    EXPECT_EQ(fake.events, (Events{
                               "opendir /t",
                               "enter? (top)",
                               "file /t/a",
                               "opendir /t/sub",
                               "enter? sub",
                               "opendir /t/sub/deep",
                               "enter? deep",
                               "file /t/sub/deep/d1",
                               "closedir /t/sub/deep",
                               "closedir /t/sub",
                               "closedir /t",
                           }));
}

// Folder and name are joined with exactly one '/', even when the folder already ends in one. A
// '%s' in the path stays literal text.
TEST_F(WalkTest, JoinsNamesWithOneSeparatorAndLeavesTheCallersPathAlone) {
    struct Case {
        const char* folder;
        const char* file;
    };
    const Case cases[] = {
        {"dir", "dir/x"},
        {"dir/", "dir/x"},
        {"/", "/x"},
        {"a b/%s", "a b/%s/x"},
    };
    for (const Case& c : cases) {
        // Each case replaces the whole fake tree with one folder holding a single file 'x'.
        fake.folders = {{c.folder, {{"x", kFile}}}};
        fake.events.clear();
        Walk(c.folder);
        EXPECT_EQ(walkedPath, c.folder) << "Linux keeps the folder path as given";
        EXPECT_EQ(Files(), Events{c.file}) << c.folder;
    }
}

TEST_F(WalkTest, HandsOnPathsOfAnyLength) {
    // Linux reaches files through their folders, not by whole paths, so no
    // path is too long to hand on.
    const std::string longName(255, 'n');
    std::string folder = "/t";
    // Twenty levels of '/' plus a 255-byte name, after '/t', give 2 + 20 × 256 = 5,122 bytes.
    for (int level = 0; level < 20; ++level) {
        fake.folders[folder] = {{longName, kFolder}};
        folder += "/" + longName;
    }
    fake.folders[folder] = {{"last", kFile}};
    Walk("/t");
    EXPECT_EQ(Files(), Events{folder + "/last"});
    EXPECT_GT(folder.size(), 5000u);
}

// The real seam over a tree deeper than any path the kernel would resolve
// in one piece: the carrier at its bottom is still found and deleted.
TEST(WalkFolderOnDisk, FindsAndDeletesACarrierBeyondPathMax) {
    TempFolder temp;
    const std::string longName(250, 'd');
    // The tree is built with mkdirat and openat from folder handles, because its paths grow longer
    // than PATH_MAX and could not be given whole.
    int folder = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 20; ++level) {
        ASSERT_EQ(mkdirat(folder, longName.c_str(), 0755), 0);
        const int sub = openat(folder, longName.c_str(), O_RDONLY | O_DIRECTORY);
        // Each handle is closed once the next level is open, so only the deepest one stays open
        // for the checks below.
        close(folder);
        folder = sub;
        ASSERT_GE(folder, 0);
    }
    const auto carrier = ForgedContent(kVbsCarrierSize, "'I", kVbsCarrierChecksum);
    const int file = openat(folder, "worm.vbs", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, carrier.data(), carrier.size()), static_cast<ssize_t>(carrier.size()));
    close(file);

    // Holds the last file handed on and its verdict. worm.vbs is the only file in the tree, so
    // that file is the one recorded.
    struct Seen {
        std::string path;
        ScanVerdict verdict = ScanVerdict::Clean;
    } seen;
    // The stop query never stops, and the entry check is null. The carrier at the bottom is still
    // reached, so every folder is walked.
    const WalkActions actions = {
        [](void* context, platform::FileRef& file) {
            const char* threatName = nullptr;
            auto* s = static_cast<Seen*>(context);
            s->path = file.path;
            s->verdict = ScanAndClean(file, &threatName);
        },
        [](void*) { return false; },
        nullptr,
        &seen,
    };
    std::string top = temp.path();
    // A copy, because WalkFolder takes writable text.
    WalkFolder(top.data(), actions);
    EXPECT_EQ(seen.verdict, ScanVerdict::Deleted);
    EXPECT_GT(seen.path.size(), 5000u);
    EXPECT_EQ(seen.path.substr(seen.path.size() - 9), "/worm.vbs");
    // Checked through the deepest handle: worm.vbs no longer exists in its folder.
    EXPECT_NE(faccessat(folder, "worm.vbs", F_OK, 0), 0);
    close(folder);
    // Too deep for a removal by whole path names.
    EXPECT_EQ(std::system(("rm -rf '" + temp.path() + "'").c_str()), 0);
}

}  // namespace
