/*
 * Tests ScanAndClean, which checks one file and, for a carrier, deletes it or registers its
 * deletion for the next restart. The fixture runs on the fake system seam. Its event list records
 * every open, close, attribute reset, deletion and scheduling call in order, so each case can
 * check the sequence as well as the verdict. A last test uses the real seam on a temporary folder
 * and swaps another file in under the carrier's name just before the deletion.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include "engine/removal.h"
#include "engine/signature.h"
#include "fake_system.h"

namespace {

using Events = std::vector<std::string>;

// threatName is cleared before each call, so a verdict that never sets it reads as null.
class ScanAndCleanVerdicts : public FakeSystemTest {
protected:
    ScanVerdict Scan(const char* path) {
        platform::FileRef file;
        file.path = path;
        threatName = nullptr;
        return ScanAndClean(file, &threatName);
    }
    const char* threatName = nullptr;
};

// When the immediate delete fails, the code schedules the deletion: 'at reboot' on NT, a
// wininit.ini entry on 9x. The verdict is PendingRestart if scheduling works and RemoveFailed if
// not, and the threat name is set in every case.
TEST_F(ScanAndCleanVerdicts, MapEveryRemovalOutcome) {
    struct Case {
        const char* description;
        bool deletable;
        bool windows9x;
        bool schedulingWorks;
        ScanVerdict verdict;
        const char* scheduling;  // the call that registers the deletion; null: none
    };
    const Case cases[] = {
        {"deleted at once", true, false, true, ScanVerdict::Deleted, nullptr},
        {"deleted at once on 9x", true, true, true, ScanVerdict::Deleted, nullptr},
        {"in use on NT", false, false, true, ScanVerdict::PendingRestart, "at reboot /c/worm.vbs"},
        {"in use on 9x", false, true, true, ScanVerdict::PendingRestart,
         "wininit.ini /c/worm.vbs"},
        {"in use, NT refuses the delayed deletion", false, false, false, ScanVerdict::RemoveFailed,
         "at reboot /c/worm.vbs"},
        {"in use, wininit.ini not writable", false, true, false, ScanVerdict::RemoveFailed,
         "wininit.ini /c/worm.vbs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The carrier is written afresh on each pass because an earlier case may have deleted it.
        fake.files["/c/worm.vbs"].content = ForgedContent(kVbsCarrierSize, "'I", kVbsCarrierChecksum);
        fake.undeletable.clear();
        if (!c.deletable) fake.undeletable.insert("/c/worm.vbs");
        fake.windows9x = c.windows9x;
        fake.schedulingWorks = c.schedulingWorks;
        fake.events.clear();

        EXPECT_EQ(Scan("/c/worm.vbs"), c.verdict);
        EXPECT_EQ(threatName, kThreatNameVbs);
        // The check is over and its handle closed before anything is removed;
        // attributes are reset first so that read-only carriers go too.
        Events expected = {"open /c/worm.vbs", "close /c/worm.vbs", "reset /c/worm.vbs", "delete /c/worm.vbs"};
        if (c.scheduling != nullptr) expected.push_back(c.scheduling);
        EXPECT_EQ(fake.events, expected);
    }
}

TEST_F(ScanAndCleanVerdicts, LeaveWhatIsNoCarrierUntouched) {
    // Right size and head, but the checksum is one off, so this file is no carrier.
    fake.files["/c/almost.exe"].content = ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum + 1);
    // A true carrier that cannot be opened gives CouldNotOpen and leaves no event, so a file never
    // judged is never touched.
    fake.files["/c/locked.exe"].content = ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum);
    fake.unopenable.insert("/c/locked.exe");

    EXPECT_EQ(Scan("/c/almost.exe"), ScanVerdict::Clean);
    EXPECT_EQ(threatName, nullptr);
    EXPECT_EQ(Scan("/c/locked.exe"), ScanVerdict::CouldNotOpen);
    EXPECT_EQ(threatName, nullptr);
    EXPECT_EQ(fake.events, (Events{"open /c/almost.exe", "close /c/almost.exe"}));
    // Both files are still in the fake, so neither was deleted.
    EXPECT_EQ(fake.files.size(), 2u);
}

// On Linux the deletion is made relative to the folder the walk holds open
// and only of the file that was judged. Whatever stands at the name by the
// time of the deletion, if it is not that file, stays.
std::string g_swapFrom;
// SwapBeforeDeletion receives only the file, so the two paths it renames between reach it through
// these globals.
std::string g_swapTo;
// Takes the place of the attribute reset. It renames the letter over the carrier's name and then
// runs the real reset, so the swap falls between the check and the deletion.
void SwapBeforeDeletion(const platform::FileRef& file) {
    ASSERT_EQ(rename(g_swapFrom.c_str(), g_swapTo.c_str()), 0);
    platform::DefaultCalls().resetAttributes(file);
}

// The swap makes the removal fail, and the letter now at the carrier's name must still exist
// afterwards.
TEST(RemoveFile, DeletesOnlyTheFileThatWasJudged) {
    SeamGuard guard;
    TempFolder folder;
    const std::string carrier = folder.Write("worm.exe", ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum));
    g_swapFrom = folder.Write("letter.txt", {'D', 'e', 'a', 'r'});
    g_swapTo = carrier;
    platform::g_platform.resetAttributes = SwapBeforeDeletion;

    platform::FileRef file;
    file.path = carrier.c_str();
    const char* threatName = nullptr;
    EXPECT_EQ(ScanAndClean(file, &threatName), ScanVerdict::RemoveFailed);
    EXPECT_EQ(access(carrier.c_str(), F_OK), 0) << "the file swapped in was deleted";
}

}  // namespace
