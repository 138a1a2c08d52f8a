// The per-file engine both faces share: judge one file, remove it when it
// is a carrier, and sum up what happened.
#pragma once

#include <cstdint>

#include "platform/platform.h"

enum class ScanVerdict : std::int32_t {
    Clean = 0,
    Deleted = 4,         // a carrier, deleted at once
    PendingRestart = 3,  // a carrier whose deletion waits for the next start
    CouldNotOpen = -2,   // not examined: it cannot be read
    RemoveFailed = -3,   // a carrier that is still there
};

enum class RemoveResult : std::int32_t {
    NotRemoved = 0,  // neither deleted nor scheduled
    Removed = 1,
    Scheduled = 3,
};

// True for the verdicts that mean a carrier was found.
inline bool IsCarrierVerdict(ScanVerdict verdict) {
    return verdict == ScanVerdict::Deleted || verdict == ScanVerdict::PendingRestart ||
           verdict == ScanVerdict::RemoveFailed;
}

// Deletes a carrier at once or, when that fails, asks for its deletion at
// the next start of Windows (wininit.ini on the 9x family, the system's
// delayed deletion on NT). Reports NotRemoved when neither worked.
RemoveResult RemoveFile(const platform::FileRef& file);

// Judges `file` and removes it if it is a carrier. `threatName` is set
// exactly for the carrier verdicts.
ScanVerdict ScanAndClean(platform::FileRef& file, const char** threatName);
