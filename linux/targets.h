// The paths named on the command line or in a file list, each checked
// before anything is scanned, so that a typing error costs nothing.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "linux/scan/scan.h"

// Fills `targets` in the order given; false, after saying why on stderr,
// when a path is unreadable, or neither a folder nor a regular file, or
// (for --watch, `watching`) missing. A missing path is a target of its own
// that the scan reports as missing.
bool CheckTargets(const std::vector<char*>& paths, bool watching, std::vector<ScanTarget>& targets);

// Reads the paths of a file list (--files-from, `separator` '\n';
// --files0-from, '\0'; "-" is standard input) into `names`, leaving out
// empty ones. False, after saying why on stderr, when it cannot be read.
bool ReadFileList(const char* listPath, char separator, std::deque<std::string>& names);

// Adds the paths of a file list to `targets`, taking each as the walk
// takes what it meets: a link or FIFO, socket or device is passed over,
// a folder or regular file is scanned, and a path that cannot be reached
// is a target the scan reports as missing or unreadable. Nothing stops the
// run here. The targets point into `names`.
void AddListedTargets(std::deque<std::string>& names, std::vector<ScanTarget>& targets);

// Scans every folder and file once: a target that is the same folder or
// file as an earlier one is dropped, and a file target that the walk of a
// folder target will meet (one below it, when no -x or pattern can hide it)
// too. Fills `folders` with the folder targets' identities, which the walk
// does not enter again from another target.
void DropRepeatedTargets(std::vector<ScanTarget>& targets, bool walksReachAll,
                         std::vector<platform::FileIdentity>& folders);

// False, after saying so on stderr, when a target is the quarantine folder
// at `quarantinePath` or lies inside it: the scan never enters the
// quarantine, so it would check nothing and say it found nothing.
bool CheckOutsideQuarantine(const std::vector<ScanTarget>& targets, const char* quarantinePath);

// For a dry run, which creates nothing: false, after saying why on stderr,
// when the quarantine at `quarantinePath` could not be made or used by the
// real run.
bool CheckQuarantineUsable(const char* quarantinePath);
