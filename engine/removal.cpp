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

ScanVerdict RemoveCarrier(const platform::FileRef& file) {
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

ScanVerdict ScanAndHandle(platform::FileRef& file, const char** threatName, const CarrierAction& action) {
    switch (CheckFile(file, threatName, action.witness.see != nullptr ? &action.witness : nullptr)) {
    case CheckResult::CouldNotOpen:
        return ScanVerdict::CouldNotOpen;
    case CheckResult::NotInfected:
        return ScanVerdict::Clean;
    case CheckResult::Infected:
        break;
    }
    return action.handle(action.context, file);
}

ScanVerdict ScanAndClean(platform::FileRef& file, const char** threatName) {
    static constexpr CarrierAction kRemove = {[](void*, const platform::FileRef& carrier) { return RemoveCarrier(carrier); },
                                              nullptr};
    return ScanAndHandle(file, threatName, kRemove);
}
