// The Linux program's scan: every path named on the command line in turn,
// each file judged by the engine, each carrier deleted, left (a dry run)
// or moved into a quarantine, and every file that was not clean handed
// to the reports in the order the walk met it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/removal.h"
#include "platform/platform.h"

class Quarantine;
struct Writer;
struct WriterTally;

// One file that was not clean.
struct FileOutcome {
    const char* path;
    ScanVerdict verdict;
    const char* threatName;  // for carriers: "infected Win32.Tarnel.A@mm", ...
    const char* movedTo;     // for a moved carrier: its path in the quarantine
    const Writer* writer = nullptr;  // who wrote a carrier the guard handled
};

struct ScanTotals {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t infected = 0;  // carriers, whatever became of them
    std::int64_t couldNotOpen = 0;
    std::int64_t removed = 0;     // deleted or moved
    std::int64_t notRemoved = 0;  // carriers still in place against our will
    double seconds = 0;
    int stopSignal = 0;  // the signal that stopped the scan early, if any
    // The guard's outbreak summary: who wrote carriers, first writer first.
    const std::vector<WriterTally>* writers = nullptr;
};

// The worm's start-up value in a Windows disk's registry, when it was there.
struct RegistryOutcome {
    const char* value;       // its full name, as HKLM\SOFTWARE\...\Run\update
    ScanVerdict verdict;     // Deleted, Found (a dry run) or RemoveFailed
    const char* backupPath;  // for Deleted: the copy of the hive as it was
};

// What a report does with the scan as it goes: each file in hand, each
// file that was not clean, the start-up value of a Windows disk (before
// any file), and the totals at the end.
class ScanObserver {
public:
    virtual void FileInHand(const char* /*path*/, const ScanTotals& /*sofar*/) {}
    virtual void FileDone(const FileOutcome& outcome) = 0;
    virtual void RegistryDone(const RegistryOutcome& /*outcome*/) {}
    virtual void ScanEnded(const ScanTotals& totals) = 0;

protected:
    ~ScanObserver() = default;
};

enum class CarrierHandling { Delete, Leave, Move };

struct ScanSettings {
    CarrierHandling handling = CarrierHandling::Delete;
    Quarantine* quarantine = nullptr;  // where Move puts carriers; never scanned
    bool oneFileSystem = false;
    std::vector<const char*> excludedFolders;  // glob patterns for folder names
    int jobs = 1;  // workers judging files at once; 1 walks one file at a time
};

struct ScanTarget {
    char* path;
    bool isFolder;
    platform::Folder* folder = nullptr;  // already open: walked from it and closed, never reopened by path
};

// Judges one file and deals with it if it is a carrier, as `settings`
// say; `movedTo` gets where a moved carrier went.
ScanVerdict JudgeFile(platform::FileRef& file, const ScanSettings& settings, const char** threatName,
                      std::string& movedTo);

// Counts one judged file in `totals` and, unless it was clean, tells every
// observer about it.
void ReportFile(const char* path, ScanVerdict verdict, const char* threatName, const std::string& movedTo,
                const std::vector<ScanObserver*>& observers, ScanTotals& totals, const Writer* writer = nullptr);

// Scans the targets in order, then tells every observer the totals.
// SIGINT and SIGTERM stop the scan after the file in hand.
ScanTotals ScanTargets(const std::vector<ScanTarget>& targets, const ScanSettings& settings,
                       const std::vector<ScanObserver*>& observers);
