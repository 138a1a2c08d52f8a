// The paths named on the command line, each checked before anything is
// scanned, so that a typing error costs nothing.
#pragma once

#include <vector>

#include "linux/scan/scan.h"

// Fills `targets` in the order given; false, after saying why on stderr,
// when a path is missing, unreadable, or neither a folder nor a regular
// file; `watching` words that for --watch.
bool CheckTargets(const std::vector<char*>& paths, bool watching, std::vector<ScanTarget>& targets);

// False, after saying so on stderr, when a target is the quarantine folder
// at `quarantinePath` or lies inside it: the scan never enters the
// quarantine, so it would check nothing and say it found nothing.
bool CheckOutsideQuarantine(const std::vector<ScanTarget>& targets, const char* quarantinePath);
