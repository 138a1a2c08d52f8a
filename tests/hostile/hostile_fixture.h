// What the hostile-tree tests share: a scratch tree that is removed
// afterwards, forged carriers, and a seam table restored after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "linux/reports/log_report.h"
#include "linux/scan/scan.h"
#include "platform/platform.h"

using Bytes = std::vector<unsigned char>;

// A harmless file of a carrier's size, head and checksum; `seed` varies
// the rest of its content.
Bytes MakeCarrier(std::uint32_t size, std::uint32_t seed = 1);

void WriteBytes(const std::string& path, const Bytes& content);
Bytes ReadBytes(const std::string& path);  // empty when it cannot be read
bool Exists(const std::string& path);      // without following a link
void MakeFolders(const std::string& path);  // like mkdir -p

// A fresh folder under the temporary folder, removed with all it holds.
class ScratchTree {
public:
    // Under $TMPDIR (or /tmp), or under `base` when it is given.
    explicit ScratchTree(const char* base = nullptr);
    ~ScratchTree();
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;
    const std::string& root() const { return root_; }
    std::string operator/(const std::string& relative) const { return root_ + "/" + relative; }

private:
    std::string root_;
};

// The workers a scan uses: FIXTARNEL_TEST_JOBS, else 1. CTest runs these
// tests once with one worker and once with several.
int ScanJobs();

// The scan as fixtarnel --silent runs it, with its report log in memory.
struct ScanOutcome {
    ScanTotals totals;
    std::string log;
};
ScanOutcome ScanTree(const std::string& folder);

// Every test that replaces seam entries derives from this, so the real
// table is back whatever the test did.
class SeamTest : public ::testing::Test {
protected:
    void TearDown() override { platform::g_platform = platform::DefaultCalls(); }
};
