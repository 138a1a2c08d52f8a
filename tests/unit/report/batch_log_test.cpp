#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/signature.h"
#include "fake_system.h"
#include "report/batch_scan.h"

namespace {

using platform::EntryKind;

const std::string kHeader = "Detection and Removal tool for Win32.Tarnel.A@mm\r\n\r\n";

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BatchLog : public FakeSystemTest {
protected:
    // Scans the fake tree at `target` with a report log and returns the log.
    std::string ScanWithLog(std::string target) {
        const std::string logPath = temp.path() + "/report.txt";
        totals.log = OpenReportLog(logPath.c_str());
        EXPECT_NE(totals.log, nullptr);
        RunBatchScan(target.data(), totals);
        EXPECT_EQ(totals.log, nullptr) << "the log is closed after the totals";
        return ReadWhole(logPath);
    }
    TempFolder temp;
    BatchTotals totals;
};

TEST_F(BatchLog, MatchesTheWorkedExampleByteForByte) {
    // The tree as a file system lists it; the walk joins names with the
    // platform's separator, the target keeps what the user wrote.
    const std::string target = "c:\\test";
    const std::string sep(1, platform::kSeparator);
    const std::string locked = target + sep + "Locked.dat";
    const std::string busy = target + sep + "Sub" + sep + "Busy.exe";
    const std::string worm = target + sep + "Sub" + sep + "Worm.exe";
    fake.folders[target] = {{"Locked.dat", EntryKind::File}, {"Readme.txt", EntryKind::File}, {"Sub", EntryKind::Folder}};
    fake.folders[target + sep + "Sub"] = {{"Busy.exe", EntryKind::File}, {"Worm.exe", EntryKind::File}};
    fake.files[locked].content = {'x'};
    fake.unopenable.insert(locked);
    fake.files[target + sep + "Readme.txt"].content = {'h', 'i'};
    fake.files[busy].content = ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum);
    fake.undeletable.insert(busy);  // running: its deletion waits for the next start
    fake.files[worm].content = ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum, 2);

    const std::string log = ScanWithLog(target);
    EXPECT_EQ(log, kHeader +
                       locked + "    FAILED TO OPEN\r\n" +
                       busy + "    DISINFECTED\r\n" +
                       worm + "    DELETED\r\n"
                       "Infected files          2\r\n"
                       "Couldn't open           1\r\n"
                       "\r\n"
                       "The computer MUST be restarted to complete the disinfection process");
    EXPECT_EQ(log.size(), 283u);
}

TEST_F(BatchLog, EndsWithTheSecondTotalWhenNothingWaitsForARestart) {
    fake.folders["/share"] = {{"readme.txt", EntryKind::File}, {"worm.exe", EntryKind::File}};
    fake.files["/share/readme.txt"].content = {'h', 'i'};
    fake.files["/share/worm.exe"].content = ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum);
    EXPECT_EQ(ScanWithLog("/share"), kHeader +
                                         "/share/worm.exe    DELETED\r\n"
                                         "Infected files          1\r\n"
                                         "Couldn't open           0\r\n");

    fake.folders["/clean"] = {{"readme.txt", EntryKind::File}};
    fake.files["/clean/readme.txt"].content = {'h', 'i'};
    totals = BatchTotals();
    EXPECT_EQ(ScanWithLog("/clean"), kHeader +
                                         "Infected files          0\r\n"
                                         "Couldn't open           0\r\n");
}

TEST(CountVerdict, CountsEachVerdictAndWritesItsLine) {
    struct Case {
        ScanVerdict verdict;
        const char* line;
        int infected;
        int couldNotOpen;
        bool restartNeeded;
    };
    const Case cases[] = {
        {ScanVerdict::Clean, "", 0, 0, false},
        {ScanVerdict::Deleted, "/d/%s%n%d.exe    DELETED\r\n", 1, 0, false},
        {ScanVerdict::PendingRestart, "/d/%s%n%d.exe    DISINFECTED\r\n", 1, 0, true},
        {ScanVerdict::RemoveFailed, "/d/%s%n%d.exe    NOT REMOVED\r\n", 1, 0, false},
        {ScanVerdict::CouldNotOpen, "/d/%s%n%d.exe    FAILED TO OPEN\r\n", 0, 1, false},
    };
    TempFolder temp;
    const std::string logPath = temp.path() + "/log";
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.verdict));
        for (const bool withLog : {true, false}) {
            BatchTotals totals;
            if (withLog) totals.log = OpenReportLog(logPath.c_str());
            CountVerdict(totals, "/d/%s%n%d.exe", c.verdict);
            EXPECT_EQ(totals.infected, c.infected);
            EXPECT_EQ(totals.couldNotOpen, c.couldNotOpen);
            EXPECT_EQ(totals.restartNeeded, c.restartNeeded);
            if (!withLog) continue;
            std::fclose(totals.log);
            EXPECT_EQ(ReadWhole(logPath), c.line);
        }
    }
}

// Only a moved carrier's line has a third column: its item in the quarantine.
TEST(WriteLogLine, AMovedCarrierNamesItsItem) {
    struct Case {
        ScanVerdict verdict;
        const char* item;
        const char* line;
    };
    const Case cases[] = {
        {ScanVerdict::Moved, "20260314T140926.535012Z-3fa9c1", "/d/a.exe    MOVED    20260314T140926.535012Z-3fa9c1\r\n"},
        {ScanVerdict::Moved, nullptr, "/d/a.exe    MOVED\r\n"},
        {ScanVerdict::Found, nullptr, "/d/a.exe    FOUND\r\n"},
        {ScanVerdict::RemoveFailed, "ignored", "/d/a.exe    NOT REMOVED\r\n"},
    };
    TempFolder temp;
    const std::string logPath = temp.path() + "/log";
    for (const Case& c : cases) {
        std::FILE* log = OpenReportLog(logPath.c_str());
        WriteLogLine(log, "/d/a.exe", c.verdict, c.item);
        std::fclose(log);
        EXPECT_EQ(ReadWhole(logPath), c.line);
    }
}

}  // namespace
