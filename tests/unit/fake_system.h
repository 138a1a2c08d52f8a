// Test doubles for the platform seam: an in-memory file system whose
// faults are set per case, forged carrier contents, and a temporary folder
// on disk for the cases that need the real seam.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Bytes of `size` beginning with `head` whose checksum is `checksum`.
std::vector<unsigned char> ForgedContent(std::uint32_t size, const char* head, std::uint32_t checksum,
                                         unsigned seed = 1);

// Puts the platform's own calls back however the test ends.
class SeamGuard {
public:
    SeamGuard() = default;
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;
    ~SeamGuard() { platform::g_platform = platform::DefaultCalls(); }
};

// What the fake seam's endProcess throws, since it must not return.
struct ProcessEnded {
    int status;
};

// Files and folders keyed by full path. Everything the engine asks of the
// seam is answered from here and recorded in `events`, in order.
struct FakeSystem {
    struct Entry {
        std::string name;
        platform::EntryKind kind;
    };
    struct File {
        std::vector<unsigned char> content;
        // Emulates a file changed by someone else right after its size was
        // taken: the content takes this size, zero-filled when it grows.
        long resizeAfterSizeQuery = -1;
        int failingRead = 0;  // 1-based number of the read that fails; 0 none
    };

    std::map<std::string, std::vector<Entry>> folders;
    std::map<std::string, File> files;
    std::set<std::string> unopenable;
    std::set<std::string> undeletable;
    bool windows9x = false;
    bool schedulingWorks = true;
    bool restartRightGiven = true;
    bool restartAccepted = true;
    std::vector<std::string> events;

    // Routes every entry of the seam here until `guard` restores it.
    void Install();

private:
    SeamGuard guard;
};

class FakeSystemTest : public testing::Test {
protected:
    void SetUp() override { fake.Install(); }
    FakeSystem fake;
};

// A folder of its own under $TMPDIR, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::string& path() const { return path_; }
    // Writes `content` to path() + "/" + name.
    std::string Write(const std::string& name, const std::vector<unsigned char>& content) const;

private:
    std::string path_;
};
