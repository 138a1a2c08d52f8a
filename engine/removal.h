// The per-file engine both faces share: judge one file, remove it when it
// is a carrier, and sum up what happened.
#pragma once

#include <cstdint>

#include "engine/signature.h"
#include "platform/platform.h"

enum class ScanVerdict : std::int32_t {
    Clean = 0,
    Deleted = 4,         // a carrier, deleted at once
    PendingRestart = 3,  // a carrier whose deletion waits for the next start
    CouldNotOpen = -2,   // not examined: it cannot be read
    RemoveFailed = -3,   // a carrier that is still there
    // Only the Linux program leaves a carrier on purpose or moves it.
    Found = 5,           // a carrier left in place: a dry run
    Moved = 6,           // a carrier moved into a quarantine folder
};

enum class RemoveResult : std::int32_t {
    NotRemoved = 0,  // neither deleted nor scheduled
    Removed = 1,
    Scheduled = 3,
};

// True for the verdicts that mean a carrier was found.
inline bool IsCarrierVerdict(ScanVerdict verdict) {
    return verdict == ScanVerdict::Deleted || verdict == ScanVerdict::PendingRestart ||
           verdict == ScanVerdict::RemoveFailed || verdict == ScanVerdict::Found ||
           verdict == ScanVerdict::Moved;
}

// Deletes a carrier at once or, when that fails, asks for its deletion at
// the next start of Windows (wininit.ini on the 9x family, the system's
// delayed deletion on NT). Reports NotRemoved when neither worked.
RemoveResult RemoveFile(const platform::FileRef& file);

// The verdict of a carrier's removal by RemoveFile.
ScanVerdict RemoveCarrier(const platform::FileRef& file);

// What becomes of a file judged to be a carrier; its verdict is returned.
// A witness, where there is one, sees the carrier first.
struct CarrierAction {
    ScanVerdict (*handle)(void* context, const platform::FileRef& file);
    void* context;
    CarrierWitness witness = {nullptr, nullptr};
};

// Judges `file` and hands it to `action` if it is a carrier. `threatName`
// is set exactly for the carrier verdicts.
ScanVerdict ScanAndHandle(platform::FileRef& file, const char** threatName, const CarrierAction& action);

// ScanAndHandle with RemoveCarrier: what both programs do by default.
ScanVerdict ScanAndClean(platform::FileRef& file, const char** threatName);
