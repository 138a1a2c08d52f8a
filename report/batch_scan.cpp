#include "report/batch_scan.h"

#include "engine/walk.h"

std::FILE* OpenReportLog(const char* path) {
    return std::fopen(path, "w+b");
}

void WriteLogTitle(std::FILE* log) {
    std::fputs("Detection and Removal tool for Win32.Tarnel.A@mm\r\n\r\n", log);
}

void WriteLogLine(std::FILE* log, const char* path, ScanVerdict verdict, const char* item) {
    const char* word = nullptr;
    switch (verdict) {
    case ScanVerdict::Clean:
        return;
    case ScanVerdict::CouldNotOpen:
        word = "FAILED TO OPEN";
        break;
    case ScanVerdict::PendingRestart:
        word = "DISINFECTED";
        break;
    case ScanVerdict::Deleted:
        word = "DELETED";
        break;
    case ScanVerdict::RemoveFailed:
        word = "NOT REMOVED";
        break;
    case ScanVerdict::Found:
        word = "FOUND";
        break;
    case ScanVerdict::Moved:
        word = "MOVED";
        break;
    }
    if (verdict == ScanVerdict::Moved && item != nullptr) std::fprintf(log, "%s    %s    %s\r\n", path, word, item);
    else std::fprintf(log, "%s    %s\r\n", path, word);
}

// `long`: the 9x family's C library knows no wider format.
void WriteLogTotals(std::FILE* log, long infected, long couldNotOpen, bool restartNeeded) {
    std::fprintf(log, "Infected files          %ld\r\n", infected);
    std::fprintf(log, "Couldn't open           %ld\r\n", couldNotOpen);
    if (restartNeeded)
        std::fputs("\r\nThe computer MUST be restarted to complete the disinfection process", log);
}

bool CloseReportLog(std::FILE* log) {
    const bool written = std::ferror(log) == 0;
    const bool closed = std::fclose(log) == 0;
    return written && closed;
}

void CountVerdict(BatchTotals& totals, const char* path, ScanVerdict verdict) {
    if (verdict == ScanVerdict::CouldNotOpen) ++totals.couldNotOpen;
    if (IsCarrierVerdict(verdict)) ++totals.infected;
    if (verdict == ScanVerdict::PendingRestart) totals.restartNeeded = true;
    if (totals.log != nullptr) WriteLogLine(totals.log, path, verdict);
}

void HandleFileBatch(BatchTotals& totals, platform::FileRef& file) {
    const char* threatName = nullptr;
    CountVerdict(totals, file.path, ScanAndClean(file, &threatName));
}

bool RunBatchScan(char* targetPath, BatchTotals& totals) {
    if (totals.log != nullptr) WriteLogTitle(totals.log);

    const WalkActions actions = {
        [](void* context, platform::FileRef& file) {
            HandleFileBatch(*static_cast<BatchTotals*>(context), file);
        },
        [](void*) { return false; },  // nothing interrupts a batch walk
        nullptr,                      // every folder is entered
        &totals,
    };
    WalkFolder(targetPath, actions);

    if (totals.log == nullptr) return true;
    WriteLogTotals(totals.log, totals.infected, totals.couldNotOpen, totals.restartNeeded);
    const bool written = CloseReportLog(totals.log);
    totals.log = nullptr;
    return written;
}
