#include "engine/removal.h"

#include "engine/signature.h"

using platform::g_platform;

RemoveResult RemoveFile(const platform::FileRef& file) {
    g_platform.resetAttributes(file);
    if (g_platform.deleteFile(file)) return RemoveResult::Removed;

    const bool scheduled =
        g_platform.isWindows9x()
            ? g_platform.scheduleDeletionInWininit(file)
            : g_platform.deleteAtReboot(file);
    // A deletion that was neither done nor registered must not read as a cure.
    return scheduled ? RemoveResult::Scheduled : RemoveResult::NotRemoved;
}

ScanVerdict ScanAndClean(platform::FileRef& file, const char** threatName) {
    switch (CheckFile(file, threatName)) {
    case CheckResult::CouldNotOpen:
        return ScanVerdict::CouldNotOpen;
    case CheckResult::NotInfected:
        return ScanVerdict::Clean;
    case CheckResult::Infected:
        break;
    }
    switch (RemoveFile(file)) {
    case RemoveResult::Removed:
        return ScanVerdict::Deleted;
    case RemoveResult::Scheduled:
        return ScanVerdict::PendingRestart;
    case RemoveResult::NotRemoved:
        break;
    }
    return ScanVerdict::RemoveFailed;
}
