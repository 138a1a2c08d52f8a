// The scan of a folder tree with several workers, so that a cold disk has
// many requests in flight. Workers list folders and judge files; the
// calling thread hands every outcome to the observers in the order the
// one-worker walk meets them (pre-order, each folder in listing order), so
// that logs and reports are the same byte for byte.
#pragma once

#include <memory>
#include <vector>

#include "linux/scan/scan.h"

class ParallelScan {
public:
    // Starts `workers` threads, which wait for a folder to scan.
    ParallelScan(const ScanSettings& settings, const std::vector<ScanObserver*>& observers, ScanTotals& totals,
                 int workers);
    ~ParallelScan();
    ParallelScan(const ParallelScan&) = delete;
    ParallelScan& operator=(const ParallelScan&) = delete;

    // Scans the tree at `path` to its end, or until a stop signal, and
    // reports it; adds to the totals. An `open` folder (may be null) is
    // that tree's top, already opened: it is walked and closed, never
    // opened again by its path.
    void ScanFolder(char* path, platform::Folder* open);

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};
