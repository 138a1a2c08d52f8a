#include "app/batch_scan.h"

#include "engine/walk.h"

std::FILE* OpenReportLog(const char* path) {
    return std::fopen(path, "w+b");
}

void CountVerdict(BatchTotals& totals, const char* path, ScanVerdict verdict) {
    const char* word = nullptr;
    switch (verdict) {
    case ScanVerdict::Clean:
        return;
    case ScanVerdict::CouldNotOpen:
        ++totals.couldNotOpen;
        word = "FAILED TO OPEN";
        break;
    case ScanVerdict::PendingRestart:
        ++totals.infected;
        totals.restartNeeded = true;
        word = "DISINFECTED";
        break;
    case ScanVerdict::Deleted:
        ++totals.infected;
        word = "DELETED";
        break;
    case ScanVerdict::RemoveFailed:
        ++totals.infected;
        word = "NOT REMOVED";
        break;
    }
    if (totals.log != nullptr) std::fprintf(totals.log, "%s    %s\r\n", path, word);
}

void HandleFileBatch(BatchTotals& totals, platform::FileRef& file) {
    const char* threatName = nullptr;
    CountVerdict(totals, file.path, ScanAndClean(file, &threatName));
}

bool RunBatchScan(char* targetPath, BatchTotals& totals) {
    if (totals.log != nullptr)
        std::fputs("Detection and Removal tool for Win32.Tarnel.A@mm\r\n\r\n", totals.log);

    const WalkActions actions = {
        [](void* context, platform::FileRef& file) {
            HandleFileBatch(*static_cast<BatchTotals*>(context), file);
        },
        [](void*) { return false; },  // nothing interrupts a batch walk
        &totals,
    };
    WalkFolder(targetPath, actions);

    if (totals.log == nullptr) return true;
    std::fprintf(totals.log, "Infected files          %d\r\n", static_cast<int>(totals.infected));
    std::fprintf(totals.log, "Couldn't open           %d\r\n", static_cast<int>(totals.couldNotOpen));
    if (totals.restartNeeded)
        std::fputs("\r\nThe computer MUST be restarted to complete the disinfection process", totals.log);
    const bool written = std::ferror(totals.log) == 0;
    const bool closed = std::fclose(totals.log) == 0;
    totals.log = nullptr;
    return written && closed;
}
