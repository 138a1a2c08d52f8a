// The windowless scan: counts every verdict and writes the report log.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/removal.h"
#include "platform/platform.h"

struct BatchTotals {
    std::int32_t infected = 0;      // carriers found, whatever became of them
    std::int32_t couldNotOpen = 0;
    bool restartNeeded = false;     // a removal waits for the next start
    std::FILE* log = nullptr;
};

// Opens (creating or emptying) the report log; null when it cannot.
// Lines end in CR LF on every platform, so the file is written in binary.
std::FILE* OpenReportLog(const char* path);

// The parts of the report log, in the order they are written: the title,
// one line per file that was not clean, the totals and, when a removal
// waits for the next start, the closing sentence.
void WriteLogTitle(std::FILE* log);
// A moved carrier's line names its `item` in the quarantine after the
// word MOVED, with the same separator; other lines have no third column.
void WriteLogLine(std::FILE* log, const char* path, ScanVerdict verdict, const char* item = nullptr);
void WriteLogTotals(std::FILE* log, long infected, long couldNotOpen, bool restartNeeded);
// Closes the log; false when it could not be written whole (a full disk,
// say; errno tells why).
bool CloseReportLog(std::FILE* log);

// Counts one file's verdict and writes its log line.
void CountVerdict(BatchTotals& totals, const char* path, ScanVerdict verdict);

// The per-file action of the batch walk.
void HandleFileBatch(BatchTotals& totals, platform::FileRef& file);

// Writes the title, walks `targetPath` to its end, writes the totals and
// the closing sentence, and closes the log. `totals.log` may be null.
// False when the log could not be written whole; the scan has run to its
// end all the same.
bool RunBatchScan(char* targetPath, BatchTotals& totals);
