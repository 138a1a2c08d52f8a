// The Linux program's scan: every path named on the command line in turn,
// each file judged by the engine, each carrier deleted, left (a dry run)
// or moved into a quarantine, and every file that was not clean handed
// to the reports in the order the walk met it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux/shared/evidence.h"
#include "engine/removal.h"
#include "platform/platform.h"

class Quarantine;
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

enum class CarrierHandling { Delete, Leave, Move };

// Where a scan may work only beneath one folder, as the guard's scans may:
// asked of every folder once it is open, and of a carrier's folder right
// before the carrier is dealt with. False leaves that folder unwalked, or
// that carrier alone and unreported, as anything outside is.
struct FolderBounds {
    bool (*contain)(void* context, platform::Folder* folder) = nullptr;  // null: no bounds
    void* context = nullptr;
};

struct ScanSettings {
    CarrierHandling handling = CarrierHandling::Delete;
    Quarantine* quarantine = nullptr;  // where Move puts carriers; never scanned
    bool oneFileSystem = false;
    std::vector<const char*> excludedFolders;  // glob patterns for folder names
    int jobs = 1;  // workers judging files at once; 1 walks one file at a time
    FolderBounds bounds;
};

struct ScanTarget {
    char* path;
    bool isFolder;
    platform::Folder* folder = nullptr;  // already open: walked from it and closed, never reopened by path
};

// Judges one file and deals with it if it is a carrier, as `settings`
// say; `facts` gets a carrier's evidence and where a moved one went,
// `reason` the system's words when the file could not be read or the
// carrier not be removed. Only a regular file of a carrier's size is
// opened, and then judged on what the open file shows; one of another size
// is clean even if it could not have been read. CouldNotOpen means a file
// of a carrier's size that could not be read, or one whose size could not
// be asked. A file that vanished from its name before we were done is Gone.
ScanVerdict JudgeFile(platform::FileRef& file, const ScanSettings& settings, const char** threatName,
                      CarrierFacts& facts, const char** reason = nullptr);

// Counts one judged file in `totals` and, unless it was clean, tells every
// observer about it.
void ReportFile(const char* path, ScanVerdict verdict, const char* threatName, const CarrierFacts& facts,
                const std::vector<ScanObserver*>& observers, ScanTotals& totals, const char* reason = nullptr,
                const Writer* writer = nullptr);

// Counts a folder that could not be opened or listed, for `error`, and
// tells every observer about it; one removed since it was listed (ENOENT)
// is gone, and no failure.
void ReportUnreadableFolder(const char* path, int error, const std::vector<ScanObserver*>& observers,
                            ScanTotals& totals);

// The system's words for `error`, which live as long as the program.
const char* ReasonFor(int error);

// True when the scan left something unchecked or undone: an unreadable
// file or folder, or a carrier still in place.
bool LeftUndone(const ScanTotals& totals);

// Scans the targets in order, then tells every observer the totals.
// SIGINT and SIGTERM stop the scan after the file in hand.
ScanTotals ScanTargets(const std::vector<ScanTarget>& targets, const ScanSettings& settings,
                       const std::vector<ScanObserver*>& observers);
