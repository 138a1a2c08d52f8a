// Report files opened by the real seam in a folder of the test's own:
// what a user who may write near the report could plant is refused, what
// an administrator names is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fake_system.h"
#include "platform/platform.h"

namespace {

using platform::ReportWriting;

// Reads the whole file, following a link; a missing file gives "".
std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file's content, creating the file under the process's umask.
void Make(const std::string& path, const char* content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Each case gets a fresh folder with three subfolders: private, which only the owner may write;
// share, which anyone may write; and sticky, where anyone may write but only owners may delete.
TEST(ReportOpening, PlantedNamesAreRefusedAndTheAdministratorsWritten) {
    constexpr uid_t kOtherUser = 4242;
    struct Case {
        const char* what;
        // Prepares the folder `t` and gives the path of the report.
        std::function<std::string(const std::string& t)> plant;
        ReportWriting writing;
        const char* refusal;   // part of the reason; null when it is written
        const char* written;   // what the file named holds afterwards, if checked
        bool needsRoot;
    };
    // The folder case's empty refusal is found in any reason, so there only the refusal itself is
    // checked; /dev/null and /dev/stderr have no written text, so nothing goes to the test's own
    // error stream.
    const Case cases[] = {
        {"a new report", [](const std::string& t) { return t + "/private/new.log"; }, ReportWriting::Replace,
         nullptr, "report\n", false},
        {"an old report of one's own, emptied",
         [](const std::string& t) { Make(t + "/private/old.log", "old\n"); return t + "/private/old.log"; },
         ReportWriting::Replace, nullptr, "report\n", false},
        {"an old report of one's own, written on",
         [](const std::string& t) { Make(t + "/private/old.log", "old\n"); return t + "/private/old.log"; },
         ReportWriting::Append, nullptr, "old\nreport\n", false},
        {"a link planted where others may write",
         [](const std::string& t) { symlink((t + "/private/target").c_str(), (t + "/share/x.log").c_str());
                                    Make(t + "/private/target", "root's\n"); return t + "/share/x.log"; },
         ReportWriting::Replace, "link", nullptr, false},
        {"a link to a folder planted where others may write",
         [](const std::string& t) { symlink((t + "/private").c_str(), (t + "/share/dir").c_str());
                                    Make(t + "/private/target", "root's\n"); return t + "/share/dir/target"; },
         ReportWriting::Replace, "link", nullptr, false},
        {"a link of one's own in a private folder is followed",
         [](const std::string& t) { symlink("../private/target", (t + "/private/x.log").c_str());
                                    Make(t + "/private/target", "old\n"); return t + "/private/x.log"; },
         ReportWriting::Replace, nullptr, "report\n", false},
        {"a second name",
         [](const std::string& t) { Make(t + "/private/target", "root's\n");
                                    link((t + "/private/target").c_str(), (t + "/private/x.log").c_str());
                                    return t + "/private/x.log"; },
         ReportWriting::Replace, "another name", nullptr, false},
        {"a file of one's own where others may write",
         [](const std::string& t) { Make(t + "/share/x.log", "theirs\n"); return t + "/share/x.log"; },
         ReportWriting::Replace, "others", "theirs\n", false},
        {"a new file where others may write",
         [](const std::string& t) { return t + "/share/x.log"; }, ReportWriting::Replace, "others", nullptr, false},
        {"a new file in a sticky folder of root's",
         [](const std::string& t) { return t + "/sticky/x.log"; }, ReportWriting::Replace, nullptr, "report\n",
         true},
        {"another user's file",
         [](const std::string& t) { Make(t + "/private/x.log", "theirs\n");
                                    chown((t + "/private/x.log").c_str(), kOtherUser, kOtherUser);
                                    return t + "/private/x.log"; },
         ReportWriting::Replace, "another user", "theirs\n", true},
        {"a folder", [](const std::string& t) { return t + "/private"; }, ReportWriting::Replace, "", nullptr,
         false},
        {"a FIFO no one reads",
         [](const std::string& t) { mkfifo((t + "/share/fifo").c_str(), 0666); return t + "/share/fifo"; },
         ReportWriting::Replace, "no process reads", nullptr, false},
        {"/dev/null", [](const std::string&) { return std::string("/dev/null"); }, ReportWriting::Replace, nullptr,
         nullptr, false},
        {"/dev/stderr", [](const std::string&) { return std::string("/dev/stderr"); }, ReportWriting::Replace,
         nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Chowning to another user, and the sticky folder being root's, are only possible when the
        // test runs as root.
        if (c.needsRoot && geteuid() != 0) continue;
        TempFolder t;
        // mkdir's mode is cut by the umask and chmod's is not, so share and sticky get their modes
        // again by chmod, making share writable by all and sticky also sticky.
        ASSERT_EQ(mkdir((t.path() + "/private").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((t.path() + "/share").c_str(), 0700), 0);
        ASSERT_EQ(chmod((t.path() + "/share").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((t.path() + "/sticky").c_str(), 0700), 0);
        ASSERT_EQ(chmod((t.path() + "/sticky").c_str(), 01777), 0);
        const std::string path = c.plant(t.path());
        const char* whyNot = nullptr;
        // whyNot starts null, so a refusal is seen to have set it.
        const platform::Handle fd = platform::g_platform.openReportFile(path.c_str(), c.writing, &whyNot);
        if (c.refusal == nullptr) {
            ASSERT_NE(fd, platform::kNoHandle) << whyNot;
            if (c.written != nullptr) {
                EXPECT_EQ(write(static_cast<int>(fd), "report\n", 7), 7);
            }
            close(static_cast<int>(fd));
        } else {
            EXPECT_EQ(fd, platform::kNoHandle);
            // A descriptor opened against expectation is still closed, so it does not outlive its
            // case.
            if (fd != platform::kNoHandle) close(static_cast<int>(fd));
            ASSERT_NE(whyNot, nullptr);
            EXPECT_NE(std::string(whyNot).find(c.refusal), std::string::npos) << whyNot;
        }
        if (c.written != nullptr) {
            // This reads through the name asked for, so the own-link case checks the target it
            // leads to, and the refused own file in share is checked not to have been emptied.
            EXPECT_EQ(Content(path), c.written);
        }
        // Nothing reached through a planted name was touched.
        struct stat target;
        // Only refused cases that made a target are checked; the own link's target, which held
        // "old\n", was meant to be written.
        if (stat((t.path() + "/private/target").c_str(), &target) == 0 && c.refusal != nullptr) {
            EXPECT_EQ(Content(t.path() + "/private/target"), "root's\n");
        }
        if (c.refusal == nullptr && c.written != nullptr) {
            struct stat info;
            // A written report, or the file a followed link leads to, must belong to the running
            // user.
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, geteuid());
        }
    }
}

TEST(ReportOpening, ANewReportIsPrivate) {
    TempFolder t;
    const std::string path = t.path() + "/new.log";
    // With umask 0 the mode seen comes from the seam alone, so 0600 shows it asks for owner-only
    // rights itself; the old mask is restored before any assertion can end the test early.
    const mode_t old = umask(0);
    const char* whyNot = nullptr;
    const platform::Handle fd = platform::g_platform.openReportFile(path.c_str(), ReportWriting::Replace, &whyNot);
    umask(old);
    ASSERT_NE(fd, platform::kNoHandle) << whyNot;
    close(static_cast<int>(fd));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The 07777 mask also takes in the setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
