// The Linux program's scan: every path named on the command line in turn,
// each file judged by the engine, each carrier deleted, left (a dry run)
// or moved into a quarantine, and every file that was not clean handed
// to the reports in the order the walk met it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/removal.h"
#include "linux/shared/outcome.h"
#include "platform/platform.h"

class Quarantine;

enum class CarrierHandling { Delete, Leave, Move };

// Where a scan may work only beneath one folder, as the guard's scans may:
// asked of every folder once it is open, and of a carrier's folder right
// before the carrier is dealt with. False leaves that folder unwalked, or
// that carrier alone and unreported, as anything outside is.
struct FolderBounds {
    bool (*contain)(void* context, platform::Folder* folder) = nullptr;  // null: no bounds
    void* context = nullptr;
};

// Which --exclude-dir and --exclude patterns left anything out, so that
// one that never did (a typing error, a path below no target) is told
// at the end rather than doing nothing unseen. Set by any worker.
struct PatternsMatched {
    explicit PatternsMatched(std::size_t count) : flags(count) {}
    std::vector<std::atomic<bool>> flags;  // the folders' patterns first, then the files'
};

struct ScanSettings {
    CarrierHandling handling = CarrierHandling::Delete;
    Quarantine* quarantine = nullptr;  // where Move puts carriers; never scanned
    bool oneFileSystem = false;
    // Glob patterns: for a folder's name, or with a '/' for its path below
    // the target (absolute: its absolute path); for a file's name.
    std::vector<const char*> excludedFolders;
    std::vector<const char*> excludedFiles;
    PatternsMatched* patternsMatched = nullptr;  // null: not recorded
    // The folders named as targets: each is scanned as its own target and
    // never entered again from another one that holds it.
    std::vector<platform::FileIdentity> targetFolders;
    int jobs = 1;  // workers judging files at once; 1 walks one file at a time
    FolderBounds bounds;
};

struct ScanTarget {
    char* path;
    bool isFolder;
    platform::Folder* folder = nullptr;  // already open: walked from it and closed, never reopened by path
    int error = 0;  // why it could not be reached: ENOENT is a missing target, others unreadable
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

// Counts a target that could not be reached, for `error` (ENOENT and
// ENOTDIR: missing), and tells every observer about it.
void ReportUnreachableTarget(const char* path, int error, const std::vector<ScanObserver*>& observers,
                             ScanTotals& totals);

// The system's words for `error`, which live as long as the program.
const char* ReasonFor(int error);

// Scans the targets in order, then tells every observer the totals.
// SIGINT and SIGTERM stop the scan after the file in hand.
ScanTotals ScanTargets(const std::vector<ScanTarget>& targets, const ScanSettings& settings,
                       const std::vector<ScanObserver*>& observers);
