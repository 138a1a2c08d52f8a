// What one file leaves in the interactive faces, for every verdict: the
// path in the status line, the rows top to bottom, and the count; and how
// the path in hand reaches a status line drawn on another thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/forge.h"
#include "engine/signature.h"
#include "report/interactive_scan.h"

namespace {

struct RecordingView : ScanView {
    std::vector<std::string> statuses;
    std::vector<std::string> rows;  // "path|status", top row first

    void ShowStatus(const char* text) override { statuses.emplace_back(text); }
    void AddRows(const char* path, const char* const* texts, int count) override {
        for (int i = 0; i < count; ++i) rows.push_back(std::string(path) + "|" + texts[i]);
    }
};

enum class Content { ExeCarrier, VbsCarrier, Clean };

void WriteFile(const std::string& path, Content content) {
    std::vector<unsigned char> data(content == Content::VbsCarrier ? kVbsCarrierSize : kExeCarrierSize, 'x');
    if (content != Content::Clean) {
        data[0] = content == Content::ExeCarrier ? 'M' : '\'';
        data[1] = content == Content::ExeCarrier ? 'Z' : 'I';
        const std::uint32_t target =
            content == Content::ExeCarrier ? kExeCarrierChecksum : kVbsCarrierChecksum;
        ASSERT_TRUE(ForgeChecksum(data.data(), static_cast<std::int32_t>(data.size()), 8, target));
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
}

struct Case {
    const char* name;
    Content content;
    bool openFails;
    bool deleteFails;
    bool scheduleWorks;
    std::vector<std::string> rows;  // status texts, top row first
    std::int32_t counted;
};

class InteractiveScan : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fixtarnel-rows.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        platform::g_platform = platform::DefaultCalls();
        std::system(("rm -rf '" + m_folder + "'").c_str());
    }
    std::string m_folder;
};

TEST_P(InteractiveScan, ShowsThePathThenTheVerdictsRows) {
    const Case& c = GetParam();
    const std::string path = m_folder + "/file";
    WriteFile(path, c.content);
    if (c.openFails) platform::g_platform.openForReading = [](platform::FileRef&) { return platform::kNoHandle; };
    if (c.deleteFails) platform::g_platform.deleteFile = [](const platform::FileRef&) { return false; };
    platform::g_platform.deleteAtReboot = c.scheduleWorks ? +[](const platform::FileRef&) { return true; }
                                                          : +[](const platform::FileRef&) { return false; };

    RecordingView view;
    std::int32_t infected = 5;  // counts add up across files
    platform::FileRef file;
    file.path = path.c_str();
    ScanFileInteractive(file, view, infected);

    EXPECT_EQ(view.statuses, std::vector<std::string>{path});
    std::vector<std::string> expected;
    for (const std::string& text : c.rows) expected.push_back(path + "|" + text);
    EXPECT_EQ(view.rows, expected);
    EXPECT_EQ(infected, 5 + c.counted);
    const bool stays = c.content == Content::Clean || c.openFails || c.deleteFails;
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, stays);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, InteractiveScan,
    ::testing::Values(
        Case{"Deleted", Content::ExeCarrier, false, false, false,
             {"infected Win32.Tarnel.A@mm", "deleted"}, 1},
        Case{"PendingRestart", Content::VbsCarrier, false, true, true,
             {"infected Win32.Tarnel.A@mm(VBS)", "will be cleaned at startup"}, 1},
        // A carrier that stays must neither vanish from the list nor the count.
        Case{"RemoveFailed", Content::ExeCarrier, false, true, false,
             {"infected Win32.Tarnel.A@mm", "could not be removed"}, 1},
        Case{"CouldNotOpen", Content::ExeCarrier, true, false, false, {"unable to read file"}, 0},
        Case{"Clean", Content::Clean, false, false, false, {}, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The window's status line takes the newest path at its own pace: what
// it takes is the newest, whole, and taken once.
TEST(StatusSlot, HandsOnOnlyTheNewestTextOnce) {
    StatusSlot slot;
    EXPECT_EQ(slot.Take(), nullptr);
    slot.Publish("C:\\a");
    slot.Publish("C:\\b");
    EXPECT_STREQ(slot.Take(), "C:\\b");
    EXPECT_EQ(slot.Take(), nullptr);
    slot.Publish("C:\\c");
    EXPECT_STREQ(slot.Take(), "C:\\c");

    const std::string longest(StatusSlot::kCapacity + 40, 'x');
    slot.Publish(longest.c_str());
    EXPECT_EQ(std::string(slot.Take()), longest.substr(0, StatusSlot::kCapacity - 1));
}

// A scanner publishing as fast as it can while the face takes: every text
// taken is one that was published, never two half-written into one, they
// come in order, and the last one published is the last one taken.
TEST(StatusSlot, TextsCrossThreadsWhole) {
    StatusSlot slot;
    constexpr int kTexts = 200000;
    std::atomic<bool> published{false};
    std::thread scanner([&] {
        char text[64];
        for (int i = 0; i < kTexts; ++i) {
            std::snprintf(text, sizeof text, "%d:%d", i, i);
            slot.Publish(text);
        }
        published = true;
    });
    int last = -1;
    int torn = 0;
    int backwards = 0;
    const auto takeOne = [&] {
        const char* text = slot.Take();
        if (text == nullptr) return;
        int first = -1;
        int second = -2;
        if (std::sscanf(text, "%d:%d", &first, &second) != 2 || first != second) ++torn;
        if (first <= last) ++backwards;
        last = first;
    };
    while (!published) takeOne();
    scanner.join();
    takeOne();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(last, kTexts - 1);
}

}  // namespace
