// The paths named on the command line, each checked before anything is
// scanned, so that a typing error costs nothing.
#pragma once

#include <vector>

#include "cli/scan.h"

// Fills `targets` in the order given; false, after saying why on stderr,
// when a path is missing, unreadable, or neither a folder nor a regular
// file; `watching` words that for --watch.
bool CheckTargets(const std::vector<char*>& paths, bool watching, std::vector<ScanTarget>& targets);
