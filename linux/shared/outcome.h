// What a scan, a guard or a Windows disk's registry hands to the reports:
// each file that was not clean, the start-up value, and the totals, told
// through one observer interface whichever part found them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/removal.h"
#include "linux/shared/evidence.h"

struct Writer;
struct WriterTally;

// What is known of a carrier beyond its verdict: its evidence, taken
// before anything was done to it, and where a moved carrier went.
struct CarrierFacts {
    // The folder of a file whose FileRef path is its name alone, as the
    // parallel scan joins a path only for a file it reports.
    const std::string* folderPath = nullptr;
    FileEvidence evidence;
    std::string movedTo;       // its path in the quarantine
    std::string quarantineId;  // its item in the quarantine
};

// One file that was not clean, or a folder that could not be read
// (CouldNotOpen with `folder` set).
struct FileOutcome {
    const char* path;
    ScanVerdict verdict;
    const char* threatName;  // for carriers: "infected Win32.Tarnel.A@mm", ...
    const char* movedTo;     // for a moved carrier: its path in the quarantine
    const char* quarantineId = nullptr;        // for a moved carrier: its item
    const FileEvidence* evidence = nullptr;    // for a carrier whose evidence was taken
    const char* reason = nullptr;              // the system's words for what failed, if anything did
    bool folder = false;
    const Writer* writer = nullptr;            // who wrote a carrier the guard handled
    bool missing = false;                      // a target or listed path that does not exist
};

struct ScanTotals {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t infected = 0;  // carriers, whatever became of them
    std::int64_t couldNotOpen = 0;
    std::int64_t unreadableFolders = 0;  // not opened or not listed to their end
    std::int64_t removed = 0;     // deleted or moved
    std::int64_t notRemoved = 0;  // carriers still in place against our will
    std::int64_t gone = 0;        // removed or moved by another process before we could
    std::int64_t missing = 0;     // targets or listed paths that do not exist
    double seconds = 0;
    int stopSignal = 0;  // the signal that stopped the scan early, if any
    // The guard's outbreak summary: who wrote carriers, first writer first.
    const std::vector<WriterTally>* writers = nullptr;
};

// True when the scan left something unchecked or undone: an unreadable
// file or folder, a missing target, or a carrier still in place.
inline bool LeftUndone(const ScanTotals& totals) {
    return totals.couldNotOpen > 0 || totals.unreadableFolders > 0 || totals.notRemoved > 0 || totals.missing > 0;
}

// The worm's start-up value in a Windows disk's registry, when it was there.
struct RegistryOutcome {
    const char* value;       // its full name, as HKLM\SOFTWARE\...\Run\update
    ScanVerdict verdict;     // Deleted, Found (a dry run) or RemoveFailed
    const char* backupPath;  // for Deleted: the copy of the hive as it was
};

// What a report does with the scan as it goes: each file in hand, each
// file that was not clean, the start-up value of a Windows disk (before
// any file), a guard's lost events, and the totals at the end.
class ScanObserver {
public:
    virtual void FileInHand(const char* /*path*/, const ScanTotals& /*sofar*/) {}
    virtual void FileDone(const FileOutcome& outcome) = 0;
    virtual void RegistryDone(const RegistryOutcome& /*outcome*/) {}
    // A guard heard that the kernel dropped file events, and looks again.
    virtual void EventsLost() {}
    virtual void ScanEnded(const ScanTotals& totals) = 0;

protected:
    ~ScanObserver() = default;
};
